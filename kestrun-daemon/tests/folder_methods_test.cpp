#include <gtest/gtest.h>
#include <string>

#include "bus_fixture.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::bus_flag;
using kestrun_test::bus_text;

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
    for (const char* folder : { "Fotos", "documentos", "Docs", "Doc" })
        write_file(cloud() / folder / "x.txt", "x");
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
