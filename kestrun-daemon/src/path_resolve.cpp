/*
 * Resolves links and dots one component at a time, moving parts from a queue of those still to do
 * onto a path already resolved. Before each look at the disk the next path is compared with the
 * FUSE mount points, so the walk stops ahead of a mount.
 */
#include "path_resolve.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

#include "kestrun/core/proc.hpp"

namespace kestrun_cloud_syncd {

namespace fs = std::filesystem;

namespace {

    // As many links as the kernel follows in one path.
    constexpr int kMostLinks = 40;

    std::set<fs::path> fuse_mount_points()
    {
        std::set<fs::path> points;
        for (const auto& entry : kestrun_core::proc::mount_table())
            if (entry.fs_type == "fuse" || entry.fs_type.starts_with("fuse."))
                points.insert(entry.mount_point);
        return points;
    }

    // Collected in order first, then inserted as a block ahead of what is left; the root is
    // dropped.
    void push_front_parts(std::deque<fs::path>& parts, const fs::path& path)
    {
        std::deque<fs::path> ahead;
        for (const auto& part : path.relative_path())
            ahead.push_back(part);
        parts.insert(parts.begin(), ahead.begin(), ahead.end());
    }

    // Dots in the unresolved rest are folded by text alone, without a look at the disk.
    fs::path with_rest(fs::path done, const std::deque<fs::path>& rest)
    {
        for (const auto& part : rest)
            done /= part;
        return done.lexically_normal();
    }

} // namespace

fs::path resolve_links_outside_mounts(const fs::path& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error)
        return path;
    const auto mounts = fuse_mount_points();
    fs::path done = absolute.root_path();
    std::deque<fs::path> rest;
    push_front_parts(rest, absolute);
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // The path so far has its links resolved, so its textual parent is the real one.
            done = done.parent_path();
            continue;
        }
        const fs::path next = done / part;
        // Must come before symlink_status, which could hang on a dead mount.
        if (mounts.contains(next))
            return with_rest(next, rest);
        const auto status = fs::symlink_status(next, error);
        if (error || !fs::exists(status))
            return with_rest(next, rest);
        // Past the limit a link is kept as a plain name, which ends link loops.
        if (!fs::is_symlink(status) || ++links > kMostLinks) {
            done = next;
            continue;
        }
        const fs::path target = fs::read_symlink(next, error);
        if (error)
            return with_rest(next, rest);
        // A relative target continues from the link's folder: "/a/l" pointing to "../b" becomes
        // "/b".
        if (target.is_absolute())
            done = target.root_path();
        push_front_parts(rest, target);
    }
    return done;
}

} // namespace kestrun_cloud_syncd
