/*
 * Finds how a relative path is already spelled on the PC when letter case is ignored. A folder's
 * entries are grouped under their lower-case form, and a lookup returns those in the same group
 * that are spelled differently. The path walk goes down from the root one component at a time,
 * holding the current folder open, and lists a folder only when the exact name is missing there.
 */
#include "mirror/case_names.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"
#include "mirror/local_path.hpp"

namespace kestrun_cloud_syncd::mirror {

namespace fs = std::filesystem;
using kestrun_core::Error;
using kestrun_core::Result;
using kestrun_core::UniqueFd;

CaseIndex::CaseIndex(int folder)
{
    // Opening "." gives the listing a descriptor of its own, which closedir closes, so the
    // caller's folder stays open and its read position is not moved.
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const kestrun_core::CHandle<DIR, ::closedir> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        // A folder that cannot be listed leaves the index empty, so lookups then find no variants.
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            by_lower_case_[kestrun_core::lower_case(name)].emplace_back(name);
    }
}

std::vector<std::string> CaseIndex::variants(std::string_view name) const
{
    std::vector<std::string> found;
    const auto same = by_lower_case_.find(kestrun_core::lower_case(name));
    if (same == by_lower_case_.end())
        return found;
    for (const std::string& other : same->second)
        if (other != name)
            found.push_back(other);
    return found;
}

std::vector<std::string> case_variants(int folder, std::string_view name)
{
    return CaseIndex(folder).variants(name);
}

Result<std::string> local_spelling(const fs::path& root, std::string_view relative_path)
{
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string spelled;
    std::size_t start = 0;
    // With "Docs/a.txt" and only "docs" on the PC, the first turn takes "docs" and the second
    // looks for "a.txt" inside it.
    while (start <= relative_path.size()) {
        const std::size_t slash = std::min(relative_path.find('/', start), relative_path.size());
        std::string component(relative_path.substr(start, slash - start));
        const bool last = slash == relative_path.size();
        struct stat info { };
        const bool present
            = folder.valid() && ::fstatat(folder.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        // An exact match wins even when twins in another case exist beside it.
        if (folder.valid() && !present) {
            auto variants = case_variants(folder.get(), component);
            if (variants.size() > 1) {
                std::string names;
                for (const std::string& variant : variants)
                    names
                        += fmt::format("{}{}", names.empty() ? "" : ", ", kestrun_core::quote_text(variant));
                return std::unexpected(Error(fmt::format(
                    "{} tem no PC mais de uma versão que só difere em maiúsculas e minúsculas ({}), e o "
                    "OneDrive as trata como um só arquivo",
                    kestrun_core::quote_text(std::string(relative_path)), names)));
            }
            // With no variant the folder is dropped, which turns off the lookups for all later
            // components.
            if (variants.size() == 1)
                component = std::move(variants.front());
            else
                folder = UniqueFd();
        }
        spelled += component;
        if (last)
            break;
        spelled += '/';
        if (folder.valid())
            folder = UniqueFd(open_beneath(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY));
        start = slash + 1;
    }
    return spelled;
}

Result<std::string> local_folder_spelling(const fs::path& root, std::string_view relative_path)
{
    const std::size_t slash = relative_path.rfind('/');
    if (slash == std::string_view::npos)
        return std::string(relative_path);
    std::string spelled = KR_TRY(local_spelling(root, relative_path.substr(0, slash)));
    // The tail still starts with its slash: "Docs/A.txt" becomes "docs" plus "/A.txt".
    spelled += relative_path.substr(slash);
    return spelled;
}

} // namespace kestrun_cloud_syncd::mirror
