/*
 * Pins down the configuration file from both ends: the exact text a save writes, the input a load
 * accepts or refuses, and what is left on disk when either fails. The fixture works in a sandboxed
 * folder, and its helpers save, load and list leftovers, so most file tests write a file or a
 * record, act once and compare bytes, modes and error kinds. Failures are provoked for real, with
 * a file-size limit, a system call filter, link loops and folders in the file's place. The last
 * tests need no file: they cover account creation, merging, lookup, sync scope and provider names.
 */
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

#include "kestrun/core/config.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using kestrun_core::AccountConfig;
using kestrun_core::AppConfig;
using kestrun_core::AppPaths;
using kestrun_core::CoreError;
using kestrun_core::Provider;
using kestrun_core::SyncMode;

namespace {

// Gives the permission bits alone, without the file type. Links are followed, so for a linked file
// this is the mode of the target.
unsigned mode_of(const fs::path& path)
{
    // Zeroed first, so a failed stat reads as mode 0 and matches none of the modes the tests
    // expect.
    struct stat info { };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Makes the mode changes of the calling thread (fchmod, chmod, fchmodat) fail with EPERM from here on: a
// seccomp filter belongs to the thread that installs it. False where no such filter is offered.
bool refuse_mode_changes_in_this_thread()
{
#if defined(__x86_64__)
    // System call numbers differ between architectures, so the architecture is checked first and a
    // foreign one is allowed through. The jump counts are relative to the next instruction: the
    // tests for fchmod, chmod and fchmodat sit at indexes 4, 5 and 6 and skip 3, 2 and 1, which
    // all land on index 8, the EPERM answer. Adding or removing an instruction between them means
    // counting again.
    std::array filter {
        sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 3, 0),
        sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 2, 0),
        sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 1, 0),
        sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    const sock_fprog program { static_cast<unsigned short>(filter.size()), filter.data() };
    // An unprivileged thread may install a filter only after giving up new privileges, so the
    // order of the two calls matters. Neither step can be undone, which is why the caller spends a
    // separate thread on it.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    // The jump table above is written for one architecture; elsewhere the caller sees false and
    // skips its test.
    return false;
#endif
}

// Sets sync_all, sync_folders and initial_mirror_done to values other than those a load fills in
// for absent keys, so a key lost in a round trip shows up as a difference.
AccountConfig example_account()
{
    AccountConfig account;
    account.id = "0f8e2c4a-6b1d-4c3e-9a7f-5d2b8e1c4a6f";
    account.provider = Provider::GoogleDrive;
    account.rclone_remote = "kestrun-gdrive";
    account.label = "Google Drive";
    account.mount_path = "/home/user/GoogleDrive";
    account.sync_mode = SyncMode::Mirrored;
    account.enabled = true;
    account.sync_all = false;
    account.sync_folders = { "Documentos", "Fotos" };
    account.initial_mirror_done = true;
    return account;
}

// Gives each test resolved paths in its own sandbox, plus helpers that report a failed save or
// load with the error's own text. The configuration folder is not created here; tests that need it
// beforehand make it themselves.
class ConfigTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        auto resolved = AppPaths::resolve();
        ASSERT_TRUE(resolved.has_value());
        paths_.emplace(*resolved);
    }

    [[nodiscard]] const AppPaths& paths() const { return paths_.value(); }
    [[nodiscard]] fs::path config_file() const { return paths().config_file(); }

    // A fatal assertion in a helper returns from the helper only, so the calling test runs on
    // after a failed save.
    void save_ok(const AppConfig& config)
    {
        const auto saved = config.save(paths());
        ASSERT_TRUE(saved.has_value()) << saved.error().display();
    }

    // A function with a return value cannot use the ASSERT macros, so a failed load is recorded as
    // a failure and the test goes on with an empty default record.
    AppConfig load_ok()
    {
        auto loaded = AppConfig::load(paths());
        EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
        return loaded.value_or(AppConfig {});
    }

    // Names in the configuration folder other than config.toml: leftovers of a failed save.
    [[nodiscard]] std::vector<std::string> stray_files() const
    {
        // The folder must exist, or the iterator throws. The order of the names is unspecified, so
        // callers count them or expect just one.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(paths().config_dir())) {
            if (entry.path().filename() != "config.toml")
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::optional<AppPaths> paths_;
};

} // namespace

TEST_F(ConfigTest, SavedLayoutOfOneAccount)
{
    AppConfig config;
    config.accounts.push_back(example_account());
    save_ok(config);
    // The whole text is compared, so key order, blank lines and indentation are all fixed. The
    // general keys have to come before the accounts, since in TOML a key after a table header
    // belongs to that table. Two sync folders are spread over several lines, and optional keys
    // without a value are left out.
    EXPECT_EQ(kestrun_test::read_file(config_file()),
        "autostart = true\n"
        "mirror_interval_secs = 120\n"
        "locale = \"auto\"\n"
        "mount_timeout_secs = 20\n"
        "check_updates = true\n"
        "\n"
        "[[accounts]]\n"
        "id = \"0f8e2c4a-6b1d-4c3e-9a7f-5d2b8e1c4a6f\"\n"
        "provider = \"google_drive\"\n"
        "rclone_remote = \"kestrun-gdrive\"\n"
        "label = \"Google Drive\"\n"
        "mount_path = \"/home/user/GoogleDrive\"\n"
        "sync_mode = \"mirrored\"\n"
        "enabled = true\n"
        "sync_all = false\n"
        "sync_folders = [\n"
        "    \"Documentos\",\n"
        "    \"Fotos\",\n"
        "]\n"
        "initial_mirror_done = true\n");
    EXPECT_EQ(load_ok(), config);
}

