#pragma once

#include <string_view>
#include <vector>

#include "kestrun/core/result.hpp"
#include "kestrun/core/status.hpp"

// Reading back the JSON arrays of records that the service sends. Lenient about keys (unknown keys
// are skipped, optional keys take the record's defaults) and strict about types (a present null or a
// wrong JSON type fails, except for the optional texts). One bad record fails the whole text, and the
// error names what was wrong with its line and column, as in "missing field `id` at line 1 column 9".
namespace kestrun_core {

[[nodiscard]] Result<std::vector<AccountStatus>> read_account_statuses(std::string_view json);
[[nodiscard]] Result<std::vector<SyncProgress>> read_sync_progress(std::string_view json);
[[nodiscard]] Result<std::vector<ConflictDto>> read_conflicts(std::string_view json);
[[nodiscard]] Result<std::vector<RootFolderDto>> read_root_folders(std::string_view json);

} // namespace kestrun_core
