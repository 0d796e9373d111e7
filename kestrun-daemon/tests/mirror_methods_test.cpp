/*
 * Drives the mirror members of the bus interface against a started service and checks what each
 * call leaves behind: its reply, the account as listed, the config file, the event log and the
 * service's output. The tests write their config first, then start the service, then make calls.
 * What a call has done by the time it answers is checked at once, while the effects of the cycle
 * it sets off in the background are polled for with a time limit.
 */
#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "bus_fixture.hpp"
#include "kestrun/rclone/mount.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::bus_flag;
using kestrun_test::bus_text;

class MirrorMethodsTest : public BusTest {
protected:
    // Asks the service again on each call, so an entry kept from an earlier call does not show
    // later changes. An id that is not listed gives a null value.
    [[nodiscard]] nlohmann::json account(const std::string& id)
    {
        for (const auto& entry : nlohmann::json::parse(call_ok("ListAccounts")))
            if (entry["id"] == id)
                return entry;
        return nlohmann::json();
    }

    // The inner SELECT puts the rows in id order before they are joined, so the text reads oldest
    // first, as in "local_disable,mirror_stop". An account without events gives an empty text.
    [[nodiscard]] std::string events(const std::string& id)
    {
        return sql(fmt::format("SELECT group_concat(kind, ',') FROM (SELECT kind FROM sync_events WHERE "
                               "account_id = '{}' ORDER BY id)",
            id));
    }

    [[nodiscard]] AccountRow onedrive(bool enabled, const char* mode) const
    {
        return { kOneDriveId, "one_drive", "kestrun-onedrive", "OneDrive", home() / "OneDrive", mode,
            enabled };
    }
};

TEST_F(MirrorMethodsTest, SwitchingAnAccountOnPreparesItsFolderAndStartsACycle)
{
    write_config({ google(false) });
    auto& service = start_ready_service();

    EXPECT_EQ(call_ok("SetAccountEnabled", { bus_text(kGoogleId), bus_flag(true) }), "");
    // Checked without waiting: the folder has to be ready when the call answers, even if the cycle
    // is still running.
    EXPECT_TRUE(fs::is_directory(home() / "GoogleDrive/.kestrun-conflicts"));
    const auto stored = account(kGoogleId);
    EXPECT_TRUE(stored["enabled"].get<bool>());
    EXPECT_EQ(stored["sync_mode"], "mirrored");
    // The account was written as disabled, so the switch has to reach the file and not just the
    // running service.
    EXPECT_TRUE(contains(kestrun_test::read_file(config_file()), "enabled = true"));
    // The cycle that follows finds the folder empty and makes the initial download.
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] { return events(kGoogleId) == "local_enable,mirror_start,mirror_cycle"; }, 20s))
        << events(kGoogleId) << service.out();
    EXPECT_TRUE(account(kGoogleId)["last_error"].is_null()) << account(kGoogleId)["last_error"];
}

TEST_F(MirrorMethodsTest, SwitchingAnAccountOffKeepsItsFilesAndReleasesItsMount)
{
    if (!fuse_available())
        GTEST_SKIP() << "FUSE is not available";
    // Written before the mount, which then covers it. Reading it back after the switch-off shows
    // that the local file came through underneath.
    write_file(home() / "GoogleDrive/notas.txt", "minhas notas");
    write_config({ google() });
    start_ready_service();
    ASSERT_TRUE(call("Mount", { bus_text(kGoogleId) }).ok);
    // Without a real mount here, the later check that nothing is mounted would pass without
    // proving anything.
    ASSERT_TRUE(kestrun_rclone::is_mountpoint(home() / "GoogleDrive"));

    EXPECT_EQ(call_ok("SetAccountEnabled", { bus_text(kGoogleId), bus_flag(false) }), "");
    EXPECT_FALSE(kestrun_rclone::is_mountpoint(home() / "GoogleDrive"));
    EXPECT_EQ(kestrun_test::read_file(home() / "GoogleDrive/notas.txt"), "minhas notas");
    const auto stored = account(kGoogleId);
    EXPECT_FALSE(stored["enabled"].get<bool>());
    EXPECT_EQ(stored["sync_mode"], "online_only");
    // Looks for the pair inside the log instead of comparing the whole, since the start and the
    // mount before it may have logged events of their own.
    EXPECT_TRUE(contains(events(kGoogleId), "local_disable,mirror_stop"));
}

