/*
 * Turns remote paths into local ones below a base folder, and measures and prints sizes on disk.
 * The safe check, confined_join and pin_local_path normalize the text first and then walk its "/"
 * segments; a confined join refuses the whole path over one bad segment, while pin_local_path
 * leaves such segments out. The exact pair skips normalizing, so blanks, backslashes and colons in
 * names survive. Folder sizes are added with a saturating sum, and byte counts from 1024 up become
 * text through one fixed-decimals formatter.
 */
#include "kestrun/core/pin.hpp"

#include <array>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

#include "kestrun/core/raii.hpp"
#include "kestrun/core/text.hpp"

namespace kestrun_core {

namespace {

    // Calls visit for each "/"-separated segment, empty ones included.
    template <class Visit> void for_each_segment(std::string_view path, Visit&& visit)
    {
        // An empty path gives one empty segment and "a//b" gives "a", "" and "b", which is how
        // callers notice doubled slashes. The views point into path, so its storage must outlive
        // the walk.
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) {
                visit(path.substr(start));
                return;
            }
            visit(path.substr(start, slash - start));
            start = slash + 1;
        }
    }

    bool is_refused_segment(std::string_view segment)
    {
        // Joining ".." would climb a level, and a NUL would cut the name short in a system call
        // that takes a C string.
        return segment.empty() || segment == "." || segment == ".."
            || segment.find(':') != std::string_view::npos || segment.find('\0') != std::string_view::npos;
    }

    bool equals_ascii_ignoring_case(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Only A to Z are folded, so the locale plays no part and the bytes of accented
            // letters must match exactly.
            auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }

    using DirHandle = CHandle<DIR, closedir>;

    // Opens a folder below an open folder without following a link in its place.
    DirHandle open_child_dir(int parent_fd, const char* name)
    {
        // O_NOFOLLOW makes the open fail if the entry became a link after it was looked up, and
        // O_DIRECTORY if it is no longer a folder.
        const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        // On success the stream owns fd and closedir closes it; on failure fd is still ours to
        // close.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr)
            ::close(fd);
        return DirHandle(dir);
    }

    std::string format_fixed(double value, int decimals, std::string_view unit)
    {
        // to_chars rounds the exact binary value, ties to even, and never looks at the locale.
        std::array<char, 64> buffer {};
        // The buffer is ample: the largest value format_bytes can pass, 2^64 bytes in GB with two
        // decimals, takes 14 characters.
        const auto result = std::to_chars(
            buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
        std::string text(buffer.data(), result.ptr);
        text += ' ';
        text += unit;
        return text;
    }

} // namespace

std::string normalize_remote_path(std::string_view path)
{
    std::string_view trimmed = trim_white_space(path);
    while (!trimmed.empty() && trimmed.front() == '/')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    // Slashes are trimmed before backslashes are turned, so "\a" becomes "/a" and keeps an empty
    // first segment, which is_safe_relative_path refuses.
    std::string normal(trimmed);
    for (char& c : normal) {
        if (c == '\\')
            c = '/';
    }
    return normal;
}

bool is_plain_remote_path(std::string_view path)
{
    // Only the first and last bytes must be visible ASCII, so "a b" passes while " a", "a/" and a
    // name ending in an accented UTF-8 letter do not.
    const auto visible = [](char c) { return c > ' ' && c < 0x7f && c != '/'; };
    return !path.empty() && visible(path.front()) && visible(path.back())
        && path.find('\\') == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view path)
{
    const std::string normal = normalize_remote_path(path);
    if (normal.empty())
        return false;
    // The walk cannot be stopped early, so the flag only ever goes from true to false.
    bool safe = true;
    for_each_segment(normal, [&](std::string_view segment) {
        if (is_refused_segment(segment))
            safe = false;
    });
    return safe;
}

CoreResult<std::filesystem::path> confined_join(
    const std::filesystem::path& base, std::string_view remote_path)
{
    if (!is_safe_relative_path(remote_path))
        return std::unexpected(
            CoreError::message("caminho remoto recusado (travessia): " + std::string(remote_path)));
    // Every segment is a plain name, so the join cannot climb out of the base nor restart at the root.
    std::filesystem::path joined = base;
    // The temporary normalized string lives until the end of this statement, which keeps the
    // segments valid for the whole walk.
    for_each_segment(
        normalize_remote_path(remote_path), [&](std::string_view segment) { joined /= segment; });
    return joined;
}

