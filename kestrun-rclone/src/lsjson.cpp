#include "kestrun/rclone/lsjson.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <glib.h>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/rclone/detect.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/remote_encoding.hpp"
#include "listing_json.hpp"

namespace kestrun_rclone {

namespace log = kestrun_core::log;

namespace {

    constexpr std::string_view kTarget = "kestrun_rclone::lsjson";

    // The keys we read, by their bit in a seen-set.
    enum class Key : unsigned {
        Path = 1U << 0U,
        Name = 1U << 1U,
        Size = 1U << 2U,
        MimeType = 1U << 3U,
        ModTime = 1U << 4U,
        IsDir = 1U << 5U,
        Other = 0
    };

    Key key_of(std::string_view key)
    {
        if (key == "Path")
            return Key::Path;
        if (key == "Name")
            return Key::Name;
        if (key == "Size")
            return Key::Size;
        if (key == "MimeType")
            return Key::MimeType;
        if (key == "ModTime")
            return Key::ModTime;
        if (key == "IsDir")
            return Key::IsDir;
        return Key::Other;
    }

    // Builds entries straight from the reader's events (listing_json.hpp): a listing of a large drive is
    // tens of megabytes, and a document tree of it would cost several times the memory and time.
    class EntryReader {
    public:
        std::vector<RemoteEntry> entries;
        // Files whose listed names cannot be carried, as listed.
        std::vector<std::string> refused;
        std::string error;
        // When set, each entry goes here as soon as it is read instead of into `entries`.
        EntrySink sink;
        // Whether entries in a trash folder are left out here rather than by an rclone filter rule.
        bool drop_trash = false;
        // How the listed backend stores names.
        NameEncoding encoding = drive_name_encoding();

        bool null() { return scalar_null(); }
        bool boolean(bool value)
        {
            if (!at_field())
                return structure_ok();
            if (key_ != Key::IsDir)
                return other_or_type_error();
            entry_.is_dir = value;
            return true;
        }
        bool number_integer(std::int64_t value) { return number(value); }
        bool number_unsigned(std::uint64_t value)
        {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                if (at_field() && key_ == Key::Size)
                    return fail("campo \"Size\" fora do intervalo de 64 bits");
                return number(0);
            }
            return number(static_cast<std::int64_t>(value));
        }
        bool number_float(double /*value*/, const std::string& /*text*/)
        {
            if (!at_field())
                return structure_ok();
            return other_or_type_error();
        }
        bool string(std::string& value)
        {
            if (!at_field())
                return structure_ok();
            // Copied, not moved: the reader's buffer then keeps its room for the next text instead of
            // growing again from nothing for each one.
            switch (key_) {
            case Key::Path:
                entry_.path.assign(value);
                return true;
            case Key::Name:
                entry_.name.assign(value);
                return true;
            case Key::MimeType:
                assign_kept(entry_.mime_type, value);
                return true;
            case Key::ModTime:
                assign_kept(entry_.mod_time, value);
                return true;
            default:
                return other_or_type_error();
            }
        }
        bool start_object()
        {
            if (depth_ == 0)
                return fail("a saída não é uma lista JSON");
            if (depth_ == 1) {
                // The texts keep their room from one entry to the next, as the parser's do; what an
                // entry does not give is cleared when it ends.
                entry_.path.clear();
                entry_.name.clear();
                entry_.size = 0;
                entry_.is_dir = false;
                seen_ = 0;
                other_keys_.clear();
            } else if (depth_ == 2 && key_ != Key::Other) {
                return type_error();
            }
            ++depth_;
            return true;
        }
        bool key(std::string& name)
        {
            if (depth_ != 2)
                return true;
            key_ = key_of(name);
            if (key_ == Key::Other) {
                for (const auto& seen : other_keys_) {
                    if (seen == name)
                        return fail(fmt::format("chave repetida \"{}\" na entrada {}", name, count_));
                }
                other_keys_.push_back(name);
                return true;
            }
            const auto bit = static_cast<unsigned>(key_);
            if ((seen_ & bit) != 0)
                return fail(fmt::format("chave repetida \"{}\" na entrada {}", name, count_));
            seen_ |= bit;
            return true;
        }
        bool end_object()
        {
            --depth_;
            if (depth_ != 1)
                return true;
            if ((seen_ & static_cast<unsigned>(Key::Path)) == 0)
                return fail(fmt::format("campo obrigatório \"Path\" ausente na entrada {}", count_));
            if ((seen_ & static_cast<unsigned>(Key::Name)) == 0)
                return fail(fmt::format("campo obrigatório \"Name\" ausente na entrada {}", count_));
            if ((seen_ & static_cast<unsigned>(Key::MimeType)) == 0)
                entry_.mime_type.reset();
            if ((seen_ & static_cast<unsigned>(Key::ModTime)) == 0)
                entry_.mod_time.reset();
            ++count_;
            // Left out before its name is looked at, as rclone's own rule would have left it unlisted.
            if (drop_trash && kestrun_core::in_trash_folder(entry_.path, entry_.is_dir))
                return true;
            // A refused path is left as listed (the name is its last segment, so it is refused first).
            if (!decode_listed_path(entry_.path, encoding) || !decode_listed_path(entry_.name, encoding)) {
                log::warn(kTarget, "nome que não pode ser levado ao disco — não transferido",
                    { { "rel", listed_path_for_display(entry_.path) },
                        { "error", refused_listed_name_text(entry_.path) } });
                if (!entry_.is_dir)
                    refused.push_back(std::move(entry_.path));
                return true;
            }
            if (sink)
                sink(std::move(entry_));
            else
                entries.push_back(std::move(entry_));
            return true;
        }
        bool start_array()
        {
            if (depth_ == 1)
                return fail(fmt::format("a entrada {} não é um objeto", count_));
            if (depth_ == 2 && key_ != Key::Other)
                return type_error();
            ++depth_;
            return true;
        }
        bool end_array()
        {
            --depth_;
            return true;
        }