TEST_F(MirrorMethodsTest, RefusalsOfTheMirrorMembers)
{
    write_config({ google(false) });
    start_ready_service();
    struct Row {
        const char* name;
        const char* method;
        // Read only for SetAccountEnabled; the StartMirror row's value is never sent.
        bool enabled_argument;
        const char* account;
        bool paused;
        const char* error;
    };
    // The two members word an unknown account differently: SetAccountEnabled adds the id,
    // StartMirror does not.
    static constexpr std::array<Row, 3> rows { {
        { "enable an unknown account", "SetAccountEnabled", true, "nope", false,
            "conta não encontrada: nope" },
        { "enable while paused", "SetAccountEnabled", true, kGoogleId, true, "sync pausado" },
        { "start an unknown account", "StartMirror", false, "nope", false, "conta não encontrada" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets its own pause state, so none depends on the one before. The last row
        // resumes, which leaves the service unpaused for the checks after the loop.
        call_ok(row.paused ? "PauseSync" : "ResumeSync");
        const auto reply = std::string(row.method) == "SetAccountEnabled"
            ? call(row.method, { bus_text(row.account), bus_flag(row.enabled_argument) })
            : call(row.method, { bus_text(row.account) });
        EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed") << reply.raw;
        EXPECT_EQ(reply.error_message, row.error);
    }
    // The refused enable while paused still logged its event; the unknown account none.
    EXPECT_EQ(events(kGoogleId), "local_enable");
    EXPECT_EQ(events("nope"), "");
    EXPECT_FALSE(account(kGoogleId)["enabled"].get<bool>());
    // Stopping an account nobody has says so.
    const auto stopped = call("StopMirror", { bus_text("nope") });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.error_message, "conta não encontrada");
    // A choice outside the three words is refused as an argument; a valid one reaches the conflict store.
    struct Choice {
        const char* word;
        const char* error_name;
        const char* error;
    };
    // The match is exact: "Local" is refused for its capital letter, and the empty word is refused
    // as well.
    static constexpr std::array<Choice, 4> choices { {
        { "Local", "org.freedesktop.DBus.Error.InvalidArgs", "choice inválido (local|remote|both)" },
        { "", "org.freedesktop.DBus.Error.InvalidArgs", "choice inválido (local|remote|both)" },
        { "ambos", "org.freedesktop.DBus.Error.InvalidArgs", "choice inválido (local|remote|both)" },
        { "both", "org.freedesktop.DBus.Error.Failed", "conflito não encontrado" },
    } };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.word);
        // No conflict has been stored yet, so the id matches nothing. The bad words must therefore
        // be refused before the lookup, and only "both" gets as far as the missing conflict.
        const auto reply = call("ResolveConflict", { kestrun_test::bus_number(7), bus_text(choice.word) });
        EXPECT_EQ(reply.error_name, choice.error_name) << reply.raw;
        EXPECT_EQ(reply.error_message, choice.error);
    }
    EXPECT_EQ(call_ok("ListConflicts"), "[]");
    // A settled conflict is refused through the bus as it is at the command line, and stays out of the list.
    static_cast<void>(
        sql("INSERT INTO conflicts (account_id, relative_path, local_copy, remote_copy, created_at, "
            "resolved, resolution) VALUES ('"
            + std::string(kGoogleId)
            + "', 'a.txt', '/x/local/a.txt', '/x/remote/a.txt', '2026-01-01T00:00:00Z', 1, 'local')"));
    const std::string settled_id = sql("SELECT max(id) FROM conflicts");
    // Asks for "remote" where the row was settled as "local": a different choice does not reopen
    // it.
    const auto settled
        = call("ResolveConflict", { kestrun_test::bus_number(std::stoll(settled_id)), bus_text("remote") });
    EXPECT_EQ(settled.error_message, "conflito já resolvido") << settled.raw;
    EXPECT_EQ(call_ok("ListConflicts"), "[]");
}

