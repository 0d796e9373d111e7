// Names a cloud that ignores letter case (OneDrive) takes for one and the same: what the engine writes on
// the PC for such a cloud goes under the name the PC already uses, never beside it as a twin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrun/core/result.hpp"

namespace kestrun_cloud_syncd::mirror {

// The names of one open folder by their lower case, read once: for many lookups in one folder.
class CaseIndex {
public:
    explicit CaseIndex(int folder);
    // The names that differ from `name` in letter case only.
    [[nodiscard]] std::vector<std::string> variants(std::string_view name) const;

private:
    std::unordered_map<std::string, std::vector<std::string>> by_lower_case_;
};

// The entries of the open folder whose names differ from `name` in letter case only.
[[nodiscard]] std::vector<std::string> case_variants(int folder, std::string_view name);

// The relative path as the PC spells it: each component missing under its own name but present under
// exactly one other case is taken in that case; from the first component present in neither way on, the
// path is kept as given. Fails, naming them, when a component has several such variants: writing the
// name as given would add one more.
[[nodiscard]] kestrun_core::Result<std::string> local_spelling(
    const std::filesystem::path& root, std::string_view relative_path);

// The same for the folders of the path only; its last component is kept as given.
[[nodiscard]] kestrun_core::Result<std::string> local_folder_spelling(
    const std::filesystem::path& root, std::string_view relative_path);

} // namespace kestrun_cloud_syncd::mirror
