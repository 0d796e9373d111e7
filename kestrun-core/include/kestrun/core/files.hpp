#pragma once

#include <filesystem>
#include <string_view>

#include "kestrun/core/error.hpp"

// Writing files whole.
namespace kestrun_core {

// Writes every byte, repeating interrupted and short writes.
[[nodiscard]] CoreResult<void> write_all(int fd, std::string_view bytes);

// Replaces the file with the bytes so that a reader sees the old file or the new one, never a part: a
// fresh private temporary file (0600, created exclusively) in the same folder, flushed to disk, renamed
// over the target, then the folder flushed. The target ends up private to the user; on failure the
// temporary file is gone and the target untouched. A target that is a symbolic link (into a dotfiles
// folder, say) keeps its link: the file it leads to is replaced, in that file's own folder.
[[nodiscard]] CoreResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

} // namespace kestrun_core