    private:
        [[nodiscard]] bool at_field() const { return depth_ == 2; }

        // Into the text already there, if any, so that its room is used again.
        static void assign_kept(std::optional<std::string>& into, const std::string& value)
        {
            if (into)
                into->assign(value);
            else
                into.emplace(value);
        }

        // A scalar outside an entry's fields: fine deep inside an ignored value, wrong anywhere else.
        bool structure_ok()
        {
            if (depth_ == 0)
                return fail("a saída não é uma lista JSON");
            if (depth_ == 1)
                return fail(fmt::format("a entrada {} não é um objeto", count_));
            return true;
        }

        bool scalar_null()
        {
            if (!at_field())
                return structure_ok();
            switch (key_) {
            case Key::MimeType:
                entry_.mime_type.reset();
                return true;
            case Key::ModTime:
                entry_.mod_time.reset();
                return true;
            default:
                return other_or_type_error();
            }
        }

        bool number(std::int64_t value)
        {
            if (!at_field())
                return structure_ok();
            if (key_ != Key::Size)
                return other_or_type_error();
            entry_.size = value;
            return true;
        }

        bool other_or_type_error() { return key_ == Key::Other ? true : type_error(); }

        bool type_error()
        {
            return fail(fmt::format("tipo inválido no campo \"{}\" da entrada {}", key_name(), count_));
        }

        [[nodiscard]] const char* key_name() const
        {
            switch (key_) {
            case Key::Path:
                return "Path";
            case Key::Name:
                return "Name";
            case Key::Size:
                return "Size";
            case Key::MimeType:
                return "MimeType";
            case Key::ModTime:
                return "ModTime";
            case Key::IsDir:
                return "IsDir";
            case Key::Other:
                break;
            }
            return "?";
        }

        bool fail(std::string text)
        {
            error = std::move(text);
            return false;
        }

        int depth_ = 0;
        std::size_t count_ = 0; // entries read so far
        Key key_ = Key::Other;
        unsigned seen_ = 0;
        std::vector<std::string> other_keys_;
        RemoteEntry entry_;
    };