TEST_F(ConfigTest, SavedLayoutWithoutAccounts)
{
    save_ok(AppConfig::defaults());
    // With no account there is no table to put last, so the empty list is written as an ordinary
    // key and comes first.
    EXPECT_EQ(kestrun_test::read_file(config_file()),
        "accounts = []\n"
        "autostart = true\n"
        "mirror_interval_secs = 120\n"
        "locale = \"auto\"\n"
        "mount_timeout_secs = 20\n"
        "check_updates = true\n");
}

TEST_F(ConfigTest, SavedLayoutWithEveryOptionalKey)
{
    AppConfig config;
    config.rclone_path = "/opt/rclone/rclone";
    config.autostart = false;
    config.bandwidth_limit = "2M";
    config.mirror_interval_secs = 0;
    config.locale = "en";
    // The largest integer TOML's signed 64-bit range can hold, 9223372036854775807; one more is
    // refused by a save, as a later test shows.
    config.mount_timeout_secs = std::numeric_limits<std::int64_t>::max();
    config.check_updates = false;
    config.dismissed_update_version = "0.3.0";
    AccountConfig first = example_account();
    // A single folder stays on one line in the saved text, unlike the two of the example account.
    first.sync_folders = { "Documentos" };
    // The fields not set here, sync_all, sync_folders and initial_mirror_done, keep their defaults
    // and are still written out, so the expected text shows true, an empty list and false for
    // them.
    AccountConfig second;
    second.id = "b";
    second.provider = Provider::OneDrive;
    second.rclone_remote = "kestrun-onedrive";
    second.label = "OneDrive";
    second.mount_path = "/home/user/OneDrive";
    second.sync_mode = SyncMode::OnlineOnly;
    second.enabled = false;
    config.accounts = { first, second };
    save_ok(config);
    EXPECT_EQ(kestrun_test::read_file(config_file()),
        "rclone_path = \"/opt/rclone/rclone\"\n"
        "autostart = false\n"
        "bandwidth_limit = \"2M\"\n"
        "mirror_interval_secs = 0\n"
        "locale = \"en\"\n"
        "mount_timeout_secs = 9223372036854775807\n"
        "check_updates = false\n"
        "dismissed_update_version = \"0.3.0\"\n"
        "\n"
        "[[accounts]]\n"
        "id = \"0f8e2c4a-6b1d-4c3e-9a7f-5d2b8e1c4a6f\"\n"
        "provider = \"google_drive\"\n"
        "rclone_remote = \"kestrun-gdrive\"\n"
        "label = \"Google Drive\"\n"
        "mount_path = \"/home/user/GoogleDrive\"\n"
        "sync_mode = \"mirrored\"\n"
        "enabled = true\n"
        "sync_all = false\n"
        "sync_folders = [\"Documentos\"]\n"
        "initial_mirror_done = true\n"
        "\n"
        "[[accounts]]\n"
        "id = \"b\"\n"
        "provider = \"one_drive\"\n"
        "rclone_remote = \"kestrun-onedrive\"\n"
        "label = \"OneDrive\"\n"
        "mount_path = \"/home/user/OneDrive\"\n"
        "sync_mode = \"online_only\"\n"
        "enabled = false\n"
        "sync_all = true\n"
        "sync_folders = []\n"
        "initial_mirror_done = false\n");
    EXPECT_EQ(load_ok(), config);
}

TEST_F(ConfigTest, SpecialTextsSurviveRoundTrip)
{
    AppConfig config;
    AccountConfig account = example_account();
    // Mixes characters that TOML must escape, such as quotes, backslashes and control characters,
    // with accented letters and a symbol that may stay as they are.
    account.label = "Trabalho \"João\" \\ C:\\Users\ttab\nlinha\r\x01\x7F ação ☁";
    account.mount_path = "/home/joão/Nuvem \"x\"/a\\b\nc";
    account.sync_folders = { "Relatórios\t2024", "quote\"d", "back\\slash" };
    // The length is given because the text holds a zero byte: 3 letters, the zero and 6 letters
    // make 10. Without it the string would end after "nul".
    account.id = std::string("nul\0inside", 10);
    config.accounts.push_back(account);
    config.rclone_path = "/opt/ração/rclone";
    config.bandwidth_limit = "10M\n";
    config.dismissed_update_version = "\"1.0\"";
    save_ok(config);
    const std::string text = kestrun_test::read_file(config_file());
    EXPECT_NE(
        text.find(
            "label = \"Trabalho \\\"João\\\" \\\\ C:\\\\Users\\ttab\\nlinha\\r\\u0001\\u007F ação ☁\"\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("id = \"nul\\u0000inside\"\n"), std::string::npos) << text;
    EXPECT_EQ(load_ok(), config);
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing)
{
    const AppConfig loaded = load_ok();
    EXPECT_EQ(loaded, AppConfig::defaults());
    EXPECT_TRUE(loaded.accounts.empty());
    EXPECT_FALSE(loaded.rclone_path || loaded.bandwidth_limit || loaded.dismissed_update_version);
    EXPECT_TRUE(loaded.autostart);
    EXPECT_EQ(loaded.mirror_interval_secs, 120U);
    EXPECT_EQ(loaded.locale, "auto");
    EXPECT_EQ(loaded.mount_timeout_secs, 20U);
    EXPECT_TRUE(loaded.check_updates);
    // Reading must not leave traces: neither folder appears until something is saved.
    EXPECT_FALSE(fs::exists(paths().config_dir()));
    EXPECT_FALSE(fs::exists(paths().data_dir()));
}

