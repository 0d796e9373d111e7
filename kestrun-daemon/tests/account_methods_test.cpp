/*
 * Calls the service's account, reload, purge and pause methods over D-Bus and compares each reply
 * with what is left behind: the configuration file, the local mirror folders and the rows of the
 * state database. Tests that need accounts write the files and the configuration first and start
 * the service afterwards, so that it starts with them. Later edits of the configuration file count
 * only after ReloadConfig. Many checks look at what must survive a call, not only at what must go.
 */
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_fixture.hpp"
#include "support/sandbox.hpp"

namespace {

// The regular files left below a folder, relative to it.
std::vector<std::string> mirror_files(const std::filesystem::path& folder)
{
    // Gives a sorted list with "/" separators, so that callers can compare it with a literal.
    // Symbolic links are left out, because is_regular_file() alone would follow one to its target
    // and count it.
    std::vector<std::string> found;
    std::error_code error;
    // The error_code overloads end the walk instead of throwing, so a missing folder gives an
    // empty list. The iterator does not enter linked directories by default, which keeps files
    // outside the folder out of the result.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && !it->is_symlink())
            found.push_back(std::filesystem::relative(it->path(), folder).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

using namespace kestrun_bus_test;
using kestrun_test::bus_text;

class AccountMethodsTest : public BusTest {
protected:
    // Asks the service each time instead of reading the file: the two differ when the file was
    // changed on disk and not reloaded.
    [[nodiscard]] nlohmann::json accounts() { return nlohmann::json::parse(call_ok("ListAccounts")); }
};

// Refused arguments never reach the configuration; accepted ones give the id that was stored.
TEST_F(AccountMethodsTest, AddAccountChecksProviderAndRemoteBeforeAnything)
{
    start_ready_service();
    struct Row {
        const char* name;
        const char* provider;
        const char* remote;
        const char* error; // empty: accepted
    };
    // The order of the accepted rows matters: the last one names the remote that "google alias"
    // has already stored, under another spelling of the provider.
    static constexpr std::array<Row, 10> rows { {
        { "capital letter", "Drive", "kestrun-gdrive", "provedor inválido: Drive" },
        { "leading space", " drive", "kestrun-gdrive", "provedor inválido:  drive" },
        { "empty provider", "", "kestrun-gdrive", "provedor inválido: " },
        { "empty remote", "drive", "", "nome de remote vazio" },
        { "remote read as an option", "drive", "--config=/tmp/x",
            "nome de remote inválido (começa com \"-\"): --config=/tmp/x" },
        { "remote with a path", "drive", "gdrive:Fotos",
            "nome de remote inválido (contém \":\" ou \"/\"): gdrive:Fotos" },
        { "remote with a slash", "onedrive", "../other",
            "nome de remote inválido (contém \":\" ou \"/\"): ../other" },
        { "google alias", "gdrive", "kestrun-gdrive", "" },
        { "onedrive personal", "onedrive_personal", "kestrun-onedrive", "" },
        { "same remote again", "google_drive", "kestrun-gdrive", "" },
    } };
    std::string first_google_id;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Read again for each row, because accepted rows change the file; a refused one must leave
        // it exactly as it was just before the call.
        const auto before = kestrun_test::read_file(config_file());
        const auto reply = call("AddAccount", { bus_text(row.provider), bus_text(row.remote) });
        if (*row.error != '\0') {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs") << reply.raw;
            EXPECT_EQ(reply.error_message, row.error) << reply.raw;
            EXPECT_EQ(kestrun_test::read_file(config_file()), before);
            continue;
        }
        ASSERT_TRUE(reply.ok) << reply.raw;
        const auto listed = accounts();
        bool found = false;
        // Id and remote must match in the same account, so a reply that names some other stored
        // account does not pass.
        for (const auto& account : listed)
            found = found || (account["id"] == reply.text && account["remote"] == row.remote);
        EXPECT_TRUE(found) << "the reply names no stored account: " << reply.text << "\n" << listed.dump(2);
        // The conversion to std::string makes this compare the characters; two const char* would
        // compare addresses.
        if (std::string(row.remote) == "kestrun-gdrive") {
            if (first_google_id.empty())
                first_google_id = reply.text;
            EXPECT_EQ(reply.text, first_google_id) << "an account of the same remote keeps its id";
        }
    }
    // Three rows are accepted but two of them share a remote, which makes two accounts. The
    // repeated call still records its event, hence three.
    EXPECT_EQ(accounts().size(), 2U);
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'add_account'"), "3");
}

// Names rclone itself refuses, or would store under another name, never reach the configuration.
TEST_F(AccountMethodsTest, AddAccountRefusesNamesRcloneRefuses)
{
    start_ready_service();
    // One reading is enough for the whole loop, since none of these names may change the file.
    const auto before = kestrun_test::read_file(config_file());
    for (const char* remote : { "*", "a*b", " drive", "drive ", "drive\r\nx", "a\x1b[2Jb" }) {
        SCOPED_TRACE(remote);
        const auto reply = call("AddAccount", { bus_text("drive"), bus_text(remote) });
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs") << reply.raw;
        EXPECT_TRUE(reply.error_message.starts_with("nome de remote inválido (o rclone não o aceita): "))
            << reply.raw;
    }
    EXPECT_EQ(kestrun_test::read_file(config_file()), before);
    // A space inside the name is accepted, unlike one at either end. This call comes after the
    // comparison because an accepted name is stored.
    EXPECT_TRUE(call("AddAccount", { bus_text("drive"), bus_text("my drive") }).ok);
}

// Two removals with different outcomes: GoogleDrive is a managed folder and is cleaned up as far
// as that loses nothing, while Trabalho is the user's own choice of folder and is left alone.
TEST_F(AccountMethodsTest, RemoveAccountDeletesOnlyTheManagedFolder)
{
    const fs::path outside = home() / "Documentos";
    write_file(outside / "keep.txt", "mine");
    const fs::path folder = home() / "GoogleDrive";
    write_file(folder / "Fotos/a.jpg", "photo");
    fs::create_directory_symlink(outside, folder / "link-out");
    // Starts as a copy of the Google row, then changes the id, provider, remote and folder so that
    // the two accounts share none of them.
    AccountRow work = google(false);
    work.id = kOneDriveId;
    work.provider = "one_drive";
    work.remote = "kestrun-onedrive";
    work.mount_path = home() / "Trabalho";
    write_file(work.mount_path / "plan.txt", "plan");
    write_config({ google(false), work });
    start_ready_service();

    EXPECT_EQ(call_ok("RemoveAccount", { bus_text(kGoogleId) }), "");
    // Never synchronised, the photo exists nowhere else: it stays, and only it.
    EXPECT_EQ(mirror_files(folder), std::vector<std::string> { "Fotos/a.jpg" });
    // This file could be reached from the mirror through link-out, so its survival shows that the
    // removal did not follow the link.
    EXPECT_EQ(kestrun_test::read_file(outside / "keep.txt"), "mine");
    // A folder that is not one of the two managed cloud folders is never deleted.
    EXPECT_EQ(call_ok("RemoveAccount", { bus_text(kOneDriveId) }), "");
    EXPECT_EQ(kestrun_test::read_file(work.mount_path / "plan.txt"), "plan");
    EXPECT_EQ(accounts().dump(), "[]");

    // An id that matches no account is an error, not a removal with nothing to do.
    const auto unknown = call("RemoveAccount", { bus_text("nope") });
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.Failed") << unknown.raw;
    EXPECT_EQ(unknown.error_message, "conta não encontrada: nope");
}

// A removal that cannot see the cloud deletes nothing and says so; the account still goes.
TEST_F(AccountMethodsTest, RemoveAccountWithoutACloudListingDeletesNothingAndFails)
{
    const fs::path folder = home() / "GoogleDrive";
    write_file(folder / "Docs/a.txt", "a");
    write_file(folder / "b.txt", "b");
    write_config({ google(false) });
    // With this folder renamed the remote has nothing to list, so the removal cannot tell which
    // local files also exist in the cloud.
    fs::rename(cloud(), root() / "cloud-away");
    start_ready_service();

    const auto removed = call("RemoveAccount", { bus_text(kGoogleId) });
    EXPECT_EQ(removed.error_name, "org.freedesktop.DBus.Error.Failed") << removed.raw;
    EXPECT_TRUE(removed.error_message.starts_with("conta removida, mas a nuvem não pôde ser listada"))
        << removed.raw;
    // rclone's own lines come in between: the reply's text is read whole.
    EXPECT_NE(
        removed.raw.find("nenhum arquivo local foi apagado — 2 arquivo(s) mantido(s) em " + folder.string()),
        std::string::npos)
        << removed.raw;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(mirror_files(folder), (std::vector<std::string> { "Docs/a.txt", "b.txt" }));
    // An error reply here does not mean that nothing happened: the account is gone, and a second
    // call with the same id would find no account.
    EXPECT_EQ(accounts().dump(), "[]");
}

// The removed account's index rows and pins leave with it (the rows once the service mutex is let go);
// the other account's stay.
TEST_F(AccountMethodsTest, RemoveAccountTakesOnlyItsOwnRows)
{
    AccountRow work = google(false);
    work.id = kOneDriveId;
    work.provider = "one_drive";
    work.remote = "kestrun-onedrive";
    work.mount_path = home() / "Trabalho";
    write_config({ google(false), work });
    start_ready_service();
    // Both accounts get the same paths, so a deletion that matched on the path without the account
    // would show in the other account's counts.
    for (const char* id : { kGoogleId, kOneDriveId })
        EXPECT_EQ(
            sql(fmt::format(
                "INSERT INTO mirror_index (account_id, relative_path, size, mtime_secs) VALUES "
                "('{0}', 'Docs/a.txt', 1, 1), ('{0}', 'Fotos/b.jpg', 1, 1), ('{0}', 'leia-me.txt', 1, 1);"
                "INSERT INTO pins (account_id, remote_path, created_at) VALUES ('{0}', 'Docs', "
                "'2026-01-01T00:00:00Z');",
                id)),
            "");

    EXPECT_EQ(call_ok("RemoveAccount", { bus_text(kGoogleId) }), "");
    const auto count = [&](const char* table, const char* id) {
        return sql(fmt::format("SELECT count(*) FROM {} WHERE account_id = '{}'", table, id));
    };
    // The counts are read straight after the reply, without waiting, so the rows have to be gone
    // before the method answers.
    EXPECT_EQ(count("mirror_index", kGoogleId), "0");
    EXPECT_EQ(count("pins", kGoogleId), "0");
    EXPECT_EQ(count("mirror_index", kOneDriveId), "3");
    EXPECT_EQ(count("pins", kOneDriveId), "1");
}

// Covers the two ways a file can fail to supply accounts: one that does not parse is an error and
// changes nothing, while a missing one reads as a configuration without accounts.
TEST_F(AccountMethodsTest, ReloadConfigReplacesTheConfigurationOnlyWhenItReads)
{
    write_config({ google(false) });
    start_ready_service();
    ASSERT_EQ(accounts().size(), 1U);

    // The header lacks its second closing bracket, which is enough to make the TOML invalid.
    write_file(config_file(), "[[accounts]\nnot toml");
    const auto broken = call("ReloadConfig");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.error_name, "org.freedesktop.DBus.Error.Failed") << broken.raw;
    EXPECT_EQ(accounts().size(), 1U) << "the configuration in force stays";

    // With the file gone the reload succeeds and drops the account, so deleting the file is not a
    // way to keep the configuration in force.
    fs::remove(config_file());
    EXPECT_TRUE(call("ReloadConfig").ok);
    EXPECT_EQ(accounts().size(), 0U);
}

TEST_F(AccountMethodsTest, PurgeAllLocalDataLeavesNoAccountRowOrLog)
{
    write_file(home() / "GoogleDrive/a.txt", "a");
    const fs::path logs = data_home() / "kestrun-cloud-sync/logs";
    write_file(logs / "daemon.log", "old lines");
    write_config({ google(false) });
    start_ready_service();
    // Sets the state that the last check looks for, and also leaves an event in the log for the
    // purge to clear.
    call_ok("PauseSync");

    EXPECT_EQ(call_ok("PurgeAllLocalData"), "");
    EXPECT_EQ(accounts().dump(), "[]");
    // Never synchronised, the file exists nowhere else: it stays, and only it.
    EXPECT_EQ(mirror_files(home() / "GoogleDrive"), std::vector<std::string> { "a.txt" });
    // The purge empties the log folder but leaves the folder itself in place.
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_FALSE(fs::exists(logs / "daemon.log"));
    // PauseSync recorded an event earlier, so zero shows that the table was emptied and that the
    // purge left no event of its own.
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events"), "0");
    // The pause is not configuration: it stays.
    EXPECT_TRUE(nlohmann::json::parse(call_ok("GetStatus"))["paused"].get<bool>());
}

TEST_F(AccountMethodsTest, PauseRefusesMountsUntilResumed)
{
    // The account is disabled, so Mount is refused both during the pause and after it. The message
    // tells which check refused, and the test never has to mount anything.
    write_config({ google(false) });
    start_ready_service();
    EXPECT_FALSE(nlohmann::json::parse(call_ok("GetStatus"))["paused"].get<bool>());
    call_ok("PauseSync");
    EXPECT_TRUE(nlohmann::json::parse(call_ok("GetStatus"))["paused"].get<bool>());
    const auto paused = call("Mount", { bus_text(kGoogleId) });
    EXPECT_EQ(paused.error_message, "sync pausado — ResumeSync antes de montar") << paused.raw;
    call_ok("ResumeSync");
    EXPECT_FALSE(nlohmann::json::parse(call_ok("GetStatus"))["paused"].get<bool>());
    // Past the pause check now: the account itself is what refuses.
    const auto disabled = call("Mount", { bus_text(kGoogleId) });
    EXPECT_EQ(disabled.error_message, fmt::format("conta desabilitada: {}", kGoogleId)) << disabled.raw;
    // Pausing concerns no single account, so its events carry a null account_id; the filter leaves
    // out whatever is logged for the account itself. Ordering by id gives the order of the calls.
    EXPECT_EQ(sql("SELECT kind || ':' || message FROM sync_events WHERE account_id IS NULL ORDER BY id"),
        "pause:sync pausado\nresume:sync retomado");
}

} // namespace