    // rclone writes the bytes of a name that is not UTF-8 as the escape \ufffd, and a real U+FFFD as
    // itself. The escape becomes \u0000, which no listed name can hold (rclone shows NUL as U+2400), so
    // the decoded name says where the bytes were lost. Fed piece by piece, an escape cut in two waits
    // for its other part.
    class LostBytesMarker {
    public:
        std::string feed(std::string piece)
        {
            if (held_.empty() && piece.find('\\') == std::string::npos)
                return piece;
            std::string text = std::move(held_);
            held_.clear();
            text.append(piece);
            std::string out;
            out.reserve(text.size());
            std::size_t at = 0;
            while (at < text.size()) {
                const std::size_t escape = text.find('\\', at);
                out.append(text, at, escape == std::string::npos ? std::string::npos : escape - at);
                if (escape == std::string::npos)
                    break;
                at = escape;
                // Escapes are read in pairs, so "\\ufffd" (an escaped backslash) is left alone.
                if (at + 1 >= text.size() || (text[at + 1] == 'u' && at + 6 > text.size())) {
                    held_.assign(text, at);
                    break;
                }
                if (text[at + 1] == 'u'
                    && kestrun_core::ascii_equal_ignoring_case(text.substr(at + 2, 4), "fffd")) {
                    out += "\\u0000";
                    at += 6;
                    continue;
                }
                out += text[at];
                out += text[at + 1];
                at += 2;
            }
            return out;
        }
        // What is held back at the end of the input.
        std::string rest() { return std::exchange(held_, {}); }

    private:
        std::string held_;
    };

    // The entries of a listing, with the files whose names cannot be carried.
    struct ReadEntries {
        std::vector<RemoteEntry> entries;
        std::vector<std::string> refused;
    };

    // Why reading stopped: the entry reader's own reason, else the text's.
    std::string reading_error(const EntryReader& reader, const std::string& text_error)
    {
        if (!reader.error.empty())
            return reader.error;
        return text_error.empty() ? std::string("JSON inválido") : text_error;
    }

    std::expected<ReadEntries, std::string> read_entries(
        std::string_view raw_text, NameEncoding encoding = drive_name_encoding())
    {
        LostBytesMarker marker;
        std::string json_text = marker.feed(std::string(raw_text));
        json_text += marker.rest();
        EntryReader reader;
        reader.encoding = encoding;
        listing_json::WholeText source(json_text);
        listing_json::Reader parser(source, reader);
        try {
            if (!parser.read())
                return std::unexpected(reading_error(reader, parser.error()));
        } catch (const std::exception& ex) {
            return std::unexpected(std::string(ex.what()));
        }
        return ReadEntries { std::move(reader.entries), std::move(reader.refused) };
    }

    // Hands rclone's output, piece by piece as it arrives, to a reader on its own thread, so a large
    // listing is parsed while rclone is still walking the remote instead of afterwards.
    class StreamingReader {
    public:
        // With a sink, each entry goes to it, on the reader's thread, as soon as it is read.
        // Without a thread of its own the output is read once it has all arrived, on the caller's thread.
        explicit StreamingReader(
            EntrySink sink = {}, bool drop_trash = false, NameEncoding encoding = drive_name_encoding())
            : sink_(std::move(sink))
            , drop_trash_(drop_trash)
            , encoding_(encoding)
        {
            if (auto started = kestrun_core::start_thread("quillmere-lsjson", [this] { read(); }))
                thread_ = std::move(*started);
            else
                read_at_close_ = true;
        }
        StreamingReader(const StreamingReader&) = delete;
        StreamingReader& operator=(const StreamingReader&) = delete;
        ~StreamingReader()
        {
            // Only the reader thread must end here; whoever wanted the entries called finish() already.
            closed_and_joined();
        }

        // Takes the next piece of rclone's output. Ill-formed UTF-8 is replaced as the whole text would
        // have it replaced: a character cut in two by the pipe waits for its other part.
        void push(std::string_view piece)
        {
            std::string text;
            if (carry_.empty()) {
                text.assign(piece);
            } else {
                text = std::move(carry_);
                text.append(piece);
            }
            const std::size_t cut = incomplete_tail(text);
            carry_.assign(text, text.size() - cut, cut);
            text.resize(text.size() - cut);
            if (!kestrun_core::is_valid_utf8(text))
                text = kestrun_core::to_valid_utf8(text);
            enqueue(marker_.feed(std::move(text)));
        }