TEST_F(MirrorMethodsTest, RemountEnabledPreparesEveryEnabledAccountWhateverItsMode)
{
    write_config({ google(false) });
    auto& service = start_ready_service();
    // Enabled after the start, so that only RemountEnabled prepares it.
    write_config({ google(false), onedrive(true, "online_only") });
    call_ok("ReloadConfig");
    // Shows that the reload alone leaves the mode as it was, so the change to "mirrored" below
    // comes from RemountEnabled.
    ASSERT_EQ(account(kOneDriveId)["sync_mode"], "online_only");

    EXPECT_EQ(call_ok("RemountEnabled"), "");
    EXPECT_EQ(account(kOneDriveId)["sync_mode"], "mirrored");
    EXPECT_EQ(account(kGoogleId)["sync_mode"], "mirrored") << "a disabled account is left as it is";
    EXPECT_FALSE(account(kGoogleId)["enabled"].get<bool>());
    // The disabled account's mode would read "mirrored" either way; the absent folder is what
    // shows it was not prepared.
    EXPECT_FALSE(fs::exists(home() / "GoogleDrive"));
    EXPECT_TRUE(fs::is_directory(home() / "OneDrive/.kestrun-conflicts"));
    const std::string warning = fmt::format(
        "WARN kestrun_cloud_syncd::dbus: ciclo espelho (abertura) account_id=\"{}\"", kOneDriveId);
    EXPECT_TRUE(kestrun_test::wait_for([&] { return contains(service.out(), warning); }, 10s))
        << service.out();

    // Paused, every preparation fails and is stored; the call itself still succeeds.
    call_ok("PauseSync");
    EXPECT_EQ(call_ok("RemountEnabled"), "");
    const std::string out = service.out();
    const std::string refused = fmt::format(
        "WARN kestrun_cloud_syncd::service: prepare mirror account_id=\"{}\" error=", kOneDriveId);
    // Takes the last match, so that the line belongs to the latest refusal. The position is used
    // again below, where only a cycle failure logged after it counts.
    const auto at = out.rfind(refused);
    ASSERT_NE(at, std::string::npos) << out;
    // The pause is what refused it, not whatever else the preparation met.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(contains(line, "sync pausado")) << line;

    // Once the cycle the remount started has failed on the pause too, resuming clears what the pause
    // caused at once, without waiting for a cycle.
    const std::string cycle_refused = fmt::format(
        "WARN kestrun_cloud_syncd::dbus: ciclo espelho (abertura) account_id=\"{}\" error=\"sync pausado",
        kOneDriveId);
    // Reads the output afresh at each try, because the copy taken above ends before the cycle's
    // failure may have been logged.
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] { return service.out().find(cycle_refused, at) != std::string::npos; }, 10s))
        << service.out();
    // The error must be there before the resume, or finding it gone afterwards would prove
    // nothing.
    ASSERT_TRUE(account(kOneDriveId)["last_error"].is_string()) << account(kOneDriveId);
    EXPECT_TRUE(contains(account(kOneDriveId)["last_error"].get<std::string>(), "sync pausado"));
    call_ok("ResumeSync");
    // Not polled: the error has to be gone by the time ResumeSync has answered.
    EXPECT_TRUE(account(kOneDriveId)["last_error"].is_null()) << account(kOneDriveId)["last_error"];
}

} // namespace
