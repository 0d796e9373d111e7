#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The OneDrive Personal Vault, which the system keeps out of listings and transfers, and the request
// throttling that OneDrive needs.
namespace kestrun_core {

// The vault folder's name in each language OneDrive shows it in, as rclone lists it.
inline constexpr std::array<std::string_view, 6> kVaultNames {
    "Cofre Pessoal",
    "Personal Vault",
    "Coffre-fort personnel",
    "Persönlicher Tresor",
    "Cassaforte personale",
    "Caja fuerte personal",
};

// Whether a single folder name is the vault, ignoring surrounding blanks, byte order marks and case.
[[nodiscard]] bool is_vault_dir_name(std::string_view name);

// False proves that the text is no vault name and holds none: every vault name holds a space, which
// neither trimming nor folding case makes. Loops over a listing ask it before the costly tests.
[[nodiscard]] inline bool may_hold_vault_name(std::string_view text)
{
    return text.find(' ') != std::string_view::npos;
}

// Whether a remote path is the vault at the account's root or lies inside it. A folder of that name
// deeper in the tree is not the vault.
[[nodiscard]] bool is_vault_path(std::string_view path);

// rclone filter arguments that keep the vault (at the root) and every trash folder out.
[[nodiscard]] std::vector<std::string> rclone_vault_exclude_args();

// The vault part of those alone. rclone matches every path it lists against every filter rule, so the
// vault's names share one rule for the folder and one for what is inside it.
[[nodiscard]] std::vector<std::string> rclone_vault_folder_exclude_args();

// Whether a path, relative to the folder rclone listed, is kept out by the trash rule of
// rclone_vault_exclude_args (".Trash-*/**" with --ignore-case): a folder in it, or the path itself when
// it is a folder, is named ".Trash-" and anything, in any case (Unicode's, so "ſ" is an "s").
[[nodiscard]] bool in_trash_folder(std::string_view path, bool is_dir);

// rclone arguments that keep OneDrive from refusing requests for going too fast.
[[nodiscard]] std::vector<std::string> rclone_onedrive_throttle_args();

} // namespace kestrun_core