        // Ends the input and waits for the reader. The entries, or the reason reading failed.
        std::expected<ReadEntries, std::string> finish()
        {
            if (!carry_.empty()) {
                enqueue(marker_.feed(kestrun_core::to_valid_utf8(carry_)));
                carry_.clear();
            }
            enqueue(marker_.rest());
            closed_and_joined();
            return std::move(result_);
        }

        void closed_and_joined()
        {
            {
                const std::lock_guard lock(mutex_);
                closed_ = true;
                ready_.notify_one();
            }
            if (thread_.joinable())
                thread_.join();
            if (std::exchange(read_at_close_, false))
                read();
        }

    private:
        // How many bytes at the end begin a character that the text does not finish.
        static std::size_t incomplete_tail(std::string_view text)
        {
            for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
                const auto byte = static_cast<unsigned char>(text[text.size() - back]);
                if ((byte & 0xC0U) == 0x80U)
                    continue;
                if (byte < 0xC0U)
                    return 0;
                const std::size_t length = byte >= 0xF0U ? 4 : byte >= 0xE0U ? 3 : 2;
                return length > back ? back : 0;
            }
            return 0;
        }

        void enqueue(std::string text)
        {
            if (text.empty())
                return;
            const std::lock_guard lock(mutex_);
            if (stopped_)
                return; // the reader gave up
            pieces_.push_back(std::move(text));
            ready_.notify_one();
        }

        // The JSON reader takes the pieces as they come; the input ends once every piece has been taken
        // and the input is closed. The piece handed over stays whole until the next is asked for.
        friend class listing_json::Reader<StreamingReader, EntryReader>;
        bool next(std::string_view& piece)
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !pieces_.empty() || closed_; });
            if (pieces_.empty())
                return false;
            current_ = std::move(pieces_.front());
            pieces_.pop_front();
            piece = current_;
            return true;
        }

        void read()
        {
            EntryReader reader;
            reader.sink = std::move(sink_);
            reader.drop_trash = drop_trash_;
            reader.encoding = encoding_;
            bool parsed = false;
            std::string text_error;
            try {
                listing_json::Reader parser(*this, reader);
                parsed = parser.read();
                text_error = parser.error();
            } catch (const std::exception& ex) {
                reader.error = ex.what();
            }
            const std::lock_guard lock(mutex_);
            if (parsed) {
                result_ = ReadEntries { std::move(reader.entries), std::move(reader.refused) };
            } else {
                result_ = std::unexpected(reading_error(reader, text_error));
                stopped_ = true;
                pieces_.clear();
            }
        }

        std::mutex mutex_;
        std::condition_variable ready_;
        std::deque<std::string> pieces_;
        bool closed_ = false;
        bool stopped_ = false;
        std::string carry_; // touched by the pushing thread only
        LostBytesMarker marker_; // touched by the pushing thread only
        std::string current_; // touched by the reader thread only
        std::expected<ReadEntries, std::string> result_ { std::unexpected(std::string()) };
        EntrySink sink_; // handed to the reader thread as it starts
        bool drop_trash_ = false;
        NameEncoding encoding_;
        bool read_at_close_ = false;
        std::jthread thread_; // started once everything above exists
    };

    // What is left of reading once the entries (or the reason they could not be read) are known.
    // `printed`: whether rclone wrote anything on standard output.
    RcloneResult<RawListing> finish_listing(std::string_view spec, const CaptureOutput& output, bool printed,
        std::expected<ReadEntries, std::string> entries);

    std::string trimmed(std::string_view text)
    {
        return std::string(kestrun_core::trim_white_space(text));
    }

    std::string_view strip_slashes(std::string_view text)
    {
        while (text.starts_with('/'))
            text.remove_prefix(1);
        while (text.ends_with('/'))
            text.remove_suffix(1);
        return text;
    }

    std::string clean_remote_path(std::string_view text)
    {
        std::string cleaned(strip_slashes(text));
        for (auto& c : cleaned) {
            if (c == '\\')
                c = '/';
        }
        return cleaned;
    }

    // A walked folder's lsjson paths are always relative to that folder, so they are joined to it
    // unconditionally: a subfolder that happens to share the folder's name must not be taken for it.
    // Both are names as rclone listed them, joined byte for byte: rclone separates with "/" only, so a
    // blank at either end or a backslash is part of a name.
    std::string join_listed_path(std::string_view folder, std::string_view child)
    {
        if (child.empty())
            return std::string(folder);
        if (folder.empty())
            return std::string(child);
        std::string joined(folder);
        joined += '/';
        joined += child;
        return joined;
    }

    std::string_view folder_key(const RemoteEntry& entry)
    {
        return entry.path.empty() ? std::string_view(entry.name) : std::string_view(entry.path);
    }

} // namespace

