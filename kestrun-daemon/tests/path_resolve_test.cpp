/*
 * Builds a small tree of folders and links and checks that resolve_links_outside_mounts gives the
 * same path as weakly_canonical, both made lexically normal first.
 */
#include <array>
#include <filesystem>
#include <gtest/gtest.h>

#include "path_resolve.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_cloud_syncd::resolve_links_outside_mounts;

// Away from FUSE mounts the resolution is the standard one, links, dots and missing parts included.
class PathResolve : public kestrun_test::SandboxTest { };

TEST_F(PathResolve, ResolvesAsTheStandardLibraryDoes)
{
    fs::create_directories(root() / "real/sub");
    fs::create_directory_symlink(root() / "real", root() / "absolute-link");
    fs::create_directory_symlink("real/sub", root() / "relative-link");
    // Read from real/sub, the target climbs two levels to the sandbox and ends at real, making a
    // loop.
    fs::create_directory_symlink("../../real", root() / "real/sub/up-link");
    struct Row {
        const char* name;
        const char* path;
    };
    // Dots apply after the link is followed: relative-link/../sub goes to real/sub, then real,
    // then real/sub. Plain text removal would give sub directly under the sandbox.
    static constexpr std::array kRows {
        Row { "plain folder", "real/sub" },
        Row { "absolute link", "absolute-link/sub" },
        Row { "relative link", "relative-link" },
        Row { "link climbing out", "real/sub/up-link/sub" },
        Row { "dots after a link", "relative-link/../sub/./" },
        Row { "missing tail", "absolute-link/none/../more" },
        Row { "the sandbox itself", "." },
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const fs::path given = root() / row.path;
        EXPECT_EQ(resolve_links_outside_mounts(given).lexically_normal(),
            fs::weakly_canonical(given).lexically_normal());
    }
}

} // namespace
