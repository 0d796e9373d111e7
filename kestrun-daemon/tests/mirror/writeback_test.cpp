#include "mirror/writeback.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun_cloud_syncd::mirror::EarlyWriteback;

class EarlyWritebackTest : public kestrun_test::SandboxTest { };

// Another process writes the files, as the copy does; what it closed before the stop is handled, in
// folders made before the watch and after it, deep ones too. A link or a pipe is never opened.
TEST_F(EarlyWritebackTest, FilesClosedByAnotherProcessHaveTheirWritesStarted)
{
    struct Row {
        const char* name;
        const char* writer; // run in the watched folder
        std::size_t at_least;
        std::size_t at_most;
    };
    const Row rows[] {
        { "files in new folders at every depth",
            "mkdir -p a/b/c && printf 1 > top && printf 2 > a/f && printf 3 > a/b/c/g && mkdir d && printf 4 "
            "> d/h",
            4, 8 },
        { "links and pipes only", "ln -s /etc/hostname link && mkfifo pipe && mkdir e && ln -s ../link e/l",
            0, 0 },
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = root() / ("watched" + std::to_string(round++));
        fs::create_directories(folder / "before");
        write_file(folder / "before" / "already.txt", row.at_least == 0 ? std::string() : "x");
        if (row.at_least == 0)
            fs::remove(folder / "before" / "already.txt");
        EarlyWriteback writeback(folder);
        const std::string command = "cd '" + folder.string() + "' && " + row.writer;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        writeback.stop();
        const std::size_t extra = row.at_least == 0 ? 0 : 1; // the file there before the watch
        EXPECT_GE(writeback.started(), row.at_least + extra);
        EXPECT_LE(writeback.started(), row.at_most + extra);
    }
}

} // namespace