TEST_F(ConfigTest, LoadTable)
{
    struct Row {
        const char* name;
        std::string_view content;
        std::optional<CoreError::Kind> error; // nothing: loads
    };
    // Complete except for sync_mode, which makes that key the only possible reason for the refusal
    // in the row that uses it.
    constexpr std::string_view kAccount = "[[accounts]]\nid = \"a\"\nprovider = \"google_drive\"\n"
                                          "rclone_remote = \"r\"\nlabel = \"L\"\nmount_path = \"/m\"\n";
    // Text that is not valid UTF-8 is the one row reported as an I/O error, while broken syntax
    // and wrong types are configuration errors. An unknown key is no error, and an account's keys
    // may come in another order or as an inline table.
    static const std::array rows {
        Row { "empty file", "", std::nullopt },
        Row { "only an unknown key", "colour = \"blue\"\n", std::nullopt },
        Row { "zero interval", "mirror_interval_secs = 0\n", std::nullopt },
        Row { "inline tables in another order",
            "accounts = [ { sync_mode = \"hybrid\", label = 'L', mount_path = \"/m\", rclone_remote = \"r\", "
            "provider = \"onedrive\", id = \"a\" } ]\n",
            std::nullopt },
        Row { "not TOML", "autostart = \n", CoreError::Kind::Config },
        Row { "duplicate key", "autostart = true\nautostart = false\n", CoreError::Kind::Config },
        Row { "negative integer", "mirror_interval_secs = -1\n", CoreError::Kind::Config },
        Row { "fractional integer", "mirror_interval_secs = 1.5\n", CoreError::Kind::Config },
        Row { "whole float for an integer", "mount_timeout_secs = 20.0\n", CoreError::Kind::Config },
        Row { "quoted integer", "mirror_interval_secs = \"120\"\n", CoreError::Kind::Config },
        Row { "integer above the signed range", "mirror_interval_secs = 9223372036854775808\n",
            CoreError::Kind::Config },
        Row { "quoted boolean", "autostart = \"true\"\n", CoreError::Kind::Config },
        Row { "number for a text", "locale = 1\n", CoreError::Kind::Config },
        Row { "number for a path", "rclone_path = 5\n", CoreError::Kind::Config },
        Row { "accounts as one table", "[accounts]\nid = \"a\"\n", CoreError::Kind::Config },
        Row { "capitalised provider",
            "[[accounts]]\nid = \"a\"\nprovider = \"OneDrive\"\nrclone_remote = \"r\"\nlabel = \"L\"\n"
            "mount_path = \"/m\"\nsync_mode = \"mirrored\"\n",
            CoreError::Kind::Config },
        Row { "capitalised sync mode",
            "[[accounts]]\nid = \"a\"\nprovider = \"one_drive\"\nrclone_remote = \"r\"\nlabel = \"L\"\n"
            "mount_path = \"/m\"\nsync_mode = \"Mirrored\"\n",
            CoreError::Kind::Config },
        Row { "missing label",
            "[[accounts]]\nid = \"a\"\nprovider = \"one_drive\"\nrclone_remote = \"r\"\nmount_path = \"/m\"\n"
            "sync_mode = \"mirrored\"\n",
            CoreError::Kind::Config },
        Row { "missing sync mode", kAccount, CoreError::Kind::Config },
        Row { "folder list with a number",
            "[[accounts]]\nid = \"a\"\nprovider = \"one_drive\"\nrclone_remote = \"r\"\nlabel = \"L\"\n"
            "mount_path = \"/m\"\nsync_mode = \"mirrored\"\nsync_folders = [\"x\", 1]\n",
            CoreError::Kind::Config },
        Row { "quoted account boolean",
            "[[accounts]]\nid = \"a\"\nprovider = \"one_drive\"\nrclone_remote = \"r\"\nlabel = \"L\"\n"
            "mount_path = \"/m\"\nsync_mode = \"mirrored\"\nenabled = \"yes\"\n",
            CoreError::Kind::Config },
        Row { "not UTF-8", "locale = \"\xFF\"\n", CoreError::Kind::Io },
    };
    // The same path is overwritten for each row, so every load sees that row's text alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(config_file(), std::string(row.content));
        const auto loaded = AppConfig::load(paths());
        if (!row.error) {
            EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), *row.error) << loaded.error().display();
        // The opening words of the message depend on the error kind, so the expected prefix is
        // chosen the same way.
        const std::string_view prefix = *row.error == CoreError::Kind::Io
            ? "falha de I/O: "
            : "falha ao serializar/deserializar config: ";
        EXPECT_TRUE(loaded.error().display().starts_with(prefix)) << loaded.error().display();
        // Something must follow the prefix; a message that only names the category would not help
        // the user find the mistake.
        EXPECT_GT(loaded.error().display().size(), prefix.size());
    }
}

// A hand-edited file with one id in two blocks is refused, naming the id and both blocks; ids that differ
// load, even on one remote.
TEST_F(ConfigTest, RepeatedAccountIdIsRefused)
{
    // Builds a block with all the required keys, so that only the id and the remote vary and a
    // refusal can be blamed on nothing else.
    const auto block = [](std::string_view id, std::string_view remote) {
        return fmt::format("[[accounts]]\nid = \"{}\"\nprovider = \"google_drive\"\nrclone_remote = \"{}\"\n"
                           "label = \"L\"\nmount_path = \"/m\"\nsync_mode = \"mirrored\"\nenabled = true\n",
            id, remote);
    };
    struct Row {
        const char* name;
        std::string content;
        const char* named; // nothing: loads
    };
    // The positions in the message count from zero, so the first and third blocks are reported as
    // 0 and 2. In the control character row the file holds the escape \t, which loads as a real
    // tab; the message must show it escaped again, not as a raw tab. Ids are compared exactly, so
    // "acc1" and "ACC1" are two accounts.
    const std::array rows {
        Row { "two blocks, one id", block("acc1", "r1") + block("acc1", "r2"),
            "\"acc1\" está em `accounts[0]` e em `accounts[1]`" },
        Row { "first and third", block("acc1", "r1") + block("acc2", "r2") + block("acc1", "r3"),
            "\"acc1\" está em `accounts[0]` e em `accounts[2]`" },
        Row { "an id with a control character", block("a\\tb", "r1") + block("a\\tb", "r2"), "\"a\\tb\"" },
        Row { "an id that differs only in case", block("acc1", "r1") + block("ACC1", "r2"), nullptr },
        Row { "two ids on one remote", block("acc1", "r1") + block("acc2", "r1"), nullptr },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(config_file(), row.content);
        const auto loaded = AppConfig::load(paths());
        if (row.named == nullptr) {
            EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Config);
        EXPECT_NE(loaded.error().display().find(row.named), std::string::npos) << loaded.error().display();
        // Checked apart from the id, because the control character row looks only for the id,
        // which another message could also contain.
        EXPECT_NE(loaded.error().display().find("id de conta repetido"), std::string::npos)
            << loaded.error().display();
    }
}

