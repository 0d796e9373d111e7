#include "kestrun/core/onedrive.hpp"

#include <glib.h>

#include "kestrun/core/pin.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core {

namespace {

    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    // Lower-cases each code point on its own with the Unicode tables, never the process locale: the
    // desktop program sets LC_* at start, and a Turkish locale must not turn "I" into a dotless "ı".

    std::string fold(std::string_view name)
    {
        std::string_view trimmed = trim_white_space(name);
        while (trimmed.starts_with(kByteOrderMark))
            trimmed.remove_prefix(kByteOrderMark.size());
        while (trimmed.ends_with(kByteOrderMark))
            trimmed.remove_suffix(kByteOrderMark.size());
        return lower_case(trimmed);
    }

    const std::array<std::string, kVaultNames.size()>& folded_vault_names()
    {
        static const std::array<std::string, kVaultNames.size()> names = [] {
            std::array<std::string, kVaultNames.size()> folded;
            for (std::size_t i = 0; i < kVaultNames.size(); ++i)
                folded[i] = fold(kVaultNames[i]);
            return folded;
        }();
        return names;
    }

} // namespace

bool is_vault_dir_name(std::string_view name)
{
    const std::string folded = fold(name);
    for (const std::string& vault : folded_vault_names()) {
        if (folded == vault)
            return true;
    }
    return false;
}

bool is_vault_path(std::string_view path)
{
    const std::string normal = normalize_remote_path(path);
    if (normal.empty())
        return false;
    const std::string folded = fold(normal);
    for (const std::string& vault : folded_vault_names()) {
        if (folded == vault
            || (folded.starts_with(vault) && folded.size() > vault.size() && folded[vault.size()] == '/'))
            return true;
    }
    return false;
}

std::vector<std::string> rclone_vault_folder_exclude_args()
{
    std::string names = "{";
    for (const std::string_view name : kVaultNames) {
        if (names.size() > 1)
            names += ',';
        names += name;
    }
    names += '}';
    return { "--exclude", "/" + names + "/**", "--exclude", "/" + names };
}

std::vector<std::string> rclone_vault_exclude_args()
{
    std::vector<std::string> args = rclone_vault_folder_exclude_args();
    args.emplace_back("--exclude");
    args.emplace_back(".Trash-*/**");
    return args;
}

namespace {

    // ".trash-" at the start of a name, as a case-blind regular expression of rclone's matches it.
    bool starts_as_trash(std::string_view name)
    {
        if (!name.starts_with('.'))
            return false;
        std::size_t at = 1;
        for (const char letter : std::string_view("trash")) {
            if (at < name.size() && (name[at] == letter || name[at] == letter - ('a' - 'A'))) {
                ++at;
            } else if (letter == 's' && name.substr(at, 2) == "\xC5\xBF") {
                at += 2; // U+017F LATIN SMALL LETTER LONG S, whose simple case folding is "s"
            } else {
                return false;
            }
        }
        return at < name.size() && name[at] == '-';
    }

} // namespace

bool in_trash_folder(std::string_view path, bool is_dir)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            return is_dir && starts_as_trash(path.substr(start));
        // Only a name that begins with a dot needs the closer look.
        if (start < path.size() && path[start] == '.' && starts_as_trash(path.substr(start, slash - start)))
            return true;
        start = slash + 1;
    }
}

std::vector<std::string> rclone_onedrive_throttle_args()
{
    return { "--tpslimit", "8", "--tpslimit-burst", "4" };
}

} // namespace kestrun_core
