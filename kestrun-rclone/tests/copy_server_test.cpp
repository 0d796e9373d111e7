/*
 * Runs copies through a started CopyServer between the sandbox's local folder and the folder
 * behind the test remote, then checks both the reported outcome and the files on disk. One test
 * sends the same table of copies twice, with and without a size, and compares the failures
 * collected from the two passes. The other reads the child's recorded command line to find its
 * address and password file, tries clients against it, and follows the file until the server is
 * destroyed.
 */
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
    // The result holds either an error or an owning pointer, hence the ASSERT before the first use
    // and the double step in (*server)->.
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
    // The "replaced" and "kept" rows differ in ignore_existing alone: false leaves "sent from
    // here" in kept.txt, true leaves the old text, and both still count as Copied.
    static constexpr std::array kRows {
        Row { "a new file", "up.txt", "new.txt", false, true, "sent from here" },
        Row { "a file already there, replaced", "up.txt", "kept.txt", false, true, "sent from here" },
        Row { "a file already there, kept", "up.txt", "kept.txt", true, true, "already in the cloud" },
        Row { "a missing source", "missing.txt", "missing.txt", false, false, "" },
    };
    std::vector<std::string> failures;
    // 14 is the byte length of "sent from here", the text in up.txt; the empty optional makes the
    // second, polled pass.
    for (const std::optional<std::uint64_t> size :
        { std::optional<std::uint64_t>(14), std::optional<std::uint64_t>() }) {
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(row.name) + (size ? ", waited" : ", polled"));
            // Both destinations are put back before a row runs, because the replacing row
            // overwrites kept.txt and the keeping row would then find "sent from here" in it. The
            // error_code form of remove reports trouble without throwing.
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
    // Two passes with one failing row give two texts, the waited one first and the polled one
    // second. The ASSERT guards the indexing below.
    ASSERT_EQ(failures.size(), 2U);
    EXPECT_EQ(failures[0], failures[1]);
    EXPECT_NE(failures[0].find("not found"), std::string::npos) << failures[0];
}

// The child accepts its own credentials alone, and its password file is private while it runs and gone
// once it has ended.
TEST_F(CopyServerTest, OnlyItsOwnCredentialsAreAcceptedAndThePasswordFileGoesWithIt)
{
    // Started through the wrapper, unlike the test above, because the address and the file's path
    // are read from the calls it records.
    auto server = CopyServer::start(RcloneBinary { wrapper(), "test" }, std::nullopt, 2, kRemote);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    std::string address;
    fs::path password_file;
    // Takes the argument after a flag as its value; the bound i + 1 keeps the look-ahead inside
    // the call, also when the call is empty.
    for (const auto& call : recorded_calls()) {
        for (std::size_t i = 0; i + 1 < call.size(); ++i) {
            if (call[i] == "--rc-addr")
                address = call[i + 1];
            if (call[i] == "--rc-htpasswd")
                password_file = call[i + 1];
        }
    }
    ASSERT_FALSE(address.empty());
    ASSERT_FALSE(password_file.empty());
    EXPECT_EQ(fs::status(password_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(password_file.parent_path()).permissions(), fs::perms::owner_all);
    const std::string line = kestrun_test::read_file(password_file);
    const auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    // A hash, not the password.
    EXPECT_EQ(line.substr(colon + 1, 5), "{SHA}") << line;
    const std::string user = line.substr(0, colon);

    // Two clients must be turned away: one without credentials, one with the right user and a
    // wrong password. The copy below succeeds on the same server, which shows that these refusals
    // do not come from a dead child.
    EXPECT_FALSE(kestrun_rclone::RcClient(address).is_alive());
    EXPECT_FALSE(
        kestrun_rclone::RcClient(address, kestrun_rclone::RcCredentials { user, "wrong" }).is_alive());
    write_file(local() / "up.txt", "sent from here");
    const auto copied = (*server)->copy_file({ local().native(), "up.txt" },
        { kestrun_rclone::remote_spec(kRemote, ""), "up.txt" }, std::chrono::seconds(60), false, 14);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    EXPECT_EQ(kestrun_test::read_file(cloud() / "up.txt"), "sent from here");

    // Resetting the held pointer destroys the server, so the checks below see what its end leaves
    // behind. password_file was copied out earlier and stays usable.
    server->reset();
    EXPECT_FALSE(fs::exists(password_file));
    EXPECT_FALSE(fs::exists(password_file.parent_path()));
}
