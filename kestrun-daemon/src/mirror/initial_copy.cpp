#include "mirror/initial_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config_change.hpp"
#include "kestrun/core/log.hpp"
#include "kestrun/core/onedrive.hpp"
#include "kestrun/core/pin.hpp"
#include "kestrun/core/raii.hpp"
#include "kestrun/core/state.hpp"
#include "kestrun/core/text.hpp"
#include "kestrun/core/thread.hpp"
#include "kestrun/rclone/name_codec.hpp"
#include "kestrun/rclone/remote_encoding.hpp"
#include "mirror/agreement.hpp"
#include "mirror/case_names.hpp"
#include "mirror/conflicts.hpp"
#include "mirror/initial_progress.hpp"
#include "mirror/jobs.hpp"
#include "mirror/local_path.hpp"
#include "mirror/progress.hpp"
#include "mirror/scan.hpp"
#include "mirror/writeback.hpp"
#include "text_util.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;
namespace log = kestrun_core::log;
using kestrun_core::Error;
using kestrun_core::Result;
using kestrun_core::SyncPhase;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_syncd::mirror";
    constexpr std::string_view kWholeAccountItem = "Espelho inicial — todos os arquivos da nuvem";
    // rclone reserves each file's space before writing it; the reserved space then has to be turned into
    // written space file by file when the disk sync comes, which for many small files costs the sync more
    // than the reservation saves.
    constexpr std::string_view kNoPreallocation = "--local-no-preallocate";

    [[nodiscard]] bool same_ascii_folded(std::string_view left, std::string_view right)
    {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return left.size() == right.size()
            && std::equal(left.begin(), left.end(), right.begin(),
                [&](char a, char b) { return lower(a) == lower(b); });
    }

    void append(std::vector<std::string>& args, const std::vector<std::string>& more)
    {
        args.insert(args.end(), more.begin(), more.end());
    }

    // The metadata exclusions, each also anchored at the copy's own top: "**/.DS_Store" needs a folder
    // above the name, so a noise file directly in the copied folder would otherwise come down.
    [[nodiscard]] std::vector<std::string> noise_exclude_args()
    {
        std::vector<std::string> args = kestrun_core::rclone_mirror_noise_exclude_args();
        const std::size_t listed = args.size();
        // By index and by value: appending may move the vector's strings.
        for (std::size_t i = 0; i + 1 < listed; ++i) {
            if (args[i] == "--exclude" && args[i + 1].starts_with("**/")) {
                std::string anchored = "/" + args[i + 1].substr(3);
                args.emplace_back("--exclude");
                args.push_back(std::move(anchored));
            }
        }
        return args;
    }

    [[nodiscard]] kestrun_rclone::SyncOptions copy_options(
        const InitialCopyRequest& request, std::vector<std::string> extra, CopyFigures& figures)
    {
        const auto parallel = static_cast<std::uint32_t>(mirror_parallelism(request.provider));
        kestrun_rclone::SyncOptions options;
        options.bwlimit = request.bandwidth_limit;
        options.checkers = 2 * parallel;
        options.transfers = parallel;
        options.extra_args = std::move(extra);
        options.on_stats = figures.reader();
        return options;
    }

    [[nodiscard]] std::string remote_root(std::string_view remote)
    {
        return remote.ends_with(':') ? std::string(remote) : std::string(remote) + ":";
    }

    // The first download lands here, inside the conflict folder on the root's own file system, so that
    // no file appears under its real name before it is whole and checked, and placing it is a rename.
    constexpr std::string_view kInitialStagingName = "initial";

    struct Staging {
        fs::path path;
        kestrun_core::UniqueFd folder;
    };

    // The staging folder, emptied of what a killed run left.
    [[nodiscard]] Result<Staging> open_staging(const fs::path& root, std::string_view below = {})
    {
        std::string relative = fmt::format("{}/{}", kStagingFolder, kInitialStagingName);
        if (!below.empty())
            relative = fmt::format("{}/{}", relative, below);
        auto opened = KR_TRY(safe_local_path(root, relative, TargetKind::Folder, MissingFolders::Create));
        if (below.empty())
            remove_below(opened.folder.get());
        return Staging { std::move(opened.path), std::move(opened.folder) };
    }

    // A local folder as rclone must be given it (its own name encoding).
    [[nodiscard]] std::string rclone_folder_text(const fs::path& folder)
    {
        return kestrun_rclone::local_path_argument(folder.native()).value_or(path_text(folder));
    }

    // The copy arguments with the mirror root as the place to compare against: a file already there
    // with the same size and time (placed by an earlier, interrupted run) is not fetched again. When the
    // root held no file before the copy there is nothing to compare with, and the comparison would be one
    // lookup per copied file for nothing; a file put there meanwhile is kept all the same (placing never
    // replaces one).
    [[nodiscard]] std::vector<std::string> compared_with(
        std::vector<std::string> args, const fs::path& local, bool root_held_files)
    {
        if (!root_held_files)
            return args;
        args.emplace_back("--compare-dest");
        args.push_back(rclone_folder_text(local));
        return args;
    }

    // The root's files, then each chosen top-level folder on its own, so that one folder that fails or
    // hangs costs only itself. Everything goes to the staging folder.
    [[nodiscard]] Result<void> initial_copy_by_folder(const InitialCopyRequest& request, StepText& step,
        CopyFigures& figures, const Staging& staging, bool root_held_files)
    {
        auto top = request.rclone.lsjson_top_level(request.remote);
        if (!top)
            return std::unexpected(Error(top.error()));
        const auto looked_up = kestrun_rclone::remote_name_encoding(request.rclone, request.remote);
        if (!looked_up)
            return std::unexpected(Error(looked_up.error()));
        const kestrun_rclone::NameEncoding encoding = *looked_up;
        std::vector<std::string> chosen;
        for (const auto& entry : *top) {
            if (!entry.is_dir)
                continue;
            const std::string name = entry.path.empty() ? entry.name : entry.path;
            if (kestrun_core::is_vault_dir_name(entry.name) || kestrun_core::is_vault_path(name)) {
                log::warn(kTarget, "Cofre Pessoal ignorado no download inicial", { { "folder", name } });
                continue;
            }
            if (!request.sync_all) {
                const std::string normal = kestrun_core::normalize_remote_path(name);
                const bool selected = std::any_of(
                    request.sync_folders.begin(), request.sync_folders.end(), [&](const std::string& folder) {
                        return same_ascii_folded(kestrun_core::normalize_remote_path(folder), normal);
                    });
                if (!selected)
                    continue;
            }
            chosen.push_back(name);
        }

        const std::string source = remote_root(request.remote);
        const std::string destination = rclone_folder_text(staging.path);
        step.set("Baixando arquivos na raiz…");
        if (auto copied = request.rclone.copy(source, destination,
                copy_options(request, compared_with(root_files_args(), request.mirror_root, root_held_files),
                    figures));
            !copied)
            log::warn(
                kTarget, "copy da raiz com avisos — seguindo pastas", { { "error", Error(copied.error()) } });
        figures.copy_ended();

        const bool throttle = request.provider == kestrun_core::Provider::OneDrive;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const std::string& name = chosen[i];
            step.set(fmt::format("Baixando {} ({}/{})…", name, i + 1, chosen.size()));
            log::info(kTarget, "copy pasta da nuvem",
                { { "folder", name }, { "idx", i + 1 }, { "total", chosen.size() } });
            // A folder whose name cannot be a local folder is passed over: it must not keep every other
            // folder from ever being copied. Its place in the root is checked when its files are placed.
            auto target = kestrun_core::confined_join_exact(request.mirror_root, name);
            auto staged
                = target ? open_staging(request.mirror_root, name) : std::unexpected(Error(target.error()));
            if (!staged) {
                log::warn(kTarget, "pasta remota recusada no download inicial — ignorada",
                    { { "folder", name }, { "error", staged.error() } });
                continue;
            }
            if (auto copied = request.rclone.copy(
                    source + kestrun_rclone::remote_path_argument(name, encoding).value_or(name),
                    rclone_folder_text(staged->path),
                    copy_options(request, compared_with(copy_extra_args(throttle), *target, root_held_files),
                        figures));
                !copied)
                log::warn(kTarget, "pasta remota falhou/timeout — ignorada, sync continua",
                    { { "folder", name }, { "error", Error(copied.error()) } });
            figures.copy_ended();
        }
        return {};
    }

    // Remote path to every listed file.
    using RemoteFiles = std::unordered_map<std::string, RemoteFile>;

    [[nodiscard]] Result<RemoteFiles> list_remote(const InitialCopyRequest& request)
    {
        RemoteFiles files;
        const auto add = [&](kestrun_rclone::RemoteEntry&& entry) {
            if (entry.is_dir)
                return;
            const RemoteFile file = remote_file_of(entry);
            files.insert_or_assign(std::move(entry.path), file);
        };
        const auto listing = request.sync_all && request.provider == kestrun_core::Provider::GoogleDrive
            ? request.rclone.lsjson_each(request.remote, "", add)
            : request.rclone.lsjson_walk_each(
                request.remote, request.sync_all ? std::nullopt : std::optional(request.sync_folders), add);
        if (!listing)
            return std::unexpected(Error(listing.error()));
        return files;
    }

    // The listing's files and bytes as the totals the copy's figures are shown against.
    void set_listed_totals(CopyFigures& figures, const RemoteFiles& files)
    {
        std::uint64_t bytes = 0;
        for (const auto& [path, file] : files)
            bytes = kestrun_core::saturating_add(bytes, file.size);
        figures.set_totals(files.size(), bytes);
    }

    // What placing the staged files did.
    struct Placement {
        // A local file already stood at the path: it stays, and the first cycle compares the two.
        std::uint64_t kept = 0;
        // Staged files that were not whole (size unlike the listing's) or not listed at all.
        std::uint64_t discarded = 0;
        std::string first_discarded;
        // Relative paths (files or folders) that the path rules refused, each logged once; how many of
        // them are failures to name now, and why the first of those was.
        std::vector<std::string> refused;
        std::size_t failed = 0;
        std::string first_failure;
        // Every rename into place, made durable at once before the rows are written.
        DurablePlacement durable;
        // Files renamed into place one by one, with the size and time they show.
        std::vector<std::pair<std::string, LocalFile>> files;
        // Whole folders renamed into place at once (their relative paths).
        std::unordered_set<std::string, kestrun_core::TextHash, std::equal_to<>> moved;
        // How the cloud stores names: a staged file goes under the name the cloud holds.
        kestrun_rclone::NameEncoding encoding;
        // Set before placing, where the cloud ignores case: a staged name goes under the PC's spelling of
        // it when the PC has one, never beside it as a twin.
        bool names_ignore_case = false;
        // Local files under another spelling than the cloud's that hold the cloud file's bytes (by the
        // cloud's path): one file, which the rows record under the cloud's name.
        std::vector<std::pair<std::string, LocalFile>> same_spelled_otherwise;
    };

    // rclone's local backend wrote the name the cloud means in its own encoding; the file is placed under
    // the bytes the cloud stores.
    [[nodiscard]] std::string placed_name(
        const std::string& staged_name, kestrun_rclone::NameEncoding encoding)
    {
        return kestrun_rclone::encode_stored_name(kestrun_rclone::decode_local_name(staged_name), encoding);
    }

    [[nodiscard]] std::vector<std::string> names_in(int folder)
    {
        std::vector<std::string> names;
        const int listing_fd = ::dup(folder);
        const kestrun_core::CHandle<DIR, ::closedir> listing(
            listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
        if (!listing) {
            if (listing_fd >= 0)
                ::close(listing_fd);
            return names;
        }
        // The copy shares its position with the folder's descriptor, which an earlier pass moved.
        ::rewinddir(listing.get());
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        return names;
    }

    [[nodiscard]] std::string child_path(const std::string& relative, std::string_view name)
    {
        std::string child = relative;
        if (!child.empty())
            child += '/';
        child += name;
        return child;
    }

    // Whether a staged file may go under its name: its size is the listed one (any size when the listing
    // gave none, as for exported documents).
    [[nodiscard]] bool whole_file(
        const RemoteFiles& listed, const std::string& relative, const struct stat& info)
    {
        const auto found = listed.find(relative);
        return found != listed.end()
            && (!found->second.size_known || found->second.size == static_cast<std::uint64_t>(info.st_size));
    }

    // Staged folders (by the relative path they are placed at) that may move into place with one rename:
    // everything below is a folder or a whole listed file, each under the name it means (rclone encoded
    // none of them). Renaming such a folder where nothing stands yet places exactly what placing its files
    // one by one would, at the cost of one rename instead of one per file and one folder made per folder.
    using WholeFolders = std::unordered_set<std::string>;

    // What the look through staging found: the whole folders, and every whole file with the size and time
    // it shows, which a rename keeps: once placed, that is what the root holds.
    struct StagedTree {
        WholeFolders whole;
        std::vector<std::pair<std::string, LocalFile>> files;
        kestrun_rclone::NameEncoding encoding;
    };

    bool find_whole_folders(
        int staged, const std::string& relative, const RemoteFiles& listed, StagedTree& out);

    // Whether one staged entry of the folder at `relative` is whole (see WholeFolders); a folder is looked
    // through to its end, whole or not, so that a whole one inside a mixed one is known too.
    bool whole_entry(int staged, const std::string& staged_name, const std::string& relative,
        const RemoteFiles& listed, StagedTree& out)
    {
        const std::string name = placed_name(staged_name, out.encoding);
        struct stat info { };
        if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos
            || ::fstatat(staged, staged_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const std::string child = child_path(relative, name);
        const bool same_name = name == staged_name;
        if (!S_ISDIR(info.st_mode)) {
            if (!same_name || !S_ISREG(info.st_mode) || !whole_file(listed, child, info))
                return false;
            out.files.emplace_back(child, local_file(info));
            return true;
        }
        const kestrun_core::UniqueFd below(open_beneath(staged, staged_name.c_str(), O_RDONLY | O_DIRECTORY));
        // The folder itself may move under its decoded name even when its parent may not.
        return below.valid() && find_whole_folders(below.get(), child, listed, out) && same_name;
    }

    // Looks through the staged folder at `relative`; true when it is whole.
    bool find_whole_folders(
        int staged, const std::string& relative, const RemoteFiles& listed, StagedTree& out)
    {
        bool whole = true;
        for (const std::string& staged_name : names_in(staged))
            whole = whole_entry(staged, staged_name, relative, listed, out) && whole;
        if (whole)
            out.whole.insert(relative);
        return whole;
    }

    // The whole folders of the staged tree. Its top-level entries are looked through side by side: one
    // look at each file is most of what the first download does after the copy.
    [[nodiscard]] StagedTree look_through_staging(
        int staged, const RemoteFiles& listed, kestrun_rclone::NameEncoding encoding)
    {
        constexpr unsigned kMostThreads = 8;
        const std::vector<std::string> names = names_in(staged);
        std::vector<StagedTree> found(names.size());
        for (StagedTree& part : found)
            part.encoding = encoding;
        std::vector<char> whole(names.size(), 0);
        const unsigned threads = kestrun_core::work_threads(names.size(), kMostThreads);
        kestrun_core::spread_work("quillmere-check", names.size(), threads,
            [&](std::size_t i) { whole[i] = whole_entry(staged, names[i], {}, listed, found[i]) ? 1 : 0; });
        StagedTree out;
        out.encoding = encoding;
        for (StagedTree& part : found) {
            out.whole.merge(part.whole);
            std::move(part.files.begin(), part.files.end(), std::back_inserter(out.files));
        }
        if (std::all_of(whole.begin(), whole.end(), [](char entry) { return entry != 0; }))
            out.whole.insert({});
        return out;
    }

    // A refusal is a failure now unless the next cycle names it itself: a folder where the cloud has a
    // file is a clash of the plan, not a transfer.
    enum class Named : bool { Now, ByTheNextCycle };

    void refuse(
        Placement& out, const std::string& relative, const std::string& error, Named named = Named::Now)
    {
        log::warn(kTarget, "caminho recusado no download inicial — ignorado",
            { { "rel", relative }, { "error", error } });
        if (named == Named::Now && out.failed++ == 0)
            out.first_failure = fmt::format("{}: {}", kestrun_core::quote_text(relative), error);
        out.refused.push_back(relative);
    }

    [[nodiscard]] Named named_for(const fs::path& root, const std::string& relative)
    {
        std::error_code error;
        return fs::symlink_status(root / relative, error).type() == fs::file_type::directory
            ? Named::ByTheNextCycle
            : Named::Now;
    }

    // Moves each staged file of one folder into place: only a whole file (see whole_file), only through
    // real folders of the root (never a link or a mount), and never over a file already there. A whole
    // staged folder whose place is free moves there at once.
    // The staged name as the PC spells it in the open folder: its own when present, else the one local
    // name that differs from it in case only (`names`, the folder's before placing); none when several do.
    [[nodiscard]] std::optional<std::string> local_name_for(
        int folder, const CaseIndex& names, const std::string& name)
    {
        struct stat info { };
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return name;
        std::vector<std::string> variants = names.variants(name);
        if (variants.size() > 1)
            return std::nullopt;
        if (variants.empty())
            return name;
        return std::move(variants.front());
    }

    // A staged file whose place, under another spelling than the cloud's, a local file already takes:
    // the local file stays; when it holds the same bytes the two are one file, recorded as such.
    void keep_spelled_otherwise(int staged, const std::string& staged_name, int into,
        const std::string& local_name, const std::string& child, Placement& out)
    {
        struct stat there { };
        if (::fstatat(into, local_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)
            && same_content(into, local_name, staged, staged_name))
            out.same_spelled_otherwise.emplace_back(child, local_file(there));
        ++out.kept;
    }

    void place_folder(const fs::path& root, const RemoteFiles& listed, const WholeFolders& whole, int staged,
        const std::string& relative, Placement& out, const std::string& local_relative = {})
    {
        std::optional<SafeLocalPath> target;
        std::optional<CaseIndex> local_names;
        // The folder that holds this folder's entries in the root, opened safely once (through `child`,
        // any entry of it); a name inside it is looked at only by the rename, which never replaces what is
        // there.
        const auto target_folder = [&](const std::string& child) -> Result<int> {
            if (!target)
                target = KR_TRY(safe_local_path(root, child, TargetKind::File, MissingFolders::Create));
            return target->folder.get();
        };
        for (const std::string& staged_name : names_in(staged)) {
            const std::string name = placed_name(staged_name, out.encoding);
            // A cloud name holding "/" or NUL was refused by the listing and has no place here.
            if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
                continue;
            const std::string child = child_path(relative, name);
            struct stat info { };
            if (::fstatat(staged, staged_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            std::string local_name = name;
            if (out.names_ignore_case) {
                std::optional<std::string> spelled = name;
                if (const auto into = target_folder(child_path(local_relative, name))) {
                    if (!local_names)
                        local_names.emplace(*into);
                    spelled = local_name_for(*into, *local_names, name);
                }
                if (!spelled) {
                    refuse(out, child, "mais de um nome no PC só difere deste em maiúsculas e minúsculas");
                    continue;
                }
                local_name = std::move(*spelled);
            }
            const std::string local_child = child_path(local_relative, local_name);
            if (S_ISDIR(info.st_mode)) {
                if (whole.contains(child) && local_name == name) {
                    const auto into = target_folder(local_child);
                    if (into && out.durable.place(staged, staged_name, *into, name, RENAME_NOREPLACE) == 0) {
                        out.moved.insert(child);
                        continue;
                    }
                }
                if (auto folder
                    = safe_local_path(root, local_child, TargetKind::Folder, MissingFolders::Create);
                    !folder) {
                    refuse(out, child, folder.error().message());
                    continue;
                }
                const kestrun_core::UniqueFd below(
                    open_beneath(staged, staged_name.c_str(), O_RDONLY | O_DIRECTORY));
                if (below.valid())
                    place_folder(root, listed, whole, below.get(), child, out, local_child);
                // Emptied while its entries are fresh; one that kept a discarded file goes at the end.
                ::unlinkat(staged, staged_name.c_str(), AT_REMOVEDIR);
                continue;
            }
            if (!S_ISREG(info.st_mode))
                continue;
            if (!whole_file(listed, child, info)) {
                const auto found = listed.find(child);
                log::warn(kTarget, "download inicial incompleto — arquivo descartado",
                    { { "rel", child }, { "size", static_cast<std::uint64_t>(info.st_size) },
                        { "expected",
                            found == listed.end() ? std::string("não listado")
                                                  : std::to_string(found->second.size) } });
                if (out.discarded++ == 0)
                    out.first_discarded = child;
                continue;
            }
            const auto into = target_folder(local_child);
            if (!into) {
                refuse(out, child, into.error().message(), named_for(root, local_child));
                continue;
            }
            if (local_name != name) {
                keep_spelled_otherwise(staged, staged_name, *into, local_name, child, out);
                continue;
            }
            // Only after the rename is the name looked at, without following a link.
            const int error_number = out.durable.place(staged, staged_name, *into, name, RENAME_NOREPLACE);
            if (error_number == 0) {
                out.files.emplace_back(child, local_file(info));
                continue;
            }
            if (error_number == EEXIST && local_child != child) {
                keep_spelled_otherwise(staged, staged_name, *into, local_name, child, out);
                continue;
            }
            if (error_number == EEXIST) {
                struct stat there { };
                if (::fstatat(*into, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0
                    || S_ISREG(there.st_mode)) {
                    ++out.kept;
                } else {
                    refuse(out, child, "recusando gravar sobre symlink ou pasta",
                        S_ISDIR(there.st_mode) ? Named::ByTheNextCycle : Named::Now);
                }
                continue;
            }
            if (out.discarded++ == 0)
                out.first_discarded = child;
        }
    }

    // Whether something stands at the path below the root (a file put there meanwhile, a folder), or the
    // way there passes through something that is not a real folder (a link, a file), where the engine
    // never writes: either way the file is not missing.
    [[nodiscard]] bool taken_or_blocked(const fs::path& root, std::string_view relative)
    {
        fs::path at = root;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = relative.find('/', start);
            at /= std::string(
                relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
            struct stat info { };
            if (::lstat(at.c_str(), &info) != 0)
                return false;
            if (slash == std::string_view::npos)
                return true;
            if (!S_ISDIR(info.st_mode))
                return true;
            start = slash + 1;
        }
    }

    // Whether the local scan would ever show the listed file: the engine's own folder, desktop
    // metadata, the Personal Vault, trash folders, paths out of scope or not usable as names are not
    // the first download's to bring.
    [[nodiscard]] bool expected_locally(std::string_view relative, const InitialCopyRequest& request)
    {
        if (!kestrun_core::is_exact_relative_path(relative) || !kestrun_core::is_valid_utf8(relative)
            || kestrun_core::is_vault_path(relative)
            || !kestrun_core::path_in_sync_scope(relative, request.sync_all, request.sync_folders))
            return false;
        std::size_t start = 0;
        while (start <= relative.size()) {
            const std::size_t slash = std::min(relative.find('/', start), relative.size());
            const std::string_view segment = relative.substr(start, slash - start);
            if (segment == kConflictFolderName || segment.starts_with(".Trash-")
                || kestrun_core::is_mirror_noise_path(segment) || kestrun_core::is_vault_dir_name(segment))
                return false;
            start = slash + 1;
        }
        return true;
    }

    struct Missing {
        std::vector<std::string> files;
        std::uint64_t bytes = 0;
        // Those whose path in staging is longer than the system takes: only a later cycle, which writes
        // beside the file, can bring them.
        std::vector<std::string> too_long;
    };

    // The listed files the first download had to bring that it neither placed nor found in the root
    // before the copy or now, leaving out those refused by the path rules; with their total size.
    [[nodiscard]] Missing missing_files(const InitialCopyRequest& request, const RemoteFiles& listed,
        const LocalMap& placed, const LocalMap& existing, const Placement& placement)
    {
        Missing missing;
        const std::size_t staged_prefix
            = (request.mirror_root / kStagingFolder / kInitialStagingName).native().size() + 1;
        for (const auto& [relative, file] : listed) {
            if (placed.contains(relative) || existing.contains(relative)
                || !expected_locally(relative, request))
                continue;
            const bool refused = std::any_of(
                placement.refused.begin(), placement.refused.end(), [&](const std::string& path) {
                    return relative == path || (relative.starts_with(path) && relative[path.size()] == '/');
                });
            if (refused || taken_or_blocked(request.mirror_root, relative))
                continue;
            // Kept under the PC's spelling, where the cloud ignores case.
            if (placement.names_ignore_case
                && taken_or_blocked(
                    request.mirror_root, local_spelling(request.mirror_root, relative).value_or(relative)))
                continue;
            if (staged_prefix + relative.size() >= PATH_MAX) {
                missing.too_long.push_back(relative);
                continue;
            }
            missing.files.push_back(relative);
            missing.bytes += file.size;
        }
        std::sort(missing.files.begin(), missing.files.end());
        std::sort(missing.too_long.begin(), missing.too_long.end());
        return missing;
    }

    // The files now in the root that placing put there: those placed one by one, and the whole files
    // staged below a folder that moved at once.
    [[nodiscard]] LocalMap placed_files(
        std::vector<std::pair<std::string, LocalFile>> staged, const Placement& placement)
    {
        LocalMap placed;
        placed.reserve(staged.size() + placement.files.size());
        for (const auto& [relative, file] : placement.files)
            placed.insert_or_assign(relative, file);
        for (auto& [relative, file] : staged) {
            std::string_view folder = relative;
            bool moved = false;
            while (!moved && !placement.moved.empty()) {
                const std::size_t slash = folder.rfind('/');
                if (slash == std::string_view::npos)
                    break;
                folder = folder.substr(0, slash);
                moved = placement.moved.contains(folder);
            }
            if (moved)
                placed.insert_or_assign(std::move(relative), file);
        }
        return placed;
    }

    // The rows of the placed files that the cloud lists with their size and time, and their bytes.
    struct AgreedRows {
        std::vector<kestrun_core::MirrorIndexEntry> rows;
        std::uint64_t bytes = 0;
    };

    [[nodiscard]] AgreedRows agreed_rows(const InitialCopyRequest& request, const RemoteFiles& listed,
        const LocalMap& placed, const LocalMap& existing, std::int64_t seen_at_ns)
    {
        // Telling what the local scan would show takes a few allocations a path: spread over threads.
        constexpr std::size_t kPerPart = 1024;
        constexpr unsigned kMostThreads = 8;
        const std::size_t parts = (placed.size() + kPerPart - 1) / kPerPart;
        std::vector<AgreedRows> found(parts);
        const unsigned threads = kestrun_core::work_threads(parts, kMostThreads);
        kestrun_core::spread_work("quillmere-rows", parts, threads, [&](std::size_t part) {
            AgreedRows& out = found[part];
            for (std::size_t at = part * kPerPart; at < std::min(placed.size(), (part + 1) * kPerPart);
                 ++at) {
                const auto& [relative, file] = placed.entry_at(at);
                // Only what the local scan would show is the index's: a name it leaves out has no row.
                const auto cloud = listed.find(relative);
                if (cloud == listed.end() || !expected_locally(relative, request))
                    continue;
                // The copy leaves a file that was already there alone, whatever it holds: the first cycle
                // compares its content with the cloud's. A file the copy wrote shows the cloud's size and
                // time.
                if (existing.contains(relative)
                    || (cloud->second.size_known && cloud->second.size != file.size)
                    || cloud->second.mtime_secs != file.mtime)
                    continue;
                // Seen in staging: the rename into place changed its change time, not the rest.
                LocalFile kept = file;
                kept.ctime_ns = 0;
                out.rows.push_back(agreed_row(request.account_id, relative, kept, cloud->second, seen_at_ns));
                out.bytes = kestrun_core::saturating_add(out.bytes, file.size);
            }
        });
        AgreedRows all;
        all.rows.reserve(placed.size());
        for (AgreedRows& part : found) {
            std::move(part.rows.begin(), part.rows.end(), std::back_inserter(all.rows));
            all.bytes = kestrun_core::saturating_add(all.bytes, part.bytes);
        }
        return all;
    }

    // The local files found holding a cloud file's bytes under another spelling: rows under the cloud's
    // name, each side as it was seen.
    void add_spelled_otherwise(const InitialCopyRequest& request, const RemoteFiles& listed,
        const Placement& placement, std::int64_t seen_at_ns, AgreedRows& out)
    {
        for (const auto& [relative, file] : placement.same_spelled_otherwise) {
            const auto cloud = listed.find(relative);
            if (cloud == listed.end() || !expected_locally(relative, request))
                continue;
            out.rows.push_back(agreed_row(request.account_id, relative, file, cloud->second, seen_at_ns));
            out.bytes = kestrun_core::saturating_add(out.bytes, file.size);
        }
    }

    // The error of a first download that did not bring every file: a full disk is said as such.
    [[nodiscard]] Error incomplete_error(
        const fs::path& root, const std::vector<std::string>& missing, std::uint64_t missing_bytes)
    {
        std::string text
            = fmt::format("download inicial incompleto: {} arquivo(s) não baixado(s) (por exemplo {})",
                missing.size(), kestrun_core::quote_text(missing.front()));
        struct statvfs space { };
        if (::statvfs(root.c_str(), &space) == 0
            && static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < missing_bytes)
            text = fmt::format(
                "sem espaço em disco em {}: {}", kestrun_core::quote_text(path_text(root)), text);
        return Error(std::move(text));
    }

    [[nodiscard]] kestrun_core::SyncProgress failure_record(
        const InitialCopyRequest& request, const Error& error)
    {
        kestrun_core::SyncProgress record;
        record.account_id = request.account_id;
        record.account_label = request.account_label;
        record.phase = to_text(SyncPhase::Error);
        record.message = fmt::format("Falha no download inicial: {}", error.message());
        return record;
    }

    void store_failure(const InitialCopyRequest& request, const Error& error)
    {
        set_progress(
            request.service.lock()->engine.progress, request.account_id, failure_record(request, error));
    }

} // namespace

std::vector<std::string> copy_extra_args(bool throttle)
{
    // --ignore-existing: a file already in the folder is the user's, never to be overwritten here; the
    // first cycle sets it aside as a conflict when it differs.
    std::vector<std::string> args { "--create-empty-src-dirs", "--ignore-errors", "--ignore-existing",
        "--exclude", ".kestrun-conflicts/**" };
    append(args, noise_exclude_args());
    append(args, kestrun_core::rclone_vault_exclude_args());
    if (throttle)
        append(args, kestrun_core::rclone_onedrive_throttle_args());
    args.emplace_back(kNoPreallocation);
    return args;
}

std::vector<std::string> root_files_args()
{
    std::vector<std::string> args { "--ignore-errors", "--ignore-existing", "--exclude",
        ".kestrun-conflicts/**", "--max-depth", "1" };
    append(args, noise_exclude_args());
    append(args, kestrun_core::rclone_vault_exclude_args());
    append(args, kestrun_core::rclone_onedrive_throttle_args());
    args.emplace_back(kNoPreallocation);
    return args;
}

Result<void> initial_mirror_copy(const InitialCopyRequest& request)
{
    const std::string source = remote_root(request.remote);
    const std::string destination = kestrun_core::to_valid_utf8(request.mirror_root.native());
    const auto parallel = mirror_parallelism(request.provider);

    const auto queue = LiveQueue::single(std::string(kWholeAccountItem), kestrun_core::QueueAction::Download,
        kestrun_core::QueueState::Active);
    {
        const auto lists = queue->snapshot();
        kestrun_core::SyncProgress record;
        record.account_id = request.account_id;
        record.account_label = request.account_label;
        record.phase = to_text(SyncPhase::Syncing);
        record.message = fmt::format("Baixando espelho inicial ({})…", request.account_label);
        record.percent = 2.0;
        record.queue = lists.queue;
        record.recent = lists.recent;
        store_progress(request.progress, request.account_id, std::move(record));
    }
    log::info(kTarget, "espelho inicial via rclone copy",
        { { "account_id", request.account_id }, { "source", source }, { "dest", destination },
            { "parallel", parallel }, { "provider", request.provider.log_text() } });

    // The remote is listed while rclone copies: the listing reads only the remote, and a file that
    // changes meanwhile simply differs from its local copy below and gets no row.
    std::optional<Result<RemoteFiles>> remote;
    // The rows below record both sides as seen no later than this.
    const std::int64_t listed_from = now_ns();
    CopyFigures figures;
    auto lister = kestrun_core::start_thread("quillmere-list", [&] {
        remote = list_remote(request);
        if (*remote)
            set_listed_totals(figures, **remote);
    });
    if (!lister) {
        const Error error(fmt::format("Falha no download inicial: {}", lister.error().message()));
        store_failure(request, error);
        return std::unexpected(error);
    }

    // What was there before the copy, which never replaces a file.
    LocalMap existing;
    walk_local_rec(
        request.mirror_root, request.mirror_root, request.sync_all, request.sync_folders, existing);

    StepText step;
    Result<void> copied;
    // Begins when the copy ends: what the disk still has to write is written while the files are checked
    // and placed.
    std::optional<EarlySync> early_sync;
    Result<Staging> staging = open_staging(request.mirror_root);
    if (!staging) {
        copied = std::unexpected(staging.error());
    } else {
        Ticker ticker(request, queue, step, figures);
        // The placed files must be on the disk before their rows: their writes start as each arrives.
        EarlyWriteback writeback(staging->path);
        if (request.sync_all && request.provider == kestrun_core::Provider::GoogleDrive) {
            if (auto whole = request.rclone.copy(source, rclone_folder_text(staging->path),
                    copy_options(request,
                        compared_with(copy_extra_args(false), request.mirror_root, !existing.empty()),
                        figures));
                !whole)
                copied = std::unexpected(Error(whole.error()));
        } else {
            copied = initial_copy_by_folder(request, step, figures, *staging, !existing.empty());
        }
        writeback.stop();
        ticker.stop();
        if (copied)
            early_sync.emplace(staging->folder.get());
    }
    lister->join();
    // What a failed copy left in staging is never placed; the next run starts staging afresh.
    if (!copied) {
        store_failure(request, copied.error());
        return copied;
    }
    // The lister always leaves its outcome before it ends.
    Result<RemoteFiles> listed = std::unexpected(Error("a listagem da nuvem não terminou"));
    if (remote)
        listed = std::move(*remote);
    // Without the listing nothing can be told alike; ending as done would leave an empty index behind.
    if (!listed) {
        const Error& error = listed.error();
        log::warn(
            kTarget, "listagem pós-copy falhou — não indexamos arquivos só locais", { { "error", error } });
        remove_below(staging->folder.get());
        store_failure(request, error);
        return std::unexpected(error.context("Falha no download inicial: a listagem da nuvem falhou"));
    }
    const RemoteFiles& remote_files = *listed;

    // Each staged file goes under its real name only whole (its listed size; rclone has checked the
    // hash where the provider gives one) and only through real folders of the root.
    Placement placement;
    placement.encoding = kestrun_rclone::remote_name_encoding(request.rclone, request.remote)
                             .value_or(kestrun_rclone::drive_name_encoding());
    StagedTree staged = look_through_staging(staging->folder.get(), remote_files, placement.encoding);
    placement.names_ignore_case = request.provider == kestrun_core::Provider::OneDrive;
    place_folder(request.mirror_root, remote_files, staged.whole, staging->folder.get(), {}, placement);
    remove_below(staging->folder.get());
    // Every placed file on the disk before a row records it. What the root holds now is what was placed,
    // each file as it showed in staging (a rename keeps its size and time), so nothing needs to be read
    // again while the sync waits on the disk.
    Result<void> synced;
    const auto sync = [&] { synced = placement.durable.make_durable(request.mirror_root); };
    auto syncer = kestrun_core::start_thread("quillmere-sync", sync);
    const LocalMap placed = placed_files(std::move(staged.files), placement);
    // What is missing and what the rows say are worked out while the sync runs; nothing is written yet.
    const Missing missing = missing_files(request, remote_files, placed, existing, placement);
    AgreedRows agreed = agreed_rows(request, remote_files, placed, existing, listed_from);
    add_spelled_otherwise(request, remote_files, placement, listed_from, agreed);
    if (syncer)
        syncer->join();
    else
        sync();
    if (!synced) {
        store_failure(request, synced.error());
        return synced;
    }
    // A file that did not arrive whole keeps the first download from counting as done: the next run
    // fetches what is missing, and nothing half-written was ever under its name.
    // What did arrive whole is indexed below, so that the next cycle fetches only the rest file by file.
    std::optional<Error> incomplete;
    for (const std::string& relative : missing.too_long)
        refuse(placement, relative, "caminho longo demais para o download inicial; o próximo ciclo o baixa");
    if (!missing.files.empty()) {
        incomplete = incomplete_error(request.mirror_root, missing.files, missing.bytes);
        log::warn(kTarget, "download inicial incompleto — não marcado como feito",
            { { "account_id", request.account_id }, { "missing", missing.files.size() },
                { "discarded", placement.discarded }, { "error", *incomplete } });
    }

    auto locked = request.service.lock();
    const std::vector<kestrun_core::MirrorIndexEntry>& rows = agreed.rows;
    const std::uint64_t files = rows.size();
    const std::uint64_t bytes = agreed.bytes;
    KR_TRY(locked->state.upsert_mirror_index_all(rows));
    KR_TRY(locked->state.log_event(
        request.account_id, "mirror_cycle", fmt::format("initial_copy files={} bytes={}", files, bytes)));
    if (incomplete) {
        set_progress(locked->engine.progress, request.account_id, failure_record(request, *incomplete));
        return std::unexpected(*incomplete);
    }
    // A refused path is a transfer that failed, by name, as in any later cycle; the rest is done.
    if (placement.failed == 0) {
        locked->last_errors.erase(request.account_id);
    } else {
        const std::string failed = failed_transfers_text(placement.failed, placement.first_failure);
        KR_TRY(locked->state.log_event(request.account_id, "mirror_failed", failed));
        locked->last_errors.insert_or_assign(request.account_id, failed);
        if (request.outcome != nullptr)
            *request.outcome = CycleOutcome { placement.failed, placement.first_failure };
    }
    if (locked->config.account_by_id(request.account_id))
        // The next start repeats the copy, which finds everything in place.
        kestrun_core::discard(save_config_change(locked->config, locked->paths,
                                  [&](kestrun_core::AppConfig& current) {
                                      if (auto* saved = current.account_by_id(request.account_id))
                                          saved->initial_mirror_done = true;
                                  }),
            kTarget, "falha ao gravar a cópia inicial como feita");

    queue->set_state(kWholeAccountItem, kestrun_core::QueueState::Done);
    const auto lists = queue->snapshot();
    kestrun_core::SyncProgress record;
    record.account_id = request.account_id;
    record.account_label = request.account_label;
    record.phase = to_text(SyncPhase::Done);
    record.message = fmt::format("Espelho inicial: {} arquivo(s) atualizado(s)", files);
    record.files_done = files;
    record.files_total = files;
    record.bytes_done = bytes;
    record.bytes_total = bytes;
    record.percent = 100.0;
    record.queue = lists.queue;
    record.recent = lists.recent;
    record.last_sync_at = kestrun_core::now_time_text();
    set_progress(locked->engine.progress, request.account_id, std::move(record));
    log::info(kTarget, "espelho inicial concluído",
        { { "account_id", request.account_id }, { "files", files }, { "bytes", bytes } });
    return {};
}

} // namespace kestrun_cloud_syncd::mirror
