/*
 * Drives the pin methods and ResolvePath over the bus and compares replies, error texts and
 * database rows. Each test first writes its files and a configuration with one Google account,
 * then starts the service, then makes its calls. Replies carry JSON text, which is parsed or
 * compared whole, while sql() reads what was really stored.
 */
#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "bus_fixture.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::bus_flag;
using kestrun_test::bus_text;

class PinPathMethodsTest : public BusTest {
protected:
    [[nodiscard]] nlohmann::json pins(const std::string& account_id)
    {
        return nlohmann::json::parse(call_ok("ListPins", { bus_text(account_id) }));
    }
};

TEST_F(PinPathMethodsTest, PinsAreStoredNormalisedAndUnpinningKeepsTheFiles)
{
    // Five bytes, the size the pin must report below.
    write_file(home() / "GoogleDrive/Documentos/a.txt", "12345");
    write_config({ google(false) });
    start_ready_service();

    // Spaces and slashes around the path are dropped, so this call and the SyncPin after it name
    // the same pin, "Documentos", and the list holds one entry.
    EXPECT_EQ(call_ok("PinPath", { bus_text(kGoogleId), bus_text("  /Documentos/ ") }), "");
    EXPECT_EQ(call_ok("SyncPin", { bus_text(kGoogleId), bus_text("Documentos") }), "");
    const auto listed = pins(kGoogleId);
    ASSERT_EQ(listed.size(), 1U) << listed.dump(2);
    EXPECT_EQ(listed[0]["remote_path"], "Documentos");
    EXPECT_EQ(listed[0]["status"], "ready");
    EXPECT_EQ(listed[0]["bytes"], 5);
    EXPECT_EQ(pins("").size(), 1U) << "an empty id lists every account's pins";
    EXPECT_EQ(call_ok("ListPins", { bus_text("nope") }), "[]");

    EXPECT_EQ(call_ok("UnpinPath", { bus_text(kGoogleId), bus_text("Documentos/"), bus_flag(true) }), "");
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/Documentos/a.txt"), "12345");
    EXPECT_EQ(pins(kGoogleId).size(), 0U);
    // The pin is already gone, so a second removal is an error that names account and path.
    const auto again = call("UnpinPath", { bus_text(kGoogleId), bus_text("Documentos"), bus_flag(false) });
    EXPECT_EQ(again.error_name, "org.freedesktop.DBus.Error.Failed") << again.raw;
    EXPECT_EQ(again.error_message, fmt::format("pin não encontrado: {}:Documentos", kGoogleId));
    // SyncPin is recorded as a pin too, which makes two; the failed second unpin adds no event.
    EXPECT_EQ(sql("SELECT group_concat(kind, ',') FROM sync_events WHERE account_id IS NOT NULL ORDER BY id"),
        "pin,pin,unpin");
}

TEST_F(PinPathMethodsTest, PinRefusals)
{
    write_config({ google(false) });
    start_ready_service();
    struct Row {
        const char* name;
        const char* method;
        const char* account;
        bool paused;
        const char* error;
    };
    static constexpr std::array<Row, 4> rows { {
        { "unknown account", "PinPath", "nope", false, "conta não encontrada: nope" },
        { "unknown account, sync form", "SyncPin", "nope", false, "conta não encontrada: nope" },
        { "paused", "PinPath", kGoogleId, true, "sync pausado — ResumeSync antes de pin" },
        { "paused, sync form", "SyncPin", kGoogleId, true, "sync pausado — ResumeSync antes de pin" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets the paused state itself, so it does not depend on what the row before it
        // left.
        call_ok(row.paused ? "PauseSync" : "ResumeSync");
        const auto reply = call(row.method, { bus_text(row.account), bus_text("Fotos") });
        EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed") << reply.raw;
        EXPECT_EQ(reply.error_message, row.error);
    }
    // A refusal must come before anything is stored.
    EXPECT_EQ(sql("SELECT count(*) FROM pins"), "0");
}

// A link inside the folder must not make a pin measure (or record) what lies outside it.
TEST_F(PinPathMethodsTest, PinThroughALinkMeasuresNothingOutsideTheFolder)
{
    // Beside the home folder, not in it, and reached through the link "fora". Its 1000 bytes would
    // show up in a pin that followed the link.
    const fs::path outside = root() / "elsewhere";
    write_file(outside / "big.bin", std::string(1000, 'x'));
    write_file(home() / "GoogleDrive/Fotos/p.jpg", "abc");
    fs::create_directory_symlink(outside, home() / "GoogleDrive/fora");
    write_config({ google(false) });
    start_ready_service();

    struct Row {
        const char* path;
        int bytes;
    };
    // "Fotos" is the control: its 3 bytes show that measuring works, so the zeros come from the
    // link.
    static constexpr std::array<Row, 3> rows { { { "fora", 0 }, { "fora/sub", 0 }, { "Fotos", 3 } } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        call_ok("PinPath", { bus_text(kGoogleId), bus_text(row.path) });
        EXPECT_EQ(sql(fmt::format("SELECT bytes FROM pins WHERE remote_path = '{}'", row.path)),
            std::to_string(row.bytes));
    }
}

TEST_F(PinPathMethodsTest, ResolvePathNamesTheAccountOrNothing)
{
    write_file(home() / "GoogleDrive/Documentos/a.txt", "a");
    write_config({ google(false) });
    start_ready_service();
    call_ok("PinPath", { bus_text(kGoogleId), bus_text("Documentos") });

    // The file lies below the pinned "Documentos" and therefore counts as pinned. Comparing text
    // also fixes the order of the keys; the doubled braces are fmt's escape for single ones.
    EXPECT_EQ(call_ok("ResolvePath", { bus_text((home() / "GoogleDrive/Documentos/a.txt").string()) }),
        fmt::format(R"({{"account_id":"{}","remote_path":"Documentos/a.txt","kind":"mount","pinned":true,)"
                    R"("in_conflict":false,"label":"Google Drive"}})",
            kGoogleId));
    // A path under no account still gets a normal reply, with null for account and label.
    EXPECT_EQ(call_ok("ResolvePath", { bus_text((root() / "elsewhere/x.txt").string()) }),
        R"({"account_id":null,"remote_path":"","kind":"outside","pinned":false,"in_conflict":false,"label":null})");
}

} // namespace
