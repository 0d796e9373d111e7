#pragma once

#include <array>
#include <filesystem>
#include <string>

namespace kestrun_test {

// Things that are not a regular file, placed where a program expects one: what a save must refuse
// without touching.
struct SpecialFile {
    const char* name;
    void (*make)(const std::filesystem::path& path);
};

// A link to /dev/null (a device every user shares), a FIFO, a bound Unix socket and a folder.
[[nodiscard]] const std::array<SpecialFile, 4>& special_files();

// What a path leads to, links followed: its type, mode, inode and device number; a change of any of
// them shows that something was written over, replaced or made private.
[[nodiscard]] std::string identity_of(const std::filesystem::path& path);

} // namespace kestrun_test