TEST_F(ConfigTest, FolderInPlaceOfFileIsIoError)
{
    // Creates config.toml itself as a folder, together with its parents.
    fs::create_directories(config_file());
    const auto loaded = AppConfig::load(paths());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(loaded.error().display(), "falha de I/O: Is a directory");
}

TEST_F(ConfigTest, OnlyARegularFileOfAtMostOneMebibyteIsRead)
{
    fs::create_directories(config_file().parent_path());
    // Two characters of prefix, 1021 letters and the newline make 1024 bytes. The 1024 lines below
    // then come to 1048576 bytes, exactly the cap, and as they are all comments the text is valid
    // TOML that only its size could rule out.
    const std::string comment_line = "# " + std::string(1021, 'c') + "\n"; // 1 KiB per line
    std::string at_cap;
    for (int i = 0; i < 1024; ++i)
        at_cap += comment_line;
    struct Row {
        const char* name;
        // The steps capture the fixture and the large text, so a plain function pointer would not
        // do here.
        std::function<void()> make;
        std::string error; // empty: loads
    };
    // The device never reaches an end and a pipe without a writer would block an ordinary open, so
    // a load that did not check the file type would hang or grow instead of failing. One extra
    // newline keeps the text valid and takes it a single byte over the cap. Links themselves are
    // allowed: what counts is the file they lead to.
    const std::array<Row, 5> rows { {
        { "a link to an endless device", [&] { fs::create_symlink("/dev/zero", config_file()); },
            "não é um arquivo comum" },
        { "a named pipe", [&] { ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0); },
            "não é um arquivo comum" },
        { "one byte past the cap", [&] { write_file(config_file(), at_cap + "\n"); }, "passa de 1 MiB" },
        { "exactly the cap", [&] { write_file(config_file(), at_cap); }, "" },
        { "a link to a regular file",
            [&] {
                write_file(root() / "dotfiles/config.toml", "autostart = true\n");
                fs::create_symlink(root() / "dotfiles/config.toml", config_file());
            },
            "" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the link and not its target, so /dev/zero and the dotfiles copy are untouched.
        // In the first round there is nothing to remove, which is not an error.
        fs::remove(config_file());
        row.make();
        const auto loaded = AppConfig::load(paths());
        if (row.error.empty()) {
            EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        // The type and size limits count as configuration errors, unlike the folder in the test
        // above, which is an I/O error.
        EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Config);
        EXPECT_NE(loaded.error().display().find(row.error), std::string::npos) << loaded.error().display();
        // The message also names the path the user knows, even where that path is a link.
        EXPECT_NE(loaded.error().display().find(config_file().string()), std::string::npos);
    }
}

TEST_F(ConfigTest, OldProviderNameAndAbsentAccountKeys)
{
    // Leaves out enabled, sync_all, sync_folders and initial_mirror_done, and spells the provider
    // without the underscore.
    write_file(config_file(),
        "[[accounts]]\nid = \"a\"\nprovider = \"onedrive\"\nrclone_remote = \"kestrun-onedrive\"\n"
        "label = \"OneDrive\"\nmount_path = \"/home/u/OneDrive\"\nsync_mode = \"hybrid\"\n");
    const AppConfig loaded = load_ok();
    ASSERT_EQ(loaded.accounts.size(), 1U);
    const AccountConfig& account = loaded.accounts.front();
    EXPECT_EQ(account.provider, Provider::OneDrive);
    EXPECT_EQ(account.sync_mode, SyncMode::Hybrid);
    EXPECT_EQ(account.mount_path, fs::path("/home/u/OneDrive"));
    // An absent switch means on, although a freshly created account starts switched off.
    EXPECT_TRUE(account.enabled);
    EXPECT_TRUE(account.sync_all);
    EXPECT_TRUE(account.sync_folders.empty());
    EXPECT_FALSE(account.initial_mirror_done);
    // The old spelling is read, never written.
    save_ok(loaded);
    const std::string text = kestrun_test::read_file(config_file());
    EXPECT_NE(text.find("provider = \"one_drive\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"onedrive\""), std::string::npos) << text;
}

TEST_F(ConfigTest, UnknownKeysAreDroppedAtNextSave)
{
    // Puts unknown names at all three levels: a top-level key, a whole table and a key inside an
    // account.
    write_file(config_file(),
        "colour = \"blue\"\nmirror_interval_secs = 300\n[window]\nwidth = 3\n"
        "[[accounts]]\nid = \"a\"\nprovider = \"google_drive\"\nrclone_remote = \"r\"\nlabel = \"L\"\n"
        "mount_path = \"/m\"\nsync_mode = \"mirrored\"\nnickname = \"x\"\n");
    const AppConfig loaded = load_ok();
    EXPECT_EQ(loaded.mirror_interval_secs, 300U);
    ASSERT_EQ(loaded.accounts.size(), 1U);
    save_ok(loaded);
    const std::string text = kestrun_test::read_file(config_file());
    // A save writes the record and not the old text, so whatever the load did not take in is gone.
    for (const char* gone : { "colour", "window", "width", "nickname" })
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_NE(text.find("mirror_interval_secs = 300\n"), std::string::npos);
}

TEST_F(ConfigTest, FirstSaveMakesPrivateFolderAndFile)
{
    // The folder exists beforehand with wider permissions, to show that a save tightens an
    // existing folder as well as a new one.
    fs::create_directories(paths().config_dir());
    ::chmod(paths().config_dir().c_str(), 0755);
    save_ok(AppConfig::defaults());
    EXPECT_EQ(mode_of(config_file()), 0600U);
    EXPECT_EQ(mode_of(paths().config_dir()), 0700U);
    // Saving the configuration also prepares the data and log folders.
    EXPECT_EQ(mode_of(paths().data_dir()), 0700U);
    EXPECT_TRUE(fs::is_directory(paths().logs_dir()));
    // A second save over a file someone opened up is private again.
    ::chmod(config_file().c_str(), 0644);
    save_ok(AppConfig::defaults());
    EXPECT_EQ(mode_of(config_file()), 0600U);
    EXPECT_TRUE(stray_files().empty());
}

// Each row spoils one field of a good record so that it has no valid TOML form. The save must fail
// with the file's bytes unchanged and nothing left beside it.
TEST_F(ConfigTest, ValueThatCannotBeWrittenLeavesFileUntouched)
{
    AppConfig previous;
    previous.accounts.push_back(example_account());
    save_ok(previous);
    const std::string before = kestrun_test::read_file(config_file());

    struct Row {
        const char* name;
        // A plain function pointer is enough, since the rows' lambdas capture nothing.
        void (*spoil)(AppConfig&);
    };
    // The two counters are unsigned 64-bit, but TOML integers are signed: 9223372036854775808 is
    // the first value that no longer fits. The texts fail in different ways: 0xFF and 0xFE never
    // occur in UTF-8, 0xC3 needs a continuation byte that "(" is not, and 0x80 is a continuation
    // byte with nothing before it.
    static const std::array rows {
        Row { "interval above the signed range",
            [](AppConfig& c) { c.mirror_interval_secs = std::numeric_limits<std::uint64_t>::max(); } },
        Row { "timeout just above the signed range",
            [](AppConfig& c) { c.mount_timeout_secs = 9223372036854775808ULL; } },
        Row {
            "folder that is not UTF-8", [](AppConfig& c) { c.accounts.front().mount_path = "/home/\xFF"; } },
        Row { "label that is not UTF-8", [](AppConfig& c) { c.accounts.front().label = "\xC3("; } },
        Row { "folder name that is not UTF-8",
            [](AppConfig& c) { c.accounts.front().sync_folders = { "\x80" }; } },
        Row { "program path that is not UTF-8", [](AppConfig& c) { c.rclone_path = "/opt/\xFE"; } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from the good record in every round, so faults do not add up from row to row.
        AppConfig spoiled = previous;
        spoiled.locale = "en"; // a change that must not reach the file
        row.spoil(spoiled);
        const auto saved = spoiled.save(paths());
        ASSERT_FALSE(saved.has_value());
        // A kind of its own: failing to turn the record into text is neither a load error nor an
        // I/O error.
        EXPECT_EQ(saved.error().kind(), CoreError::Kind::ConfigSerialize);
        EXPECT_TRUE(saved.error().display().starts_with("falha ao gravar config: "))
            << saved.error().display();
        EXPECT_EQ(kestrun_test::read_file(config_file()), before);
        EXPECT_TRUE(stray_files().empty());
    }
}

TEST_F(ConfigTest, FailedWriteLeavesPreviousFileWhole)
{
    AppConfig previous;
    previous.accounts.push_back(example_account());
    save_ok(previous);
    const std::string before = kestrun_test::read_file(config_file());

    // A file-size limit makes the write fail as a full disk would, also for root.
    AppConfig bigger = previous;
    // Twenty more folder names take the text well past the 64 bytes allowed below.
    for (int i = 0; i < 20; ++i)
        bigger.accounts.front().sync_folders.push_back("Pasta número " + std::to_string(i));
    // By default this signal ends the process when a write goes over the limit. Ignored, it leaves
    // the write to fail with EFBIG, which the save can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = bigger.save(paths());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are both restored before any check, because the limit covers the whole
    // process, including any file the test framework or the checks below may write.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(saved.error().display(), "falha de I/O: File too large");
    EXPECT_EQ(kestrun_test::read_file(config_file()), before);
    EXPECT_TRUE(stray_files().empty());
    EXPECT_EQ(load_ok(), previous);
}

TEST_F(ConfigTest, SaveThroughALinkReplacesTheFileItLeadsTo)
{
    // A dotfiles folder elsewhere holds the file; the configuration folder holds a link to it, in one
    // row through a chain of two links, relative and absolute.
    struct Row {
        const char* name;
        bool chain;
    };
    static constexpr std::array rows { Row { "one relative link", false },
        Row { "a chain of two links", true } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes away the links of the previous round without following them. Each row has its own
        // dotfiles folder, so the earlier targets do not get in the way.
        fs::remove_all(paths().config_dir());
        const fs::path dotfiles = root() / "dotfiles" / row.name;
        fs::create_directories(dotfiles);
        fs::create_directories(paths().config_dir());
        const fs::path real = dotfiles / "config.toml";
        write_file(real, "locale = \"en\"\n");
        if (row.chain) {
            // The chain runs from config.toml to middle.toml to the real file, all by absolute
            // paths.
            fs::create_symlink(real, dotfiles / "middle.toml");
            fs::create_symlink(dotfiles / "middle.toml", config_file());
        } else {
            // A relative link is resolved from the folder that holds it, so the path is computed
            // from the configuration folder and not from the working directory.
            fs::create_symlink(fs::relative(real, paths().config_dir()), config_file());
        }

        AppConfig changed = AppConfig::defaults();
        changed.accounts.push_back(example_account());
        save_ok(changed);
        // Renaming a new file onto config.toml itself would turn the link into a plain file and
        // cut off the dotfiles copy, so the link must still be there and the new text must be in
        // the real file.
        EXPECT_TRUE(fs::is_symlink(config_file()));
        EXPECT_EQ(load_ok(), changed);
        EXPECT_NE(kestrun_test::read_file(real).find("kestrun-gdrive"), std::string::npos);
        EXPECT_EQ(mode_of(real), 0600U);
        if (row.chain) {
            EXPECT_TRUE(fs::is_symlink(dotfiles / "middle.toml"));
        }
        // Nothing was left beside either the link or the file.
        EXPECT_TRUE(stray_files().empty());
        // The chain row has middle.toml here by right, so the folder cannot simply be expected to
        // hold one file; names starting with a dot are counted instead.
        std::size_t beside = 0;
        for (const auto& entry : fs::directory_iterator(dotfiles))
            beside += entry.path().filename().string().starts_with(".") ? 1 : 0;
        EXPECT_EQ(beside, 0U);
    }
}

TEST_F(ConfigTest, LinkLoopFailsSaveAndKeepsTheLinks)
{
    fs::create_directories(paths().config_dir());
    // The target is relative to the link's own folder, so the link points at itself and following
    // it never reaches a file.
    fs::create_symlink("config.toml", config_file());
    const auto saved = AppConfig::defaults().save(paths());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
    // Looks at the link without following it, so the loop does no harm to the check.
    EXPECT_TRUE(fs::is_symlink(config_file()));
}

TEST_F(ConfigTest, ModeTheSystemRefusesIsAWarningAndTheFileIsWritten)
{
    // The kernel refuses the mode change of this one thread, as a file system that keeps no modes
    // would; root gets the same answer.
    ASSERT_TRUE(paths().ensure_dirs().has_value());
    // Starts before the save, because the warning is the only sign that the mode could not be set.
    const kestrun_test::LogCapture log(root() / "log.txt", "warn");
    // Stays empty when the filter could not be installed, so it may be read only after the check
    // of filtered below.
    std::optional<kestrun_core::CoreResult<void>> saved;
    bool filtered = false;
    // The filter stays on its thread for as long as the thread lives. Running the save here keeps
    // the main thread, and with it the later tests, free to change modes.
    std::thread refusing([&] {
        filtered = refuse_mode_changes_in_this_thread();
        if (filtered)
            saved = AppConfig::defaults().save(paths());
    });
    // The join also makes the writes to saved and filtered visible to this thread.
    refusing.join();
    if (!filtered)
        GTEST_SKIP() << "no system call filter here";
    ASSERT_TRUE(saved->has_value()) << saved->error().display();
    EXPECT_EQ(load_ok(), AppConfig::defaults());
    EXPECT_TRUE(stray_files().empty());
    EXPECT_NE(log.text().find("não foi possível restringir o arquivo a este usuário"), std::string::npos)
        << log.text();
}

TEST_F(ConfigTest, FolderInPlaceOfFileFailsSave)
{
    // The inner folder makes config.toml a folder that is not empty, and its survival shows that
    // the save did not clear the way by deleting it.
    fs::create_directories(config_file() / "inner");
    const auto saved = AppConfig::defaults().save(paths());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(config_file() / "inner"));
    EXPECT_TRUE(stray_files().empty());
}

// A file that cannot be read as a configuration is never lost to a save: it is kept whole beside it.
TEST_F(ConfigTest, ASaveOverAFileThatCannotBeReadKeepsItAside)
{
    struct Row {
        const char* name;
        std::string text;
    };
    // Three ways of being unreadable: broken syntax, a wrong type in sound syntax, and bytes that
    // are not text. The first two fail a load as configuration errors and the last as an I/O
    // error, yet a save must keep all of them.
    const std::vector<Row> rows {
        { "a hand edit that does not parse", "autostart = true\n[[accounts]\nid = \"x\"\n" },
        { "a value of the wrong type", "mirror_interval_secs = \"often\"\n" },
        { "not UTF-8", "locale = \"pt\xff\"\n" },
    };
    AppConfig wanted;
    wanted.accounts.push_back(example_account());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(config_file(), row.text);
        // Removes the copies kept in earlier rounds, so that the one counted below belongs to this
        // row.
        for (const auto& name : stray_files())
            fs::remove(paths().config_dir() / name);
        save_ok(wanted);
        EXPECT_EQ(load_ok(), wanted);
        const auto kept = stray_files();
        ASSERT_EQ(kept.size(), 1U);
        EXPECT_TRUE(kept.front().starts_with("config.toml.bad-")) << kept.front();
        // The copy matches the old file byte for byte, even where those bytes are not valid UTF-8.
        EXPECT_EQ(kestrun_test::read_file(paths().config_dir() / kept.front()), row.text);
        // A readable file is replaced as always, with no copy.
        save_ok(wanted);
        // Still the one copy from the first save: the second found a file it could read.
        EXPECT_EQ(stray_files().size(), 1U);
    }
}