std::string remote_spec(std::string_view remote, std::string_view path)
{
    std::string spec(remote);
    if (remote.ends_with(':')) {
        spec += path;
    } else {
        spec += ':';
        spec += path;
    }
    return spec;
}

std::string prefix_remote_path(std::string_view folder, std::string_view child)
{
    const std::string clean_folder = clean_remote_path(folder);
    std::string clean_child = clean_remote_path(child);
    const std::string lower_folder = kestrun_core::lower_case(clean_folder);
    const std::string lower_child = kestrun_core::lower_case(clean_child);
    if (!clean_folder.empty() && !clean_child.empty()
        && (lower_child == lower_folder
            || (lower_child.size() > lower_folder.size() && lower_child.starts_with(lower_folder)
                && lower_child[lower_folder.size()] == '/')))
        return clean_child;
    return join_listed_path(clean_folder, clean_child);
}

namespace {

    // is_vault_path of the entry's path or is_vault_dir_name of its name, folding case once per
    // top-level folder instead of once per entry. Every vault name holds a blank, which folding never
    // makes; and for a path that is its own normal form, only the first segment can be a vault name.
    class VaultEntryTest {
    public:
        bool operator()(const RemoteEntry& entry)
        {
            return in_vault(entry.path)
                || (kestrun_core::may_hold_vault_name(entry.name)
                    && kestrun_core::is_vault_dir_name(entry.name));
        }

    private:
        bool in_vault(std::string_view path)
        {
            if (!kestrun_core::may_hold_vault_name(path))
                return false;
            const std::size_t slash = path.find('/');
            if (!kestrun_core::is_plain_remote_path(path) || slash == std::string_view::npos)
                return kestrun_core::is_vault_path(path);
            const std::string_view first = path.substr(0, slash);
            if (!kestrun_core::may_hold_vault_name(first))
                return false;
            const auto known = first_segments_.find(first);
            if (known != first_segments_.end())
                return known->second;
            const bool vault = kestrun_core::is_vault_path(std::string(first) + "/x");
            first_segments_.emplace(std::string(first), vault);
            return vault;
        }

        std::unordered_map<std::string, bool, kestrun_core::TextHash, std::equal_to<>> first_segments_;
    };

    RcloneResult<RawListing> finish_listing(std::string_view spec, const CaptureOutput& output, bool printed,
        std::expected<ReadEntries, std::string> entries)
    {
        const bool failed = !output.status.success();
        if (!printed) {
            if (failed)
                return std::unexpected(RcloneError::command(rclone_error_text(output)));
            return RawListing { {}, true, {} };
        }
        if (!entries) {
            if (failed)
                return std::unexpected(RcloneError::command(rclone_error_text(output)));
            return std::unexpected(RcloneError::message(std::move(entries).error()));
        }
        if (failed) {
            log::warn(kTarget, "lsjson parcial — não vamos apagar arquivos locais ausentes nesta lista",
                { { "spec", spec }, { "error", trimmed(output.err) } });
        }
        VaultEntryTest in_vault;
        std::erase_if(entries->entries, [&](const RemoteEntry& entry) { return in_vault(entry); });
        return RawListing { std::move(entries->entries), !failed, std::move(entries->refused) };
    }

} // namespace

RcloneResult<RawListing> parse_lsjson_output(std::string_view spec, const CaptureOutput& output)
{
    return finish_listing(
        spec, output, !output.out.empty(), output.out.empty() ? ReadEntries {} : read_entries(output.out));
}

