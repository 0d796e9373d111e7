/*
 * Turns a path that changed on both sides into saved copies on disk and a row in the state
 * database. Names come first, built from the path and cut to what a file system takes; they feed
 * the creation of a folder with one subfolder per side. Copies and downloads then go into those
 * subfolders through open descriptors, and a download passes through a staging folder before it is
 * renamed into place. The row, its event and the notification are written by a separate step that
 * only takes the finished paths, so files can be prepared before anything is recorded. The last
 * functions format a saved copy for a listing.
 */
#include "mirror/conflicts.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/local_path.hpp"
#include "mirror/scan.hpp"
#include "notify.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    namespace log = kestrun_core::log;
    using kestrun_core::Error;
    using kestrun_core::Result;
    using kestrun_core::UniqueFd;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    // Room left in a conflict folder's name for a "-N" suffix.
    constexpr std::size_t kSuffixRoom = 8;
    // Extensions longer than this are cut with the rest of a long name.
    constexpr std::size_t kLongestKeptExtension = 16;

    // Takes the error number as a value, so the formatting here cannot change errno before it is
    // read.
    [[nodiscard]] std::unexpected<Error> system_failure(int error_number, const fs::path& where)
    {
        return std::unexpected(
            Error(fmt::format("{}: {}", kestrun_core::io_text(error_number), path_text(where))));
    }

    // FNV-1a: short, and the same on every machine, so a cut name is stable.
    [[nodiscard]] std::uint32_t short_hash(std::string_view bytes)
    {
        std::uint32_t hash = 2166136261U;
        for (const char c : bytes) {
            // The cast keeps a byte such as 0xC3 at 0xC3; a signed char would widen to 0xFFFFFFC3
            // and give another hash on machines whose char is signed.
            hash ^= static_cast<unsigned char>(c);
            hash *= 16777619U;
        }
        return hash;
    }

    // The longest start of the text within `limit` bytes that does not split a character.
    [[nodiscard]] std::string_view cut_at_character(std::string_view text, std::size_t limit)
    {
        if (text.size() <= limit)
            return text;
        std::size_t end = limit;
        // text[end] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx)
        // its character began earlier and must go whole: "abc€" with limit 4 steps back from 4 to
        // 3 and gives "abc".
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U)
            --end;
        return text.substr(0, end);
    }

    // Goes on after a short write until all bytes are out, and retries one interrupted by a
    // signal. A write of 0 bytes counts as failure, since looping on it might never end.
    [[nodiscard]] bool write_all(int fd, const char* bytes, std::size_t size)
    {
        for (std::size_t written = 0; written < size;) {
            const ssize_t put = ::write(fd, bytes + written, size - written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            written += static_cast<std::size_t>(put);
        }
        return true;
    }

    // True with `got` at 0 means end of file; false means a real error, with errno set. A read may
    // give fewer bytes than asked for.
    [[nodiscard]] bool read_some(int fd, char* buffer, std::size_t size, ssize_t& got)
    {
        do
            got = ::read(fd, buffer, size);
        while (got < 0 && errno == EINTR);
        return got >= 0;
    }

} // namespace

// Different paths can give one name ("a/b" and "a_b" both give "a_b"), so the result does not
// identify a path; make_unique_folder keeps such conflicts apart.
std::string sanitize_name(std::string_view relative_path)
{
    std::string name(relative_path);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
    return name;
}

// The hash covers the whole name, including the part cut away. With limit 255 and the extension
// ".jpeg" the tail takes 1 + 8 + 5 = 14 bytes, which leaves 241 for the start.
std::string fit_name(std::string_view name, std::size_t limit)
{
    if (name.size() <= limit)
        return std::string(name);
    std::string_view extension;
    // The length compared includes the dot, so ".jpeg" counts as 6 less 1, that is 5. A dot in
    // first place starts a hidden file's name, not an extension.
    if (const auto dot = name.find_last_of('.');
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension)
        extension = name.substr(dot);
    const std::string tail = fmt::format("~{:08x}{}", short_hash(name), extension);
    const std::size_t room = limit > tail.size() ? limit - tail.size() : 0;
    return std::string(cut_at_character(name.substr(0, name.size() - extension.size()), room)) + tail;
}