// update_file needs no record from the caller: it reads the file, applies the change, writes the
// result and returns it. The copy loaded at the start is out of date by then and must play no
// part.
TEST_F(ConfigTest, UpdateFileAppliesItsChangeToTheFileAsItIsNow)
{
    AppConfig loaded_at_start;
    loaded_at_start.accounts.push_back(example_account());
    save_ok(loaded_at_start);

    // Meanwhile another program switched the account off and changed the interval.
    AppConfig meanwhile = loaded_at_start;
    meanwhile.accounts.front().enabled = false;
    meanwhile.mirror_interval_secs = 900;
    save_ok(meanwhile);

    auto second = AccountConfig::create(Provider::OneDrive, "/home/u/OneDrive");
    second.rclone_remote = "od";
    const auto updated
        = AppConfig::update_file(paths(), [&](AppConfig& current) { current.upsert_account(second); });
    ASSERT_TRUE(updated.has_value()) << updated.error().display();
    // The expected record builds on the other program's version, so a lost interval or a switch
    // turned back on would show.
    AppConfig expected = meanwhile;
    expected.upsert_account(second);
    EXPECT_EQ(*updated, expected);
    EXPECT_EQ(load_ok(), expected);

    // A file that cannot be read is neither changed nor written over.
    write_file(config_file(), "[[accounts]\n");
    // Here a broken file is an error and stays in place, whereas save and save_change put it aside
    // and write their own record. With no record in hand, there is nothing to put in its place.
    const auto refused
        = AppConfig::update_file(paths(), [](AppConfig& current) { current.autostart = false; });
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(kestrun_test::read_file(config_file()), "[[accounts]\n");
}