RcloneResult<RawListing> RcloneBinary::lsjson_raw(std::string_view remote, std::string_view remote_path,
    bool files_only, std::optional<std::uint32_t> max_depth, std::chrono::seconds limit,
    const EntrySink& sink) const
{
    KR_TRY(check_remote_name(remote));
    const NameEncoding encoding = KR_TRY(remote_name_encoding(*this, remote));
    const std::string spec = remote_spec(remote, KR_TRY(remote_path_argument(remote_path, encoding)));
    log::debug(kTarget, "rclone lsjson",
        { { "spec", spec }, { "files_only", files_only },
            { "max_depth", max_depth ? log::display(std::to_string(*max_depth)) : log::display("None") } });
    std::vector<std::string> args { "lsjson", spec };
    for (auto& arg : list_hang_guard_args())
        args.push_back(std::move(arg));
    if (files_only) {
        args.emplace_back("--recursive");
        args.emplace_back("--files-only");
    }
    if (max_depth) {
        args.emplace_back("--max-depth");
        args.push_back(std::to_string(*max_depth));
    }
    // Nothing reads an entry's type, and leaving it out makes a fifth less text to write and read.
    args.emplace_back("--no-mimetype");
    args.emplace_back("--ignore-case");
    // The trash rule is applied while reading instead: an unanchored rclone rule is a regular
    // expression run on every listed path, which costs rclone a quarter more CPU on a large drive.
    for (auto& arg : kestrun_core::rclone_vault_folder_exclude_args())
        args.push_back(std::move(arg));
    // The text is read as it arrives and never kept whole.
    VaultEntryTest in_vault;
    EntrySink outside_vault;
    if (sink) {
        outside_vault = [&](RemoteEntry&& entry) {
            if (!in_vault(entry))
                sink(std::move(entry));
        };
    }
    StreamingReader stream(std::move(outside_vault), true, encoding);
    std::size_t printed = 0;
    auto output = rclone_output(this->path, args, limit, [&](std::string_view piece) {
        printed += piece.size();
        stream.push(piece);
    });
    auto streamed = stream.finish();
    if (!output)
        return std::unexpected(std::move(output).error());
    return finish_listing(spec, *output, printed > 0, std::move(streamed));
}

RcloneResult<std::vector<RemoteEntry>> RcloneBinary::lsjson_top_level(std::string_view remote) const
{
    auto raw = KR_TRY(lsjson_raw(remote, "", false, 1, limits.top_level_listing));
    return std::move(raw.entries);
}

RcloneResult<RemoteListing> RcloneBinary::lsjson(std::string_view remote, std::string_view remote_path) const
{
    std::vector<RemoteEntry> entries;
    auto listing = KR_TRY(
        lsjson_each(remote, remote_path, [&](RemoteEntry&& entry) { entries.push_back(std::move(entry)); }));
    listing.entries = std::move(entries);
    return listing;
}

RcloneResult<RemoteListing> RcloneBinary::lsjson_each(
    std::string_view remote, std::string_view remote_path, const EntrySink& sink) const
{
    auto raw = KR_TRY(lsjson_raw(remote, remote_path, true, std::nullopt, limits.whole_listing, sink));
    return RemoteListing { {}, {}, raw.complete, std::move(raw.refused) };
}

RcloneResult<std::vector<RemoteEntry>> RcloneBinary::lsjson_files(
    std::string_view remote, const std::vector<std::string>& paths) const
{
    KR_TRY(check_remote_name(remote));
    if (paths.empty())
        return std::vector<RemoteEntry> {};
    const NameEncoding encoding = KR_TRY(remote_name_encoding(*this, remote));
    std::string list;
    for (const std::string& name : paths) {
        // In rclone's encoding a line break is a control picture, so every name fits on one line.
        list += KR_TRY(remote_path_argument(name, encoding));
        list += '\n';
    }
    // The names go through a file, never the command line; "raw" keeps blanks and "#" as they are.
    std::string file_name = (std::filesystem::temp_directory_path() / "quillmere-files-XXXXXX").native();
    const kestrun_core::UniqueFd file(::mkstemp(file_name.data()));
    if (!file.valid())
        return std::unexpected(RcloneError::message(
            fmt::format("não foi possível criar a lista de arquivos: {}", kestrun_core::io_text(errno))));
    const struct Remove {
        std::string name;
        ~Remove() { ::unlink(name.c_str()); }
    } remove_list { file_name };
    for (std::size_t written = 0; written < list.size();) {
        const auto wrote = ::write(file.get(), list.data() + written, list.size() - written);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return std::unexpected(RcloneError::message(fmt::format(
                "não foi possível gravar a lista de arquivos: {}", kestrun_core::io_text(errno))));
        written += static_cast<std::size_t>(wrote);
    }
    const std::string spec = remote_spec(remote, "");
    std::vector<std::string> args { "lsjson", spec };
    for (auto& arg : list_hang_guard_args())
        args.push_back(std::move(arg));
    for (const char* arg : { "--recursive", "--files-only", "--no-mimetype", "--files-from-raw" })
        args.emplace_back(arg);
    args.push_back(file_name);
    const auto output = KR_TRY(rclone_output(this->path, args, limits.folder_listing));
    if (!output.status.success())
        return std::unexpected(RcloneError::command(rclone_error_text(output)));
    if (output.out.empty())
        return std::vector<RemoteEntry> {};
    auto entries = read_entries(output.out, encoding);
    if (!entries)
        return std::unexpected(RcloneError::message(std::move(entries).error()));
    return std::move(entries->entries);
}

