/*
 * Checks how a configuration save behaves when the file has changed, broken or been replaced since
 * it was loaded. The fixture resolves paths inside a sandbox, and a helper builds accounts with
 * predictable ids. The tests then compare three records: the one in memory, the one the save
 * returns and the one read back from disk. One test forks real processes, so the locking between
 * savers is exercised across process borders rather than between threads.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/config.hpp"
#include "kestrun/core/files.hpp"
#include "support/non_regular_files.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_core::AccountConfig;
using kestrun_core::AppConfig;
using kestrun_core::AppPaths;
using kestrun_core::Provider;

namespace {

class ConfigSaveTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so that the paths are resolved with the sandbox in place; a
        // failed resolve stops the test before its body.
        SandboxTest::SetUp();
        auto resolved = AppPaths::resolve();
        ASSERT_TRUE(resolved.has_value());
        paths_.emplace(*resolved);
    }

    [[nodiscard]] const AppPaths& paths() const { return paths_.value(); }
    [[nodiscard]] fs::path config_file() const { return paths().config_file(); }

    static AppConfig with_accounts(int count)
    {
        AppConfig config;
        for (int i = 0; i < count; ++i) {
            auto account = AccountConfig::create(Provider::GoogleDrive, fmt::format("/home/u/Drive{}", i));
            // Replaces the id that create() made, so that a test or a child process can find an
            // account by number: index 2 is "acc2" on "remote2".
            account.id = fmt::format("acc{}", i);
            account.rclone_remote = fmt::format("remote{}", i);
            config.accounts.push_back(std::move(account));
        }
        return config;
    }

private:
    std::optional<AppPaths> paths_;
};

} // namespace

// Each process keeps the copy it loaded at its start, as a command or the service does, and saves
// only its own account's change, round after round, while the others do the same.
TEST_F(ConfigSaveTest, SavesFromSeveralProcessesAtOnceKeepEveryChange)
{
    // Six processes with 25 rounds each make 150 saves of one file.
    constexpr int kProcesses = 6;
    constexpr int kRounds = 25;
    const AppConfig start = with_accounts(kProcesses);
    ASSERT_TRUE(start.save(paths()).has_value());

    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on both paths: a plain return would carry on with the
        // parent's test run and sandbox clean-up.
        if (pid == 0) {
            AppConfig mine = start;
            const std::string id = fmt::format("acc{}", i);
            for (int round = 0; round < kRounds; ++round) {
                // The change edits the record it is handed, not the captured copy, so folders
                // added by the other children since the fork survive.
                const auto saved = mine.save_change(paths(), [&](AppConfig& current) {
                    if (AccountConfig* account = current.account_by_id(id))
                        account->sync_folders.push_back(fmt::format("round{}", round));
                });
                if (!saved)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status, hence the WIFEXITED test before the
        // status is read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto loaded = AppConfig::load(paths());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_EQ(loaded->accounts.size(), std::size_t { kProcesses });
    for (const AccountConfig& account : loaded->accounts) {
        SCOPED_TRACE(account.id);
        // A save built on a stale copy would drop another child's round and leave fewer than 25
        // folders here.
        EXPECT_EQ(account.sync_folders.size(), std::size_t { kRounds });
    }
    // The lock file goes with its last holder.
    EXPECT_FALSE(fs::exists(kestrun_core::lock_file_for(config_file())));
}

TEST_F(ConfigSaveTest, SaveChangeWritesOnlyItsChangeOverTheFileAsItIsNow)
{
    AppConfig running = with_accounts(2);
    ASSERT_TRUE(running.save(paths()).has_value());
    // Meanwhile another program changed a preference and switched the second account off.
    AppConfig meanwhile = running;
    meanwhile.autostart = false;
    meanwhile.accounts[1].enabled = false;
    ASSERT_TRUE(meanwhile.save(paths()).has_value());

    const auto saved = running.save_change(paths(), [](AppConfig& current) {
        if (AccountConfig* account = current.account_by_id("acc0"))
            account->enabled = true;
    });
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    // Nothing is put aside, because the file on disk could be read.
    EXPECT_FALSE(saved->kept_aside.has_value());
    AppConfig expected = meanwhile;
    expected.accounts[0].enabled = true;
    EXPECT_EQ(saved->file, expected);
    EXPECT_EQ(AppConfig::load(paths()).value(), expected);
    // The running record took the change too, and nothing else.
    EXPECT_TRUE(running.accounts[0].enabled);
    // The file now says false, but the values found there are not copied back into the running
    // record.
    EXPECT_TRUE(running.autostart);
}

TEST_F(ConfigSaveTest, UnreadableFileIsKeptAsideAndTheSaveSaysWhere)
{
    AppConfig running = with_accounts(1);
    ASSERT_TRUE(running.save(paths()).has_value());
    // The table header lacks its second closing bracket, so the text does not parse.
    const std::string hand_edit = "[[accounts]\nid = \"acc0\"\n";
    write_file(config_file(), hand_edit);

    const auto saved = running.save_change(paths(), [](AppConfig& current) { current.locale = "en"; });
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    ASSERT_TRUE(saved->kept_aside.has_value());
    EXPECT_EQ(saved->kept_aside->parent_path(), config_file().parent_path());
    EXPECT_TRUE(saved->kept_aside->filename().string().starts_with("config.toml.bad-"));
    EXPECT_EQ(kestrun_test::read_file(*saved->kept_aside), hand_edit);
    // The program's own record, changed, takes the file's place.
    EXPECT_EQ(AppConfig::load(paths()).value(), running);
    EXPECT_EQ(running.locale, "en");
}

// Whatever stands at config.toml that is not a file is refused with its name, by every kind of save,
// and left exactly as it was: not replaced, not made private, not opened for writing.
TEST_F(ConfigSaveTest, SpecialFilesAtTheTargetAreRefusedAndLeftAsTheyWere)
{
    for (const auto& special : kestrun_test::special_files()) {
        SCOPED_TRACE(special.name);
        // Clears away the special file of the previous round, so each kind starts in an empty
        // folder.
        fs::remove_all(paths().config_dir());
        ASSERT_TRUE(paths().ensure_dirs().has_value());
        special.make(config_file());
        // Taken before the first attempt and compared after the third, so one check covers all
        // three kinds of save.
        const std::string before = kestrun_test::identity_of(config_file());

        AppConfig running = with_accounts(1);
        const auto whole = running.save(paths());
        ASSERT_FALSE(whole.has_value());
        EXPECT_NE(whole.error().display().find("não um arquivo comum"), std::string::npos)
            << whole.error().display();
        const auto change
            = running.save_change(paths(), [](AppConfig& current) { current.autostart = false; });
        ASSERT_FALSE(change.has_value());
        const auto update
            = AppConfig::update_file(paths(), [](AppConfig& current) { current.autostart = false; });
        ASSERT_FALSE(update.has_value());

        EXPECT_EQ(kestrun_test::identity_of(config_file()), before);
        // Also catches a temporary file, a lock file or a copy put aside by a refused save.
        for (const auto& entry : fs::directory_iterator(paths().config_dir()))
            EXPECT_EQ(entry.path().filename(), "config.toml") << "left behind: " << entry.path();
    }
}