TEST(AccountConfig, CreateGivesDisabledAccountWithUuid)
{
    const fs::path folder = "/home/ana/OneDrive";
    const AccountConfig account = AccountConfig::create(Provider::OneDrive, folder);
    // 32 hexadecimal digits and 4 hyphens, in groups of 8, 4, 4, 4 and 12, which puts the hyphens
    // at indexes 8, 13, 18 and 23.
    ASSERT_EQ(account.id.size(), 36U);
    for (std::size_t i = 0; i < account.id.size(); ++i) {
        const char c = account.id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(c, '-') << i;
        else
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << account.id;
    }
    EXPECT_EQ(account.id[14], '4'); // version 4
    EXPECT_NE(std::string_view("89ab").find(account.id[19]), std::string_view::npos); // RFC 4122 variant
    EXPECT_EQ(account.provider, Provider::OneDrive);
    EXPECT_EQ(account.rclone_remote, "kestrun-onedrive");
    EXPECT_EQ(account.label, "OneDrive");
    EXPECT_EQ(account.mount_path, folder);
    EXPECT_EQ(account.sync_mode, SyncMode::Mirrored);
    // A new account stays off until something enables it, while its other settings already have
    // usable values.
    EXPECT_FALSE(account.enabled);
    EXPECT_TRUE(account.sync_all);
    EXPECT_TRUE(account.sync_folders.empty());
    EXPECT_FALSE(account.initial_mirror_done);

    const AccountConfig google = AccountConfig::create(Provider::GoogleDrive, "/g");
    EXPECT_EQ(google.rclone_remote, "kestrun-gdrive");
    EXPECT_EQ(google.label, "Google Drive");
    // The id is made anew on each call, while the remote name and the label follow from the
    // provider.
    EXPECT_NE(google.id, account.id);
}

