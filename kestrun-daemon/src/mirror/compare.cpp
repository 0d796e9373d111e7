#include "mirror/compare.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/rclone/rules.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/local_path.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace {

    namespace fs = std::filesystem;
    namespace log = kestrun_core::log;
    using kestrun_core::UniqueFd;

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    // The kinds we can compute here, in the order they are preferred; rclone's names for them.
    constexpr std::array<std::string_view, 3> kHashKinds { "md5", "sha1", "sha256" };

    // One local file under comparison, held open so that what is read is what was checked.
    struct OpenedLocal {
        SafeLocalPath place;
        UniqueFd fd;
    };

    [[nodiscard]] bool shows(const struct stat& info, const LocalFile& expected)
    {
        return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == expected.size
            && info.st_mtim.tv_sec == expected.mtime;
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

    // Remote path to (hash kind, hex digest) for the pairs whose remote keeps a kind we can compute.
    using RemoteHashes = std::unordered_map<std::string, std::pair<std::string, std::string>>;

    // One `lsjson --hash` of just the given files. A path holding a line break cannot go into the list
    // and is left to the byte comparison. A failure leaves every pair to it.
    [[nodiscard]] RemoteHashes remote_hashes(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
        std::string_view remote, const std::vector<ContentCheck>& checks)
    {
        RemoteHashes hashes;
        std::string list;
        for (const ContentCheck& check : checks)
            if (check.relative_path.find_first_of("\r\n") == std::string::npos)
                list += check.relative_path + "\n";
        if (list.empty() || !kestrun_rclone::check_remote_name(remote))
            return hashes;
        const auto staging
            = safe_local_path(root, kStagingFolder, TargetKind::Folder, MissingFolders::Create);
        if (!staging)
            return hashes;
        static std::atomic<std::uint64_t> next { 0 };
        const std::string list_name = fmt::format("compare-{}-{}.list", ::getpid(), next.fetch_add(1));
        {
            const UniqueFd out(::openat(staging->folder.get(), list_name.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out.valid()
                || ::write(out.get(), list.data(), list.size()) != static_cast<ssize_t>(list.size()))
                return hashes;
        }
        std::vector<std::string> args { "lsjson", kestrun_rclone::remote_spec(remote, ""), "--recursive",
            "--files-only", "--no-mimetype", "--hash" };
        for (const std::string_view kind : kHashKinds) {
            args.emplace_back("--hash-type");
            args.emplace_back(kind);
        }
        args.emplace_back("--files-from-raw");
        args.push_back(kestrun_core::to_valid_utf8((staging->path / list_name).native()));
        for (auto& arg : kestrun_rclone::list_hang_guard_args())
            args.push_back(std::move(arg));
        const auto output = kestrun_rclone::rclone_output(rclone.path, args, rclone.limits.folder_listing);
        ::unlinkat(staging->folder.get(), list_name.c_str(), 0);
        if (!output) {
            log::warn(kTarget, "hashes da nuvem indisponíveis — comparando bytes",
                { { "error", kestrun_core::Error(output.error()) } });
            return hashes;
        }
        if (!output->status.success()) {
            log::warn(
                kTarget, "hashes da nuvem indisponíveis — comparando bytes", { { "error", output->err } });
            return hashes;
        }
        try {
            const auto listed = nlohmann::json::parse(output->out);
            if (!listed.is_array())
                return hashes;
            for (const auto& entry : listed) {
                if (!entry.is_object() || !entry.contains("Path") || !entry["Path"].is_string()
                    || !entry.contains("Hashes") || !entry["Hashes"].is_object())
                    continue;
                const auto& kinds = entry["Hashes"];
                for (const std::string_view kind : kHashKinds) {
                    const auto found = kinds.find(std::string(kind));
                    if (found == kinds.end() || !found->is_string() || found->get<std::string>().empty())
                        continue;
                    hashes.insert_or_assign(entry["Path"].get<std::string>(),
                        std::pair(std::string(kind), kestrun_core::lower_case(found->get<std::string>())));
                    break;
                }
            }
        } catch (const nlohmann::json::exception& error) {
            log::warn(kTarget, "hashes da nuvem ilegíveis — comparando bytes",
                { { "error", std::string_view(error.what()) } });
            hashes.clear();
        }
        return hashes;
    }

    // The remote file fetched into staging and compared with the open local file; none when it could
    // not be fetched.
    [[nodiscard]] std::optional<bool> same_bytes(const kestrun_rclone::RcloneBinary& rclone,
        const fs::path& root, std::string_view remote, const ContentCheck& check, const OpenedLocal& local,
        const std::optional<std::string>& bandwidth_limit)
    {
        const auto staging
            = safe_local_path(root, kStagingFolder, TargetKind::Folder, MissingFolders::Create);
        if (!staging)
            return std::nullopt;
        static std::atomic<std::uint64_t> next { 0 };
        const std::string name = fmt::format("compare-{}-{}.part", ::getpid(), next.fetch_add(1));
        // Compared and removed again, never recorded: nothing to bring to the disk.
        DurablePlacement scratch;
        const auto fetched = fetch_remote_file(
            rclone, root, remote, check.relative_path, bandwidth_limit, staging->folder.get(), name, scratch);
        if (!fetched || *fetched == Fetched::Missing) {
            ::unlinkat(staging->folder.get(), name.c_str(), 0);
            const kestrun_core::Error error
                = fetched ? kestrun_core::Error("arquivo ausente") : fetched.error();
            log::warn(kTarget,
                "não foi possível baixar o arquivo da nuvem para comparar — fica para o próximo ciclo",
                { { "rel", check.relative_path }, { "error", error } });
            return std::nullopt;
        }
        const bool same
            = same_content(local.place.folder.get(), local.place.name, staging->folder.get(), name);
        ::unlinkat(staging->folder.get(), name.c_str(), 0);
        return same;
    }

} // namespace

std::optional<std::string> file_digest(int fd, std::string_view kind)
{
    GChecksumType type = G_CHECKSUM_MD5;
    if (kind == "sha1")
        type = G_CHECKSUM_SHA1;
    else if (kind == "sha256")
        type = G_CHECKSUM_SHA256;
    else if (kind != "md5")
        return std::nullopt;
    const kestrun_core::CHandle<GChecksum, g_checksum_free> checksum(g_checksum_new(type));
    std::array<unsigned char, std::size_t { 1 } << 16> buffer {};
    off_t offset = 0;
    while (true) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        g_checksum_update(checksum.get(), buffer.data(), got);
        offset += got;
    }
    return std::string(g_checksum_get_string(checksum.get()));
}

