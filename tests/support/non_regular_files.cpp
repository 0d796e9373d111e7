/*
 * Creates filesystem entries that are not regular files at a path the caller names, and describes
 * what a path leads to as text. special_files pairs each maker with a label for messages, and two
 * identity_of strings can be compared to see whether an entry changed.
 */
#include "support/non_regular_files.hpp"

#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrun_test {

namespace {

    void make_parent(const std::filesystem::path& path)
    {
        std::filesystem::create_directories(path.parent_path());
    }

    void make_null_link(const std::filesystem::path& path)
    {
        make_parent(path);
        std::filesystem::create_symlink("/dev/null", path);
    }

    void make_fifo(const std::filesystem::path& path)
    {
        make_parent(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
    }

    void make_socket(const std::filesystem::path& path)
    {
        make_parent(path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path and its terminating null must both fit in sun_path, which has 108 bytes on
        // Linux, so 107 is the longest length.
        ASSERT_LT(path.native().size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // close may change errno, so the error from bind is kept first. The socket's file stays on
        // disk after the descriptor is gone.
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(bound, 0) << std::strerror(error);
    }

    void make_folder(const std::filesystem::path& path)
    {
        std::filesystem::create_directories(path / "inner");
    }

} // namespace

const std::array<SpecialFile, 4>& special_files()
{
    static const std::array<SpecialFile, 4> files { {
        { "a link to /dev/null", make_null_link },
        { "a FIFO", make_fifo },
        { "a socket", make_socket },
        { "a folder", make_folder },
    } };
    return files;
}

std::string identity_of(const std::filesystem::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return "missing";
    // A FIFO with permissions 0644 starts "type 10000 mode 644". st_rdev is the number of the
    // device a node such as /dev/null stands for.
    return fmt::format("type {:o} mode {:o} inode {} device {}", info.st_mode & S_IFMT, info.st_mode & 07777,
        info.st_ino, info.st_rdev);
}

} // namespace kestrun_test