// The limit is 255 - 8 = 247 bytes. The longest suffix make_unique_folder adds is "-10000", six
// bytes, so a name that was cut still fits with it.
std::string conflict_folder_name(std::int64_t secs, std::string_view relative_path)
{
    return fit_name(fmt::format("{}-{}", secs, sanitize_name(relative_path)), kNameMax - kSuffixRoom);
}

std::string conflict_file_name(std::string_view relative_path)
{
    const auto slash = relative_path.find_last_of('/');
    const std::string_view last
        = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    // A path ending in "/" leaves nothing after the slash, and "." or ".." would name a folder
    // instead of a new file inside the side's subfolder.
    if (last.empty() || last == "." || last == "..")
        return "file";
    // The repair comes before the cut because it can change the length; the limit has to hold for
    // the repaired text.
    return fit_name(kestrun_core::to_valid_utf8(last));
}

// Splits at the last dot only: "archive.tar.gz" gives "archive.tar" and ".gz". A stem that is not
// valid UTF-8 is replaced whole by "file", while an extension is repaired and kept.
NameParts split_extension(std::string_view file_name)
{
    const auto dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0)
        return { kestrun_core::is_valid_utf8(file_name) ? std::string(file_name) : "file", "" };
    const std::string_view stem = file_name.substr(0, dot);
    return { kestrun_core::is_valid_utf8(stem) ? std::string(stem) : "file",
        kestrun_core::to_valid_utf8(file_name.substr(dot)) };
}

std::string side_name(const NameParts& parts, std::string_view marker, unsigned attempt)
{
    const std::string suffix
        = attempt <= 1 ? fmt::format(".{}", marker) : fmt::format(".{}-{}", marker, attempt);
    std::string whole = parts.stem + suffix + parts.extension;
    if (whole.size() <= kNameMax)
        return whole;
    // Only the stem gives way, so marker, attempt number and extension stay readable. For
    // ".local-2" and ".odt" the tail is 9 + 8 + 4 = 21 bytes, leaving 234 for the stem. The hash
    // is of the uncut stem, so long stems with the same start stay apart.
    const std::string tail = fmt::format("~{:08x}{}{}", short_hash(parts.stem), suffix, parts.extension);
    const std::size_t room = kNameMax > tail.size() ? kNameMax - tail.size() : 0;
    return std::string(cut_at_character(parts.stem, room)) + tail;
}

// mkdirat both tests for the name and takes it in one step, so two writers cannot get the same
// folder. Only EEXIST moves on to the next name; another error would most likely repeat 10000
// times and is returned at once. When all names are taken the result is EEXIST.
Result<std::pair<UniqueFd, std::string>> make_unique_folder(
    int parent, std::string_view name, const fs::path& parent_path)
{
    constexpr unsigned kAttempts = 10000;
    for (unsigned attempt = 1; attempt <= kAttempts; ++attempt) {
        std::string candidate = attempt == 1 ? std::string(name) : fmt::format("{}-{}", name, attempt);
        if (::mkdirat(parent, candidate.c_str(), 0777) != 0) {
            if (errno == EEXIST)
                continue;
            return system_failure(errno, parent_path / candidate);
        }
        UniqueFd folder(open_beneath(parent, candidate.c_str(), O_RDONLY | O_DIRECTORY));
        if (!folder.valid())
            return system_failure(errno, parent_path / candidate);
        return std::pair { std::move(folder), std::move(candidate) };
    }
    return system_failure(EEXIST, parent_path / name);
}

// Works inwards, each folder made through its parent's open descriptor rather than by walking the
// path again. The paths in the result are for records and messages, the two descriptors for
// writing the copies.
Result<ConflictFolder> create_conflict_folder(
    const fs::path& root, std::string_view relative_path, std::int64_t secs)
{
    const auto conflicts
        = KR_TRY(safe_local_path(root, kConflictFolderName, TargetKind::Folder, MissingFolders::Create));
    auto [folder, name] = KR_TRY(make_unique_folder(
        conflicts.folder.get(), conflict_folder_name(secs, relative_path), conflicts.path));
    ConflictFolder made;
    // Uses the name that was really given, which may carry a "-2", not the one asked for.
    made.path = conflicts.path / name;
    made.file = conflict_file_name(relative_path);
    auto [local, local_name] = KR_TRY(make_unique_folder(folder.get(), "local", made.path));
    auto [remote, remote_name] = KR_TRY(make_unique_folder(folder.get(), "remote", made.path));
    made.local = std::move(local);
    made.remote = std::move(remote);
    made.local_copy = made.path / local_name / made.file;
    made.remote_copy = made.path / remote_name / made.file;
    return made;
}

