#include "mirror/compare.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <glib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/remote_encoding.hpp"
#include "kestrun/rclone/rules.hpp"
#include "kestrun/rclone/run.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/local_path.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    namespace log = kestrun_core::log;
    using kestrun_core::UniqueFd;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";

    // One local file under comparison, held open so that what is read is what was checked.
    struct OpenedLocal {
        SafeLocalPath place;
        UniqueFd fd;
    };

    [[nodiscard]] bool shows(const struct stat& info, const LocalFile& expected)
    {
        return S_ISREG(info.st_mode) && same_version(local_file(info), expected);
    }

    // The local file when it still shows the size and time the plan saw.
    [[nodiscard]] std::optional<OpenedLocal> open_local(const fs::path& root, const ContentCheck& check)
    {
        auto place = safe_local_path(root, check.relative_path, TargetKind::File, MissingFolders::Refuse);
        if (!place || !place->exists)
            return std::nullopt;
        UniqueFd fd(open_beneath(place->folder.get(), place->name.c_str(), O_RDONLY | O_NONBLOCK));
        struct stat info { };
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !shows(info, check.local))
            return std::nullopt;
        return OpenedLocal { std::move(*place), std::move(fd) };
    }

    // Whether the open file still shows what the plan saw once it has been read.
    [[nodiscard]] bool still_as_planned(const OpenedLocal& opened, const ContentCheck& check)
    {
        struct stat info { };
        return ::fstatat(opened.place.folder.get(), opened.place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW)
            == 0
            && shows(info, check.local);
    }

    // Remote path to the hex digest the listing gave for it.
    using RemoteHashes = std::unordered_map<std::string, std::string>;

    // Paths asked of rclone in one run: enough that a run's start costs little beside its work, few
    // enough that a run finishes well within the folder-listing limit even when rclone (a local folder
    // standing in for the cloud, or a provider that lists slowly) reads every file to hash it.
    constexpr std::size_t kPathsPerRun = 5000;

    // How the remote's backend stores names; a lookup that fails leaves the default, and the runs
    // that follow fail on their own.
    [[nodiscard]] kestrun_rclone::NameEncoding encoding_of(
        const kestrun_rclone::RcloneBinary& rclone, std::string_view remote)
    {
        return kestrun_rclone::remote_name_encoding(rclone, remote)
            .value_or(kestrun_rclone::drive_name_encoding());
    }

    // The rclone list of just these paths, one per line in rclone's name encoding.
    [[nodiscard]] std::string files_from_list(
        const std::vector<const ContentCheck*>& checks, kestrun_rclone::NameEncoding encoding)
    {
        std::string list;
        // In rclone's name encoding a line break is a control picture: every name fits on one line; a
        // path rclone cannot be given is left to the caller.
        for (const ContentCheck* check : checks)
            if (auto line = kestrun_rclone::remote_path_argument(check->relative_path, encoding))
                list += *line + "\n";
        return list;
    }

    // A list file of our own in the staging folder, removed when this is dropped.
    class ListFile {
    public:
        ListFile(const SafeLocalPath& staging, std::string_view kind, const std::string& text)
            : folder_(staging.folder.get())
        {
            static std::atomic<std::uint64_t> next { 0 };
            name_ = fmt::format("compare-{}-{}-{}.list", ::getpid(), kind, next.fetch_add(1));
            const UniqueFd out(::openat(
                folder_, name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            written_ = out.valid()
                && ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
            path_ = staging.path / name_;
        }
        ListFile(const ListFile&) = delete;
        ListFile& operator=(const ListFile&) = delete;
        ~ListFile() { ::unlinkat(folder_, name_.c_str(), 0); }

        [[nodiscard]] bool written() const { return written_; }
        [[nodiscard]] std::string path_text() const { return kestrun_core::to_valid_utf8(path_.native()); }

    private:
        int folder_;
        std::string name_;
        fs::path path_;
        bool written_ = false;
    };

    // One `lsjson --hash` of just these paths, asking for the one kind wanted; false when the run
    // failed or ran out of time, said in the log.
    [[nodiscard]] bool hash_run(const kestrun_rclone::RcloneBinary& rclone, const SafeLocalPath& staging,
        std::string_view remote, std::string_view kind, const std::vector<const ContentCheck*>& batch,
        RemoteHashes& hashes)
    {
        const kestrun_rclone::NameEncoding encoding = encoding_of(rclone, remote);
        const std::string list = files_from_list(batch, encoding);
        if (list.empty())
            return true;
        const ListFile list_file(staging, "hash", list);
        if (!list_file.written())
            return false;
        std::vector<std::string> argv { rclone.path.string(), "lsjson",
            kestrun_rclone::remote_spec(remote, ""), "--recursive", "--files-only", "--no-mimetype", "--hash",
            "--hash-type", std::string(kind), "--files-from-raw", list_file.path_text() };
        for (auto& arg : kestrun_rclone::list_hang_guard_args())
            argv.push_back(std::move(arg));
        const auto limit = rclone.limits.folder_listing;
        const auto output = kestrun_rclone::run_captured(argv, { .timeout = limit });
        if (!output) {
            log::warn(kTarget, "hashes da nuvem indisponíveis: o rclone não iniciou — comparando bytes",
                { { "error", output.error().message() } });
            return false;
        }
        if (output->timed_out) {
            log::warn(kTarget,
                "hashes da nuvem indisponíveis: a listagem não terminou no prazo — comparando bytes",
                { { "paths", batch.size() }, { "secs", limit.count() }, { "hash", kind } });
            return false;
        }
        if (!output->status.success()) {
            log::warn(kTarget, "hashes da nuvem indisponíveis: o rclone falhou — comparando bytes",
                { { "hash", kind }, { "error", kestrun_core::trim_white_space(output->err) } });
            return false;
        }
        try {
            const auto listed = nlohmann::json::parse(output->out);
            if (!listed.is_array())
                return false;
            const std::string key(kind);
            for (const auto& entry : listed) {
                if (!entry.is_object() || !entry.contains("Path") || !entry["Path"].is_string()
                    || !entry.contains("Hashes") || !entry["Hashes"].is_object())
                    continue;
                const auto found = entry["Hashes"].find(key);
                if (found == entry["Hashes"].end() || !found->is_string()
                    || found->get<std::string>().empty())
                    continue;
                auto path = kestrun_rclone::listed_path_bytes(entry["Path"].get<std::string>(), encoding);
                if (!path)
                    continue;
                hashes.insert_or_assign(
                    std::move(*path), kestrun_core::lower_case(found->get<std::string>()));
            }
        } catch (const nlohmann::json::exception& error) {
            log::warn(kTarget, "hashes da nuvem ilegíveis — comparando bytes",
                { { "error", std::string_view(error.what()) } });
            return false;
        }
        return true;
    }

    // The remote hashes of the given kind for these pairs, a run of rclone per kPathsPerRun paths.
    // After a run that fails, none is tried: the rest is left to the byte comparison, which then says
    // whether the cloud itself answers.
    [[nodiscard]] RemoteHashes remote_hashes(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
        std::string_view remote, std::string_view kind, const std::vector<const ContentCheck*>& checks)
    {
        RemoteHashes hashes;
        if (checks.empty() || !kestrun_rclone::check_remote_name(remote))
            return hashes;
        const auto staging
            = safe_local_path(root, kStagingFolder, TargetKind::Folder, MissingFolders::Create);
        if (!staging)
            return hashes;
        hashes.reserve(checks.size());
        for (std::size_t start = 0; start < checks.size(); start += kPathsPerRun) {
            const std::vector<const ContentCheck*> batch(checks.begin() + static_cast<std::ptrdiff_t>(start),
                checks.begin() + static_cast<std::ptrdiff_t>(std::min(checks.size(), start + kPathsPerRun)));
            if (!hash_run(rclone, *staging, remote, kind, batch, hashes))
                break;
        }
        return hashes;
    }

    // How many threads read local files at once: small files cost a few system calls each, which a
    // solid-state disk serves in parallel; a handful of pairs is not worth a thread.
    [[nodiscard]] unsigned reading_threads(std::size_t pairs)
    {
        constexpr std::size_t kPairsPerThread = 256;
        constexpr unsigned kMostThreads = 8;
        return kestrun_core::work_threads(pairs / kPairsPerThread, kMostThreads);
    }

    // The digest of the local file, when it shows the size and time the plan saw both before and after
    // it was read (a file edited while it was read proves nothing; the next cycle sees the edit).
    [[nodiscard]] std::optional<std::string> local_digest(
        const fs::path& root, const ContentCheck& check, std::string_view kind)
    {
        const auto local = open_local(root, check);
        if (!local)
            return std::nullopt;
        auto digest = file_digest(local->fd.get(), kind);
        if (!digest || !still_as_planned(*local, check))
            return std::nullopt;
        return digest;
    }

    using Stopped = std::function<bool()>;

    [[nodiscard]] bool is_stopped(const Stopped& stopped)
    {
        return stopped && stopped();
    }

    // While it lives, ends the remote's rclone runs as soon as `stopped` says so: a stop that came
    // between our look at it and the start of the run still cuts that run.
    class CutWhenStopped {
    public:
        CutWhenStopped(const Stopped& stopped, std::string_view remote)
        {
            if (!stopped)
                return;
            auto started = kestrun_core::start_stoppable_thread(
                "quillmere-cut", [&stopped, remote = std::string(remote)](const std::stop_token& token) {
                    std::mutex mutex;
                    std::condition_variable_any woken;
                    std::unique_lock lock(mutex);
                    constexpr auto kLook = std::chrono::milliseconds(100);
                    while (!token.stop_requested()) {
                        if (stopped()) {
                            kestrun_rclone::end_children_using_remote(remote);
                            return;
                        }
                        std::ignore = woken.wait_for(lock, token, kLook, [] { return false; });
                    }
                });
            if (started)
                watcher_ = std::move(*started);
        }

    private:
        std::jthread watcher_;
    };

    // Whether a fetched copy is whole: the listed size (where the listing gave one) and the listed time,
    // which rclone sets only once it has written the whole file. A copy cut short (a stop, a time-out, a
    // failure taken as a warning) is neither, and decides nothing about its pair.
    [[nodiscard]] bool fetched_whole(int fd, const RemoteFile& listed)
    {
        struct stat info { };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        if (listed.size_known && static_cast<std::uint64_t>(info.st_size) != listed.size)
            return false;
        return listed.mtime_secs == 0 || info.st_mtim.tv_sec == listed.mtime_secs;
    }

    // fetched_whole for a file of the staging folder, opened beneath it.
    [[nodiscard]] bool staged_whole(int folder, const std::string& name, const RemoteFile& listed)
    {
        const UniqueFd copy(open_beneath(folder, name.c_str(), O_RDONLY | O_NONBLOCK));
        return copy.valid() && fetched_whole(copy.get(), listed);
    }

    // A path rclone cannot be given in a list is tried alone: its remote file is fetched alone into
    // staging and compared; none when it could not be fetched or the local file changed meanwhile.
    [[nodiscard]] std::optional<bool> compare_one(const kestrun_rclone::RcloneBinary& rclone,
        const fs::path& root, std::string_view remote, const ContentCheck& check,
        const std::optional<std::string>& bandwidth_limit, const Stopped& stopped)
    {
        if (is_stopped(stopped))
            return std::nullopt;
        const auto local = open_local(root, check);
        const auto staging
            = safe_local_path(root, kStagingFolder, TargetKind::Folder, MissingFolders::Create);
        if (!local || !staging)
            return std::nullopt;
        static std::atomic<std::uint64_t> next { 0 };
        const std::string name = fmt::format("compare-{}-one-{}.part", ::getpid(), next.fetch_add(1));
        // Compared and removed again, never recorded: nothing to bring to the disk.
        DurablePlacement scratch;
        const auto fetched = [&] {
            const CutWhenStopped cut(stopped, remote);
            return fetch_remote_file(rclone, root, remote, check.relative_path, bandwidth_limit,
                staging->folder.get(), name, scratch);
        }();
        if (fetched && *fetched == Fetched::Placed
            && !staged_whole(staging->folder.get(), name, check.remote)) {
            ::unlinkat(staging->folder.get(), name.c_str(), 0);
            log::warn(kTarget, "arquivo da nuvem baixado pela metade — fica para o próximo ciclo",
                { { "rel", check.relative_path } });
            return std::nullopt;
        }
        if (is_stopped(stopped)) {
            ::unlinkat(staging->folder.get(), name.c_str(), 0);
            return std::nullopt;
        }
        if (!fetched || *fetched == Fetched::Missing) {
            ::unlinkat(staging->folder.get(), name.c_str(), 0);
            log::warn(kTarget,
                "não foi possível baixar o arquivo da nuvem para comparar — fica para o próximo ciclo",
                { { "rel", check.relative_path },
                    { "error", fetched ? kestrun_core::Error("arquivo ausente") : fetched.error() } });
            return std::nullopt;
        }
        const bool same
            = same_content(local->place.folder.get(), local->place.name, staging->folder.get(), name);
        ::unlinkat(staging->folder.get(), name.c_str(), 0);
        if (!still_as_planned(*local, check))
            return std::nullopt;
        return same;
    }

    // Whether two open regular files hold the same bytes; none when one cannot be read.
    [[nodiscard]] std::optional<bool> equal_bytes(int a, int b)
    {
        struct stat info_a { };
        struct stat info_b { };
        if (::fstat(a, &info_a) != 0 || ::fstat(b, &info_b) != 0 || !S_ISREG(info_a.st_mode)
            || !S_ISREG(info_b.st_mode))
            return std::nullopt;
        if (info_a.st_size != info_b.st_size)
            return false;
        std::vector<char> left(std::size_t { 1 } << 16);
        std::vector<char> right(left.size());
        for (off_t offset = 0; offset < info_a.st_size;) {
            const ssize_t got = ::pread(a, left.data(), left.size(), offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got == 0 ? std::optional<bool>(false) : std::nullopt;
            for (ssize_t filled = 0; filled < got;) {
                const ssize_t more = ::pread(
                    b, right.data() + filled, static_cast<std::size_t>(got - filled), offset + filled);
                if (more < 0 && errno == EINTR)
                    continue;
                if (more <= 0)
                    return more == 0 ? std::optional<bool>(false) : std::nullopt;
                filled += more;
            }
            if (!std::equal(left.begin(), left.begin() + got, right.begin()))
                return false;
            offset += got;
        }
        return true;
    }

    // The remote files of the given pairs, fetched by one `rclone copy` into a folder of their own in
    // staging, then each compared with its local file; the folder is removed afterwards. A pair whose
    // remote file did not arrive, or whose local file changed, gets no verdict.
    void compare_bytes(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
        std::string_view remote, const std::vector<const ContentCheck*>& pairs,
        const std::optional<std::string>& bandwidth_limit, const Stopped& stopped,
        std::vector<std::optional<bool>>& same)
    {
        const auto staging
            = safe_local_path(root, kStagingFolder, TargetKind::Folder, MissingFolders::Create);
        if (!staging || !kestrun_rclone::check_remote_name(remote))
            return;
        const kestrun_rclone::NameEncoding encoding = encoding_of(rclone, remote);
        const std::string list = files_from_list(pairs, encoding);
        if (list.empty())
            return;
        static std::atomic<std::uint64_t> next { 0 };
        const std::string folder_name = fmt::format("compare-{}-{}", ::getpid(), next.fetch_add(1));
        if (::mkdirat(staging->folder.get(), folder_name.c_str(), 0700) != 0) {
            log::warn(kTarget, "não foi possível preparar a comparação de bytes — fica para o próximo ciclo",
                { { "error", kestrun_core::io_text(errno) } });
            return;
        }
        const fs::path fetched_path = staging->path / folder_name;
        const auto remove_fetched = [&] {
            std::error_code error;
            fs::remove_all(fetched_path, error);
        };
        const UniqueFd fetched(
            open_beneath(staging->folder.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY));
        const ListFile list_file(*staging, "bytes", list);
        if (!fetched.valid() || !list_file.written()) {
            remove_fetched();
            return;
        }
        kestrun_rclone::SyncOptions options;
        options.bwlimit = bandwidth_limit;
        options.extra_args
            = { "--files-from-raw", list_file.path_text(), "--no-traverse", "--ignore-errors" };
        const auto copied = [&] {
            const CutWhenStopped cut(stopped, remote);
            return rclone.copy(kestrun_rclone::remote_spec(remote, ""),
                kestrun_core::to_valid_utf8(fetched_path.native()), options);
        }();
        // A copy cut by a stop may have left any file half written: none of them is read.
        if (is_stopped(stopped)) {
            log::info(
                kTarget, "ciclo parado — comparação de bytes interrompida", { { "pairs", pairs.size() } });
            remove_fetched();
            return;
        }
        if (!copied) {
            log::warn(kTarget,
                "não foi possível baixar os arquivos da nuvem para comparar — ficam para o próximo ciclo",
                { { "pairs", pairs.size() }, { "error", kestrun_core::Error(copied.error()) } });
            remove_fetched();
            return;
        }
        std::atomic<std::size_t> missing { 0 };
        kestrun_core::spread_work(
            "quillmere-compare", pairs.size(), reading_threads(pairs.size()), [&](std::size_t i) {
                const ContentCheck& check = *pairs[i];
                const auto local = open_local(root, check);
                // The fetched copy is reached beneath its own folder: a name from the listing cannot lead
                // out of it.
                // rclone's local backend writes each name in its own encoding.
                std::string staged_path;
                for (const auto& part : fs::path(check.relative_path)) {
                    if (!staged_path.empty())
                        staged_path += '/';
                    staged_path += kestrun_rclone::encode_local_name(
                        kestrun_rclone::decode_stored_name(part.native(), encoding));
                }
                const UniqueFd copy(open_beneath(fetched.get(), staged_path.c_str(), O_RDONLY | O_NONBLOCK));
                if (!copy.valid() || !fetched_whole(copy.get(), check.remote)) {
                    missing.fetch_add(1);
                    return;
                }
                if (!local)
                    return;
                const std::optional<bool> equal = equal_bytes(local->fd.get(), copy.get());
                if (equal.has_value() && still_as_planned(*local, check))
                    same[i] = equal;
            });
        if (missing.load() > 0)
            log::warn(kTarget, "arquivos da nuvem não baixados para comparar — ficam para o próximo ciclo",
                { { "pairs", pairs.size() }, { "missing", missing.load() } });
        remove_fetched();
    }

} // namespace

namespace {

    // Microsoft's QuickXorHash: each byte is XORed into a 160-bit ring at 11 bits past the previous
    // one, then the length (64 bits, little-endian) into the last 8 bytes; shown as hex, as rclone lists
    // it.
    class QuickXor {
    public:
        void update(const unsigned char* data, std::size_t size)
        {
            for (std::size_t i = 0; i < size; ++i) {
                const unsigned at = shift_ / 8;
                const unsigned bit = shift_ % 8;
                const auto spread = static_cast<unsigned>(data[i]) << bit;
                ring_[at] ^= static_cast<unsigned char>(spread & 0xff);
                ring_[(at + 1) % kBytes] ^= static_cast<unsigned char>(spread >> 8);
                shift_ = (shift_ + kShift) % (kBytes * 8);
            }
            length_ += size;
        }
        [[nodiscard]] std::string hex() const
        {
            auto out = ring_;
            for (unsigned i = 0; i < 8; ++i)
                out[kBytes - 8 + i] ^= static_cast<unsigned char>(length_ >> (8 * i));
            std::string text;
            for (const unsigned char byte : out)
                text += fmt::format("{:02x}", byte);
            return text;
        }

    private:
        static constexpr unsigned kBytes = 20;
        static constexpr unsigned kShift = 11;
        std::array<unsigned char, kBytes> ring_ {};
        unsigned shift_ = 0;
        std::uint64_t length_ = 0;
    };

    // Reads the whole file from its start, handing each piece to `take`; false on a read error.
    template <typename Take> [[nodiscard]] bool read_whole(int fd, Take&& take)
    {
        std::array<unsigned char, std::size_t { 1 } << 16> buffer {};
        off_t offset = 0;
        while (true) {
            const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            take(buffer.data(), static_cast<std::size_t>(got));
            offset += got;
        }
    }

} // namespace

std::string_view native_hash_kind(kestrun_core::Provider provider)
{
    return provider == kestrun_core::Provider::OneDrive ? "quickxor" : "md5";
}

std::optional<std::string> file_digest(int fd, std::string_view kind)
{
    if (kind == "quickxor") {
        QuickXor hash;
        if (!read_whole(fd, [&](const unsigned char* data, std::size_t size) { hash.update(data, size); }))
            return std::nullopt;
        return hash.hex();
    }
    GChecksumType type = G_CHECKSUM_MD5;
    if (kind == "sha1")
        type = G_CHECKSUM_SHA1;
    else if (kind == "sha256")
        type = G_CHECKSUM_SHA256;
    else if (kind != "md5")
        return std::nullopt;
    const kestrun_core::CHandle<GChecksum, g_checksum_free> checksum(g_checksum_new(type));
    if (!read_whole(fd, [&](const unsigned char* data, std::size_t size) {
            g_checksum_update(checksum.get(), data, static_cast<gssize>(size));
        }))
        return std::nullopt;
    return std::string(g_checksum_get_string(checksum.get()));
}

ComparedContents compare_contents(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
    std::string_view remote, const std::vector<ContentCheck>& checks,
    const std::optional<std::string>& bandwidth_limit, CompareMethod method, std::string_view hash_kind,
    const std::function<bool()>& stopped)
{
    ComparedContents result;
    if (checks.empty())
        return result;
    std::vector<const ContentCheck*> all;
    all.reserve(checks.size());
    for (const ContentCheck& check : checks)
        all.push_back(&check);
    // What each pair was found to be: the same bytes, different ones, or not known (yet).
    std::vector<std::optional<bool>> same(checks.size());
    std::vector<char> by_hash(checks.size(), 0);
    if (method == CompareMethod::HashThenBytes && !is_stopped(stopped)) {
        // The cloud lists its hashes while the local files are read and hashed here.
        RemoteHashes hashes;
        const auto list_hashes = [&] {
            const CutWhenStopped cut(stopped, remote);
            hashes = remote_hashes(rclone, root, remote, hash_kind, all);
        };
        auto listing = kestrun_core::start_thread("quillmere-hashes", list_hashes);
        std::vector<std::optional<std::string>> digests(checks.size());
        kestrun_core::spread_work("quillmere-compare", checks.size(), reading_threads(checks.size()),
            [&](std::size_t i) { digests[i] = local_digest(root, checks[i], hash_kind); });
        // Without a thread of its own the listing runs after the local reading.
        if (listing)
            listing->join();
        else
            list_hashes();
        for (std::size_t i = 0; i < checks.size(); ++i) {
            const auto found = hashes.find(checks[i].relative_path);
            const std::optional<std::string>& digest = digests[i];
            if (found == hashes.end() || !digest.has_value())
                continue;
            same[i] = digest.value() == found->second;
            by_hash[i] = 1;
        }
    }
    // What the hashes could not tell is told by the bytes, fetched together.
    const kestrun_rclone::NameEncoding encoding = encoding_of(rclone, remote);
    std::vector<const ContentCheck*> to_fetch;
    std::vector<std::size_t> fetched_at;
    for (std::size_t i = 0; i < checks.size() && !is_stopped(stopped); ++i) {
        if (!same[i] && open_local(root, checks[i])) {
            to_fetch.push_back(&checks[i]);
            fetched_at.push_back(i);
        }
    }
    for (std::size_t j = 0; j < to_fetch.size();) {
        if (kestrun_rclone::remote_path_argument(to_fetch[j]->relative_path, encoding)) {
            ++j;
            continue;
        }
        same[fetched_at[j]] = compare_one(rclone, root, remote, *to_fetch[j], bandwidth_limit, stopped);
        to_fetch.erase(to_fetch.begin() + static_cast<std::ptrdiff_t>(j));
        fetched_at.erase(fetched_at.begin() + static_cast<std::ptrdiff_t>(j));
    }
    if (!to_fetch.empty()) {
        std::vector<std::optional<bool>> fetched_same(to_fetch.size());
        compare_bytes(rclone, root, remote, to_fetch, bandwidth_limit, stopped, fetched_same);
        for (std::size_t j = 0; j < to_fetch.size(); ++j)
            same[fetched_at[j]] = fetched_same[j];
    }
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const ContentCheck& check = checks[i];
        const std::optional<bool> decided = same[i];
        if (!decided.has_value()) {
            ++result.undecided;
            continue;
        }
        ++(by_hash[i] != 0 ? result.by_hash : result.by_bytes);
        result.verdicts.insert_or_assign(check.relative_path,
            ContentVerdict { check.local.size, check.local.mtime, check.remote, decided.value() });
    }
    log::info(kTarget, "conteúdo comparado",
        { { "pairs", checks.size() }, { "hash", hash_kind }, { "by_hash", result.by_hash },
            { "by_bytes", result.by_bytes }, { "undecided", result.undecided } });
    return result;
}

} // namespace kestrun_cloud_syncd::mirror