// An upsert changes an existing entry when the id or the remote matches and appends the account
// otherwise. A merge takes over provider, remote, label and folder, but keeps what the user chose
// or the program recorded for the entry.
TEST(AppConfigAccounts, UpsertMatchesByIdOrRemote)
{
    AppConfig config;
    AccountConfig first = example_account();
    first.id = "first";
    first.rclone_remote = "remote-a";
    AccountConfig second = example_account();
    second.id = "second";
    second.rclone_remote = "remote-b";
    config.accounts = { first, second };

    // Same remote, fresh id: the entry keeps its own id, mode, switch, folder choice and initial-copy flag.
    AccountConfig by_remote = AccountConfig::create(Provider::OneDrive, "/new/folder");
    by_remote.rclone_remote = "remote-b";
    by_remote.label = "Novo nome";
    config.upsert_account(by_remote);
    ASSERT_EQ(config.accounts.size(), 2U);
    const AccountConfig& merged = config.accounts[1];
    EXPECT_EQ(merged.id, "second");
    EXPECT_EQ(merged.sync_mode, SyncMode::Mirrored);
    // The incoming account is off and syncs everything, as create() made it; the entry keeps its
    // own values for both.
    EXPECT_TRUE(merged.enabled);
    EXPECT_FALSE(merged.sync_all);
    EXPECT_EQ(merged.sync_folders, second.sync_folders);
    EXPECT_TRUE(merged.initial_mirror_done);
    EXPECT_EQ(merged.provider, Provider::OneDrive);
    EXPECT_EQ(merged.label, "Novo nome");
    EXPECT_EQ(merged.mount_path, fs::path("/new/folder"));
    EXPECT_EQ(config.accounts[0], first);

    // Same id, another remote: the remote name moves too.
    AccountConfig by_id = first;
    by_id.rclone_remote = "remote-c";
    by_id.enabled = false;
    config.upsert_account(by_id);
    ASSERT_EQ(config.accounts.size(), 2U);
    EXPECT_EQ(config.accounts[0].rclone_remote, "remote-c");
    // The incoming switch was off, so this shows that matching by id protects it as well.
    EXPECT_TRUE(config.accounts[0].enabled);

    // The first entry that matches either way wins; later ones are left alone.
    AccountConfig both = example_account();
    // This id belongs to the entry at index 1, while the remote now belongs to index 0. Index 0 is
    // updated, so position in the list decides and an id match has no priority over a remote
    // match.
    both.id = "second";
    both.rclone_remote = "remote-c";
    both.label = "ganhou";
    config.upsert_account(both);
    EXPECT_EQ(config.accounts[0].label, "ganhou");
    EXPECT_EQ(config.accounts[1].label, "Novo nome");

    AccountConfig fresh = AccountConfig::create(Provider::GoogleDrive, "/g");
    fresh.rclone_remote = "remote-d";
    config.upsert_account(fresh);
    ASSERT_EQ(config.accounts.size(), 3U);
    // Neither id nor remote is known, so the account is added at the end exactly as given, its own
    // id included.
    EXPECT_EQ(config.accounts[2], fresh);
}