RcloneResult<RemoteListing> RcloneBinary::lsjson_walk_skip_hanging(
    std::string_view remote, const std::optional<std::vector<std::string>>& selection) const
{
    std::vector<RemoteEntry> entries;
    auto listing = KR_TRY(lsjson_walk_each(
        remote, selection, [&](RemoteEntry&& entry) { entries.push_back(std::move(entry)); }));
    listing.entries = std::move(entries);
    return listing;
}

RcloneResult<RemoteListing> RcloneBinary::lsjson_walk_each(std::string_view remote,
    const std::optional<std::vector<std::string>>& selection, const EntrySink& sink) const
{
    // The top level's own run, not lsjson_top_level: a run that rclone cut short must make the whole
    // listing incomplete, or a file under a folder it never printed would look deleted remotely.
    auto top_run = KR_TRY(lsjson_raw(remote, "", false, 1, limits.top_level_listing));
    auto& top = top_run.entries;
    RemoteListing listing;
    listing.refused = std::move(top_run.refused);
    std::vector<std::string> folders;
    std::vector<std::string> wanted;
    if (selection) {
        for (const auto& item : *selection)
            wanted.push_back(kestrun_core::normalize_remote_path(item));
    }
    for (auto& entry : top) {
        if (!entry.is_dir) {
            sink(std::move(entry));
            continue;
        }
        const std::string key = kestrun_core::normalize_remote_path(folder_key(entry));
        const bool selected = !selection
            || std::any_of(wanted.begin(), wanted.end(),
                [&](const std::string& item) { return kestrun_core::ascii_equal_ignoring_case(item, key); });
        if (selected)
            folders.emplace_back(folder_key(entry));
    }
    // A chosen folder that a cut-short top level did not print may still exist: it was not listed.
    if (!top_run.complete && selection) {
        for (const auto& item : wanted) {
            const bool printed = std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
                return kestrun_core::ascii_equal_ignoring_case(
                    kestrun_core::normalize_remote_path(folder), item);
            });
            if (!printed && !item.empty() && !kestrun_core::is_vault_path(item))
                listing.skipped.push_back(item);
        }
    }

    const auto limit = limits.folder_listing;
    for (const auto& folder : folders) {
        auto raw = lsjson_raw(remote, folder, true, std::nullopt, limit);
        if (!raw) {
            log::warn(kTarget, "pasta remota travou ou falhou — ignorada, sem apagar local",
                { { "folder", folder }, { "error", log::display(raw.error().display()) } });
            listing.skipped.push_back(folder);
            continue;
        }
        // A folder's entries are handed on only once its run has ended, so a run that fails midway
        // gives none of them.
        for (auto& entry : raw->entries) {
            entry.path = join_listed_path(folder, entry.path);
            sink(std::move(entry));
        }
        for (const std::string& refused : raw->refused)
            listing.refused.push_back(
                join_listed_path(remote_path_argument(folder,
                                     remote_name_encoding(*this, remote).value_or(drive_name_encoding()))
                                     .value_or(folder),
                    refused));
        if (!raw->complete)
            listing.skipped.push_back(folder);
    }
    listing.complete = top_run.complete;
    return listing;
}

} // namespace kestrun_rclone
