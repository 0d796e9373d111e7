/*
 * Calls the service's folder methods over D-Bus and checks both the replies and what the calls
 * leave behind: the stored choice, the cycles named in the service's output and the rows of
 * mirror_index. Each test writes its config before it starts the service, so the accounts are
 * known from the first call. The last test also opens the service's database from outside, to seed
 * rows and then to hold up their removal.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.hpp"
#include "kestrun/core/state.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::bus_flag;
using kestrun_test::bus_text;

// Adds the one account here that is both mirrored and enabled; the tests set it against
// google(false), the disabled one.
class FolderMethodsTest : public BusTest {
protected:
    [[nodiscard]] AccountRow mirrored_onedrive() const
    {
        return { kOneDriveId, "one_drive", "kestrun-onedrive", "OneDrive", home() / "OneDrive", "mirrored",
            true };
    }
};

TEST_F(FolderMethodsTest, ListRootFoldersGivesTheTopFoldersByName)
{
    // The names are picked for their order: "Doc" is a prefix of "Docs", and "documentos" comes
    // before "Fotos" only when case is ignored, since by bytes capitals go first.
    for (const char* folder : { "Fotos", "documentos", "Docs", "Doc" })
        write_file(cloud() / folder / "x.txt", "x");
    // A file at the top must not be listed as a folder.
    write_file(cloud() / "leia-me.txt", "top-level file");
    write_config({ google(false) });
    start_ready_service();

    EXPECT_EQ(call_ok("ListRootFolders", { bus_text(kGoogleId) }),
        R"([{"name":"Doc","path":"Doc"},{"name":"Docs","path":"Docs"},{"name":"documentos","path":"documentos"},)"
        R"({"name":"Fotos","path":"Fotos"}])");
    const auto unknown = call("ListRootFolders", { bus_text("nope") });
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.Failed") << unknown.raw;
    EXPECT_EQ(unknown.error_message, "conta não encontrada");
}

TEST_F(FolderMethodsTest, SetSyncFoldersStoresTheChoiceAndCyclesOnlyAnEnabledMirroredAccount)
{
    // The config row names this remote, so it must exist for the account's cycle to run.
    add_alias_remote("kestrun-onedrive", cloud());
    write_config({ google(false), mirrored_onedrive() });
    auto& service = start_ready_service();

    struct Row {
        const char* name;
        const char* account;
        bool sync_all;
        const char* folders_json;
        const char* stored;
    };
    // The rows run in order on stored state: " Fotos " is trimmed and stays ahead of "Docs", then
    // the empty list replaces both instead of adding to them.
    static constexpr std::array<Row, 3> rows { {
        { "entries normalised", kGoogleId, false, R"([" Fotos ", "Docs"])",
            R"({"folders":["Fotos","Docs"],"sync_all":false})" },
        { "no folder", kGoogleId, false, "[]", R"({"folders":[],"sync_all":false})" },
        { "everything", kOneDriveId, true, "[]", R"({"folders":[],"sync_all":true})" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call_ok("SetSyncFolders",
                      { bus_text(row.account), bus_flag(row.sync_all), bus_text(row.folders_json) }),
            "");
        EXPECT_EQ(call_ok("GetSyncFolders", { bus_text(row.account) }), row.stored);
    }
    // The enabled mirrored account got its cycle (the initial download of its empty folder); the
    // disabled one none.
    const std::string onedrive_cycle = fmt::format(
        "INFO kestrun_cloud_syncd::mirror: espelho inicial concluído account_id=\"{}\"", kOneDriveId);
    EXPECT_TRUE(kestrun_test::wait_for([&] { return contains(service.out(), onedrive_cycle); }, 20s))
        << service.out();
    // Looked for only after the OneDrive cycle has finished. The Google calls came first, so a
    // cycle wrongly started by them has had time to show.
    EXPECT_FALSE(
        contains(service.out(), fmt::format("espelho inicial via rclone copy account_id=\"{}\"", kGoogleId)));

    for (const char* method : { "GetSyncFolders", "SetSyncFolders" }) {
        SCOPED_TRACE(method);
        const auto reply = std::string(method) == "GetSyncFolders"
            ? call(method, { bus_text("nope") })
            : call(method, { bus_text("nope"), bus_flag(true), bus_text("[]") });
        EXPECT_EQ(reply.error_message, "conta não encontrada") << reply.raw;
    }
}

} // namespace

namespace {

// The rows outside a narrowed selection leave without the service mutex: while another connection holds
// the database's write lock, the change waits to remove them and the service still answers; once the
// lock goes, the change completes with exactly those rows gone.
TEST_F(FolderMethodsTest, WhileANarrowedSelectionsRowsWaitToLeaveTheServiceAnswers)
{
    write_config({ google(false) });
    start_ready_service();
    {
        // Seeded through a connection of its own, in a block that ends before the lock is taken.
        // One row lies inside the coming selection, one outside it, and one is a top-level file.
        auto state = kestrun_core::AppState::open_path(state_file());
        ASSERT_TRUE(state.has_value());
        const std::vector<kestrun_core::MirrorIndexEntry> rows { { kGoogleId, "Docs/a.txt", 1, 1 },
            { kGoogleId, "Fotos/b.txt", 1, 1 }, { kGoogleId, "leia-me.txt", 1, 1 } };
        ASSERT_TRUE(state->upsert_mirror_index_all(rows).has_value());
    }
    SQLite::Database holder(state_file().string(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // hold nothing up.
    holder.exec("BEGIN IMMEDIATE");

    // Atomic because this thread reads it while the other may set it; the reply itself is read
    // only after join().
    std::atomic<bool> finished { false };
    kestrun_test::BusReply narrowed;
    std::thread narrowing([&] {
        narrowed = call("SetSyncFolders", { bus_text(kGoogleId), bus_flag(false), bus_text(R"(["Docs"])") });
        finished = true;
    });
    // Within the service's wait for the lock (5 s), which a change holding the mutex would spend whole.
    const bool stored = kestrun_test::wait_for(
        [&] {
            // The new choice can be read before SetSyncFolders has replied, so it is stored before
            // the rows are removed.
            return call("GetSyncFolders", { bus_text(kGoogleId) }).text
                == R"({"folders":["Docs"],"sync_all":false})";
        },
        4s);
    const auto status = call("GetStatus");
    // Read before the COMMIT: after it the change could finish at any moment, and the flag would
    // prove nothing.
    const bool answered_meanwhile = !finished.load();
    holder.exec("COMMIT");
    narrowing.join();

    // Checked only now, since a fatal assertion before join() would leave the test with the thread
    // still joinable, which ends the process.
    EXPECT_TRUE(stored);
    EXPECT_TRUE(status.ok) << status.raw;
    EXPECT_TRUE(answered_meanwhile);
    EXPECT_TRUE(narrowed.ok) << narrowed.raw;
    // The inner query sorts and the outer one joins the paths, so one string shows that only
    // Fotos/b.txt went and that the top-level file stayed.
    EXPECT_EQ(sql(fmt::format("SELECT group_concat(relative_path, ',') FROM (SELECT relative_path FROM "
                              "mirror_index WHERE account_id = '{}' ORDER BY relative_path)",
                  kGoogleId)),
        "Docs/a.txt,leia-me.txt");
}

} // namespace