// Two entries share the id "x". A load refuses such a file, but a record in memory can still hold
// it, so lookup and removal need a defined answer.
TEST(AppConfigAccounts, LookupsAndRemoval)
{
    AppConfig config;
    AccountConfig a = example_account();
    a.id = "x";
    a.rclone_remote = "r1";
    AccountConfig b = example_account();
    b.id = "y";
    b.rclone_remote = "r2";
    AccountConfig c = example_account();
    c.id = "x";
    c.rclone_remote = "r3";
    config.accounts = { a, b, c };

    ASSERT_NE(config.account_by_id("x"), nullptr);
    // The first of the two entries is found.
    EXPECT_EQ(config.account_by_id("x")->rclone_remote, "r1");
    EXPECT_EQ(config.account_by_id("X"), nullptr);
    EXPECT_EQ(config.account_by_remote("r2")->id, "y");
    // Remote names are compared as they stand, without trimming the trailing space.
    EXPECT_EQ(config.account_by_remote("r2 "), nullptr);
    // The pointer leads to the entry inside the list and not to a copy, so an edit through it
    // changes the configuration. Like any pointer into a vector, it must not be kept while
    // accounts are added or removed.
    config.account_by_id("y")->label = "mudou";
    EXPECT_EQ(config.accounts[1].label, "mudou");

    EXPECT_FALSE(config.remove_account("z"));
    EXPECT_EQ(config.accounts.size(), 3U);
    EXPECT_TRUE(config.remove_account("x"));
    // Both entries with the id go in one call, which leaves one of three.
    ASSERT_EQ(config.accounts.size(), 1U);
    EXPECT_EQ(config.accounts[0].id, "y");
}

// Only the first part of a path is compared with the chosen folders, so "Docs/a.txt" is decided by
// "Docs" alone.
TEST(SyncScope, Table)
{
    struct Row {
        const char* name;
        std::string_view path;
        bool sync_all;
        std::vector<std::string> folders;
        bool in_scope;
    };
    // The vault rows are refused even when everything is synced or the vault is chosen by name.
    // Spaces and slashes at the ends are dropped on both sides, so " /Docs/ " equals "Docs", but
    // an entry with an inner slash can never equal a single path part. Case is ignored for ASCII
    // letters only: "relatórios" matches "Relatórios", while "RELATÓRIOS" does not because of its
    // Ó. A path with no folder at all is in scope even if nothing is chosen.
    const std::array rows {
        Row { "chosen folder in another case", "Docs/a.txt", false, { "docs" }, true },
        Row { "top-level file without folders", "a.txt", false, {}, true },
        Row { "folder not chosen", "Fotos/a.jpg", false, { "Docs" }, false },
        Row { "empty path", "", false, {}, true },
        Row { "vault with everything chosen", "Personal Vault/x", true, {}, false },
        Row { "vault itself", "Cofre Pessoal", true, {}, false },
        Row { "vault chosen as a folder", "Personal Vault/x", false, { "Personal Vault" }, false },
        Row { "everything chosen", "Fotos/2024/a.jpg", true, {}, true },
        Row { "chosen entry normalised", "Docs/a", false, { " /Docs/ " }, true },
        Row { "path normalised", " /Docs/a/ ", false, { "Docs" }, true },
        Row { "entry with a slash never matches", "Docs/a/b", false, { "Docs/a" }, false },
        Row { "non-ASCII letters compare exactly", "Relatórios/a", false, { "RELATÓRIOS" }, false },
        Row { "non-ASCII letters equal", "Relatórios/a", false, { "relatórios" }, true },
        Row { "second of several", "Fotos/a", false, { "Docs", "fotos" }, true },
        Row { "prefix of a chosen name", "Doc/a", false, { "Docs" }, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrun_core::path_in_sync_scope(row.path, row.sync_all, row.folders), row.in_scope);
        AccountConfig account = example_account();
        account.sync_all = row.sync_all;
        account.sync_folders = row.folders;
        // The account's own method must give the same answer as the free function when it is fed
        // the same switch and folders.
        EXPECT_EQ(account.in_sync_scope(row.path), row.in_scope);
    }
}

// Several spellings lead to each provider, but the match is exact: a capital letter or a space at
// either end gives no provider rather than a guess.
TEST(ProviderNames, Parse)
{
    struct Row {
        std::string_view text;
        std::optional<Provider> expected;
    };
    static const std::array rows {
        Row { "drive", Provider::GoogleDrive },
        Row { "gdrive", Provider::GoogleDrive },
        Row { "google", Provider::GoogleDrive },
        Row { "google_drive", Provider::GoogleDrive },
        Row { "onedrive", Provider::OneDrive },
        Row { "one_drive", Provider::OneDrive },
        Row { "onedrive_personal", Provider::OneDrive },
        Row { "OneDrive", std::nullopt },
        Row { " onedrive", std::nullopt },
        Row { "gdrive ", std::nullopt },
        Row { "GoogleDrive", std::nullopt },
        Row { "", std::nullopt },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Provider::parse(row.text), row.expected);
    }
    // The log names are for reading only: the table above shows that parse() refuses both
    // "GoogleDrive" and "OneDrive".
    EXPECT_EQ(Provider(Provider::GoogleDrive).log_text(), "GoogleDrive");
    EXPECT_EQ(Provider(Provider::OneDrive).log_text(), "OneDrive");
    EXPECT_EQ(kestrun_core::default_locale(), "auto");
}
