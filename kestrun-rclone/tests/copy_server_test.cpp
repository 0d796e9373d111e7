#include "kestrun/rclone/copy_server.hpp"

#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/rclone/lsjson.hpp"
#include "support/rclone_remote.hpp"

namespace fs = std::filesystem;
using kestrun_rclone::CopyOutcome;
using kestrun_rclone::CopyServer;
using kestrun_rclone::RcloneBinary;

namespace {

class CopyServerTest : public kestrun_test::RcloneRemoteTest { };

} // namespace

// Waited (a small file's size given) or asked about until it ends (no size): the same outcomes either
// way, and a failure carries rclone's own text.
TEST_F(CopyServerTest, WaitedAndPolledCopiesEndAlike)
{
    const RcloneBinary rclone { real_rclone(), "test" };
    auto server = CopyServer::start(rclone, std::nullopt, 2, kRemote);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    const std::string remote = kestrun_rclone::remote_spec(kRemote, "");
    write_file(local() / "up.txt", "sent from here");
    write_file(cloud() / "kept.txt", "already in the cloud");

    struct Row {
        const char* name;
        const char* source;
        const char* destination;
        bool ignore_existing;
        bool copied; // false: the copy fails
        const char* cloud_text; // what the destination then holds (empty: none)
    };
    static constexpr std::array kRows {
        Row { "a new file", "up.txt", "new.txt", false, true, "sent from here" },
        Row { "a file already there, replaced", "up.txt", "kept.txt", false, true, "sent from here" },
        Row { "a file already there, kept", "up.txt", "kept.txt", true, true, "already in the cloud" },
        Row { "a missing source", "missing.txt", "missing.txt", false, false, "" },
    };
    std::vector<std::string> failures;
    for (const std::optional<std::uint64_t> size :
        { std::optional<std::uint64_t>(14), std::optional<std::uint64_t>() }) {
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(row.name) + (size ? ", waited" : ", polled"));
            write_file(cloud() / "kept.txt", "already in the cloud");
            std::error_code error;
            fs::remove(cloud() / "new.txt", error);
            const auto outcome = (*server)->copy_file({ local().native(), row.source },
                { remote, row.destination }, std::chrono::seconds(60), row.ignore_existing, size);
            if (!row.copied) {
                ASSERT_FALSE(outcome.has_value());
                // rclone's reason, not a bare HTTP status.
                // rclone's reason, not the answer's HTTP status.
                EXPECT_EQ(outcome.error().display().find("Internal Server Error"), std::string::npos)
                    << outcome.error().display();
                failures.push_back(outcome.error().display());
                EXPECT_FALSE(fs::exists(cloud() / row.destination));
                continue;
            }
            ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
            EXPECT_EQ(*outcome, CopyOutcome::Copied);
            EXPECT_EQ(kestrun_test::read_file(cloud() / row.destination), row.cloud_text);
        }
    }
    ASSERT_EQ(failures.size(), 2U);
    EXPECT_EQ(failures[0], failures[1]);
    EXPECT_NE(failures[0].find("not found"), std::string::npos) << failures[0];
}