bool is_exact_relative_path(std::string_view path)
{
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return false;
    bool exact = true;
    for_each_segment(path, [&](std::string_view segment) {
        // Backslashes and colons are ordinary name characters here: "a\b:c" is one valid segment.
        if (segment.empty() || segment == "." || segment == "..")
            exact = false;
    });
    return exact;
}

CoreResult<std::filesystem::path> confined_join_exact(
    const std::filesystem::path& base, std::string_view relative_path)
{
    if (!is_exact_relative_path(relative_path))
        return std::unexpected(
            CoreError::message("caminho remoto recusado (travessia): " + std::string(relative_path)));
    std::filesystem::path joined = base;
    for_each_segment(relative_path, [&](std::string_view segment) { joined /= segment; });
    return joined;
}

std::filesystem::path pin_local_path(const std::filesystem::path& base, std::string_view remote_path)
{
    // There is no refusal: "a/../b" gives base/a/b, and an empty path gives the base itself.
    std::filesystem::path joined = base;
    for_each_segment(normalize_remote_path(remote_path), [&](std::string_view segment) {
        if (!is_refused_segment(segment))
            joined /= segment;
    });
    return joined;
}

bool is_mirror_noise_path(std::string_view path)
{
    const std::string normal = normalize_remote_path(path);
    // Only the last segment counts, so "Thumbs.db/notes" is not noise.
    const std::size_t slash = normal.rfind('/');
    const std::string_view name
        = slash == std::string::npos ? std::string_view(normal) : std::string_view(normal).substr(slash + 1);
    return name == ".DS_Store" || name == ".Trash-1000" || name == ".directory"
        || equals_ascii_ignoring_case(name, "Thumbs.db") || equals_ascii_ignoring_case(name, "desktop.ini");
}

std::vector<std::string> rclone_mirror_noise_exclude_args()
{
    // Each pattern follows its own flag, so the list can be appended to an argument vector as it
    // is.
    return { "--exclude", "**/.directory", "--exclude", "**/.DS_Store", "--exclude", "**/Thumbs.db",
        "--exclude", "**/desktop.ini" };
}

std::uint64_t dir_size_bytes(const std::filesystem::path& folder)
{
    // The folder itself may be reached through a link; nothing below it is. One open handle per level
    // instead of recursion, so a deep tree cannot exhaust the stack; a level that cannot be opened
    // counts 0.
    const int top_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top_fd < 0)
        return 0;
    DIR* top = ::fdopendir(top_fd);
    if (top == nullptr) {
        ::close(top_fd);
        return 0;
    }
    std::vector<DirHandle> stack;
    stack.emplace_back(top);
    std::uint64_t total = 0;
    while (!stack.empty()) {
        // Only the deepest level is read. Each open DIR keeps its position, so the parent resumes
        // where it stopped once the child is popped.
        DIR* dir = stack.back().get();
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            stack.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        // Entering these would walk the same folder again or leave it for its parent.
        if (name == "." || name == "..")
            continue;
        struct stat info { };
        // Looking the entry up through the open folder needs no full path. A link is reported as a
        // link, neither file nor folder, and adds nothing.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
        } else if (S_ISDIR(info.st_mode)) {
            DirHandle child = open_child_dir(::dirfd(dir), entry->d_name);
            if (child)
                stack.push_back(std::move(child));
        }
    }
    return total;
}

std::string format_bytes(std::uint64_t bytes)
{
    constexpr std::uint64_t kKib = 1024;
    constexpr std::uint64_t kMib = kKib * 1024;
    constexpr std::uint64_t kGib = kMib * 1024;
    if (bytes < kKib)
        return std::to_string(bytes) + " B";
    const auto value = static_cast<double>(bytes);
    // Values are rounded after the unit is chosen: 1536 bytes are 1.5 and print as "2 KB", and
    // 1048575 bytes still print as "1024 KB".
    if (bytes < kMib)
        return format_fixed(value / static_cast<double>(kKib), 0, "KB");
    if (bytes < kGib)
        return format_fixed(value / static_cast<double>(kMib), 1, "MB");
    return format_fixed(value / static_cast<double>(kGib), 2, "GB");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Unsigned addition wraps, and a wrapped sum is smaller than either operand: the maximum plus
    // 1 gives 0, so the maximum is returned.
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

} // namespace kestrun_core