// All checks of the source come before the target is created, so an early error leaves nothing to
// remove. They use the open descriptor, so the file checked is the file copied even if its name is
// given to another meanwhile.
Result<void> copy_file_at(int from_folder, const std::string& from_name, int to_folder,
    const std::string& to_name, KeepTimes times, const fs::path& shown_target)
{
    // Non-blocking, so that a pipe put in the file's place cannot hold the copy; a regular file reads the
    // same.
    const UniqueFd source(open_beneath(from_folder, from_name.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat info { };
    if (!source.valid())
        return system_failure(errno, shown_target);
    if (::fstat(source.get(), &info) != 0)
        return system_failure(errno, shown_target);
    if (!S_ISREG(info.st_mode))
        return system_failure(EINVAL, shown_target);
    // Mode 0600 keeps the half-written copy private to its owner; the source's permission bits are
    // set once the content is complete.
    const UniqueFd target(
        ::openat(to_folder, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid())
        return system_failure(errno, shown_target);
    // Callers pass errno as an argument because unlinkat may overwrite it before the message is
    // built.
    const auto give_up = [&](int error_number) {
        ::unlinkat(to_folder, to_name.c_str(), 0);
        return system_failure(error_number, shown_target);
    };
    char buffer[1 << 16];
    while (true) {
        ssize_t got = 0;
        if (!read_some(source.get(), buffer, sizeof buffer, got))
            return give_up(errno);
        if (got == 0)
            break;
        // A write that returns 0 need not set errno, so EIO stands in when errno is 0.
        if (!write_all(target.get(), buffer, static_cast<std::size_t>(got)))
            return give_up(errno != 0 ? errno : EIO);
    }
    // The mask drops the set-user-ID, set-group-ID and sticky bits, which the copy must not
    // inherit.
    if (::fchmod(target.get(), info.st_mode & 0777) != 0)
        return give_up(errno);
    // Must follow the last write, which would set the modification time to now. The times were
    // read before the copy began, so reading the source does not alter the access time kept.
    if (times == KeepTimes::Yes) {
        const timespec kept[2] = { info.st_atim, info.st_mtim };
        if (::futimens(target.get(), kept) != 0)
            return give_up(errno);
    }
    if (::fdatasync(target.get()) != 0)
        return give_up(errno);
    return {};
}

// False also covers a file that cannot be opened or read, so it means "not shown to be equal", not
// "different".
bool same_content(int folder_a, const std::string& name_a, int folder_b, const std::string& name_b)
{
    const UniqueFd a(open_beneath(folder_a, name_a.c_str(), O_RDONLY | O_NONBLOCK));
    const UniqueFd b(open_beneath(folder_b, name_b.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat info_a { };
    struct stat info_b { };
    if (!a.valid() || !b.valid() || ::fstat(a.get(), &info_a) != 0 || ::fstat(b.get(), &info_b) != 0
        || !S_ISREG(info_a.st_mode) || !S_ISREG(info_b.st_mode) || info_a.st_size != info_b.st_size)
        return false;
    // Two names of one file (a hard link) need no reading.
    if (info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino)
        return true;
    char left[1 << 15];
    char right[1 << 15];
    while (true) {
        ssize_t got_left = 0;
        if (!read_some(a.get(), left, sizeof left, got_left))
            return false;
        // Fill the same amount from the other file, which may come in smaller pieces.
        for (ssize_t filled = 0; filled < got_left;) {
            ssize_t got = 0;
            if (!read_some(b.get(), right + filled, static_cast<std::size_t>(got_left - filled), got)
                || got == 0)
                return false;
            filled += got;
        }
        // The sizes matched at the start, but the second file may have grown since; one more byte
        // there means the contents differ.
        if (got_left == 0) {
            ssize_t extra = 0;
            return read_some(b.get(), right, 1, extra) && extra == 0;
        }
        if (!std::equal(left, left + got_left, right))
            return false;
    }
}

// Placed does not promise that the file under `name` is the one downloaded: when the name is
// already taken, the download is dropped and the existing file stays. Each way out after the
// download removes the staged file, unless the rename has moved it.
Result<Fetched> fetch_remote_file(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
    std::string_view remote, std::string_view relative_path,
    const std::optional<std::string>& bandwidth_limit, int folder, const std::string& name,
    DurablePlacement& durable)
{
    const auto staging
        = KR_TRY(safe_local_path(root, kStagingFolder, TargetKind::Folder, MissingFolders::Create));
    static std::atomic<std::uint64_t> next_staging { 0 };
    // The process id keeps two processes apart and the counter keeps apart the calls within one:
    // process 4321 uses "conflict-4321-0.part", then "conflict-4321-1.part".
    const std::string staged_name = fmt::format("conflict-{}-{}.part", ::getpid(), next_staging.fetch_add(1));
    // A leftover of the same name would let rclone skip the copy as already done.
    ::unlinkat(staging.folder.get(), staged_name.c_str(), 0);
    const auto discard = [&] { ::unlinkat(staging.folder.get(), staged_name.c_str(), 0); };

    kestrun_rclone::SyncOptions options;
    options.bwlimit = bandwidth_limit;
    const auto outcome = rclone.copyto_location({ remote_spec(remote, ""), std::string(relative_path) },
        { staging.path.native(), staged_name }, options,
        kestrun_rclone::copyto_time_limit(0, rclone.limits.copyto));
    if (!outcome) {
        discard();
        return std::unexpected(Error(outcome.error()));
    }
    struct stat info { };
    // The staged entry is checked as well as the outcome, and without following links, so a
    // symbolic link there counts as missing.
    if (*outcome == kestrun_rclone::CopyOutcome::Tolerated
        || ::fstatat(staging.folder.get(), staged_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(info.st_mode)) {
        discard();
        return Fetched::Missing;
    }
    if (const int error_number
        = durable.place(staging.folder.get(), staged_name, folder, name, RENAME_NOREPLACE);
        error_number != 0) {
        discard();
        // Someone put a file there meanwhile: it stays, and it is what the caller will find.
        if (error_number == EEXIST)
            return Fetched::Placed;
        return system_failure(error_number, name);
    }
    return Fetched::Placed;
}

// The list holds the open conflicts of all accounts, and two accounts may have the same relative
// path, so both fields are compared, byte for byte.
Result<bool> has_open_conflict(
    const kestrun_core::AppState& state, std::string_view account_id, std::string_view relative_path)
{
    const auto open = KR_TRY(state.list_conflicts(true));
    return std::any_of(open.begin(), open.end(), [&](const kestrun_core::ConflictRecord& row) {
        return row.account_id == account_id && row.relative_path == relative_path;
    });
}

// The row goes first because the event and the log line carry its id. The user is notified only
// after both writes have succeeded.
Result<std::int64_t> write_conflict_record(kestrun_core::AppState& state, std::string_view account_id,
    std::string_view relative_path, const fs::path& local_copy, const fs::path& remote_copy)
{
    const auto id = KR_TRY(state.add_conflict(account_id, relative_path, local_copy, remote_copy));
    KR_TRY(state.log_event(std::string(account_id), "conflict", fmt::format("#{} {}", id, relative_path)));
    log::warn(kTarget, "conflito detectado",
        { { "account_id", account_id }, { "rel", relative_path }, { "conflict_id", id } });
    notify::conflict(relative_path);
    return id;
}

// Uses localtime_r, which fills the caller's own struct, so threads formatting times at once do
// not overwrite each other's result.
std::string local_time_text(std::int64_t secs)
{
    if (secs < 0)
        return "desconhecida";
    const auto value = static_cast<std::time_t>(secs);
    std::tm parts {};
    if (::localtime_r(&value, &parts) == nullptr)
        return "desconhecida";
    char text[64];
    if (std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &parts) == 0)
        return "desconhecida";
    return text;
}

// A stat that fails for whatever reason, a folder without access included, is shown as "ausente"
// with a dash for the time.
ConflictSide conflict_side_meta(const fs::path& copy)
{
    struct stat info { };
    if (::stat(copy.c_str(), &info) != 0)
        return { false, 0, "ausente", "\u2014" };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    return { true, size, kestrun_core::format_bytes(size), local_time_text(info.st_mtim.tv_sec) };
}

} // namespace kestrun_cloud_syncd::mirror