ComparedContents compare_contents(const kestrun_rclone::RcloneBinary& rclone, const fs::path& root,
    std::string_view remote, const std::vector<ContentCheck>& checks,
    const std::optional<std::string>& bandwidth_limit, CompareMethod method)
{
    ComparedContents result;
    if (checks.empty())
        return result;
    const RemoteHashes hashes = method == CompareMethod::HashThenBytes
        ? remote_hashes(rclone, root, remote, checks)
        : RemoteHashes {};
    for (const ContentCheck& check : checks) {
        const auto local = open_local(root, check);
        if (!local) {
            ++result.undecided;
            continue;
        }
        std::optional<bool> same;
        bool by_hash = false;
        if (const auto found = hashes.find(check.relative_path); found != hashes.end()) {
            if (const auto digest = file_digest(local->fd.get(), found->second.first)) {
                same = *digest == found->second.second;
                by_hash = true;
            }
        }
        if (!same)
            same = same_bytes(rclone, root, remote, check, *local, bandwidth_limit);
        // A file edited while it was read proves nothing; the next cycle sees the edit.
        if (!same || !still_as_planned(*local, check)) {
            ++result.undecided;
            continue;
        }
        ++(by_hash ? result.by_hash : result.by_bytes);
        result.verdicts.insert_or_assign(
            check.relative_path, ContentVerdict { check.local.size, check.local.mtime, check.remote, *same });
    }
    log::info(kTarget, "conteúdo comparado",
        { { "pairs", checks.size() }, { "by_hash", result.by_hash }, { "by_bytes", result.by_bytes },
            { "undecided", result.undecided } });
    return result;
}

} // namespace kestrun_cloud_syncd::mirror
