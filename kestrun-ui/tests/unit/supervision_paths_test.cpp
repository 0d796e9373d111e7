/*
 * Checks where the desktop side finds its helper programs and log, and what the user is told when
 * a sign-in fails. The fixture clears the variables that steer the lookups; each test then builds
 * small shell scripts in the sandbox and points variables at them, so the order in which files and
 * variables appear is part of what is checked. The sign-in tests run such a script in place of the
 * service and compare the whole message, while the log tail test works on plain strings and needs
 * no sandbox.
 */
#include <array>
#include <gtest/gtest.h>

#include "dbus_client.hpp"
#include "supervisor.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace supervisor = kestrun_cloud_sync::supervisor;
using kestrun_test::read_file;

namespace {

class SupervisionPathsTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Cleared after the base set-up, so values from the shell that runs the tests cannot
        // decide a lookup; a test sets only the ones it needs.
        for (const char* name : { "QUILLMERE_DIR", "APPDIR", "RCLONE_PATH" })
            set_env(name, std::nullopt);
    }

    // Writes a script that succeeds at once and gives its path back for comparing with a lookup's
    // result. The permissions are replaced, not added to: the owner may read, write and run it,
    // and nobody else may do anything.
    fs::path make_program(const fs::path& path)
    {
        write_file(path, "#!/bin/sh\nexit 0\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

} // namespace

TEST(LogTail, KeepsTheLastLinesOrSaysThereAreNone)
{
    struct Row {
        const char* name;
        std::string log;
        std::string tail;
    };
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += "linha " + std::to_string(i) + "\n";
    const std::array rows {
        Row { "three lines", "a\nb\nc\n", "a\nb\nc" },
        Row { "twenty lines", twenty,
            "linha 13\nlinha 14\nlinha 15\nlinha 16\nlinha 17\nlinha 18\nlinha 19\nlinha 20" },
        Row { "carriage returns go, no final newline", "a\r\nb\r\nc", "a\nb\nc" },
        Row { "inner white space is kept", "  x  \n", "  x  " },
        Row { "empty", "", "(sem detalhes no log)" },
        Row { "white space only", " \n\t\n\n", "(sem detalhes no log)" },
        Row { "text only before the last eight lines", "erro\n\n\n\n\n\n\n\n\n", "(sem detalhes no log)" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(supervisor::log_tail(row.log, 8), row.tail);
    }
}

TEST_F(SupervisionPathsTest, ServiceProgramIsLookedForInTheBundlesThenHome)
{
    // This path lies outside the sandbox, so an installed program could be found in place of the
    // results expected below.
    if (fs::exists("/usr/bin/kestrun-cloud-syncd"))
        GTEST_SKIP() << "a service program is installed in /usr/bin";
    EXPECT_EQ(kestrun_cloud_sync::find_daemon_bin(), "kestrun-cloud-syncd");

    // Programs made here stay in place for the rest of the test, so each later result shows that
    // the new place comes before the earlier ones, not merely that it is searched.
    const fs::path in_home = make_program(home() / ".local/bin/kestrun-cloud-syncd");
    EXPECT_EQ(kestrun_cloud_sync::find_daemon_bin(), in_home);

    const fs::path in_appdir = make_program(root() / "appdir/usr/bin/kestrun-cloud-syncd");
    set_env("APPDIR", (root() / "appdir").string());
    // This bundle holds no program yet, so the lookup must pass over it to the APPDIR one; once it
    // has one, it wins.
    set_env("QUILLMERE_DIR", (root() / "empty-bundle").string());
    EXPECT_EQ(kestrun_cloud_sync::find_daemon_bin(), in_appdir);

    const fs::path in_bundle = make_program(root() / "empty-bundle/usr/bin/kestrun-cloud-syncd");
    EXPECT_EQ(kestrun_cloud_sync::find_daemon_bin(), in_bundle);
}

TEST_F(SupervisionPathsTest, RcloneIsFoundThroughItsVariableOrThePath)
{
    // Replacing PATH outright keeps an rclone installed on the machine out of the search; neither
    // folder holds one yet.
    set_env("PATH", (root() / "first").string() + ":" + (root() / "second").string());
    EXPECT_EQ(kestrun_cloud_sync::which_rclone(), std::nullopt);

    // A folder named rclone is no program.
    fs::create_directories(root() / "first/rclone");
    const fs::path on_path = make_program(root() / "second/rclone");
    EXPECT_EQ(kestrun_cloud_sync::which_rclone(), on_path);

    // A variable naming a missing file must not end the search: the one on PATH is still found.
    set_env("RCLONE_PATH", (root() / "missing/rclone").string());
    EXPECT_EQ(kestrun_cloud_sync::which_rclone(), on_path);
    // The configured program wins over PATH, whatever its file name.
    const fs::path configured = make_program(root() / "tools/my-rclone");
    set_env("RCLONE_PATH", configured.string());
    EXPECT_EQ(kestrun_cloud_sync::which_rclone(), configured);
}

TEST_F(SupervisionPathsTest, ServiceLogLivesInTheDataFolder)
{
    const auto log_path = supervisor::daemon_log_path();
    ASSERT_TRUE(log_path);
    EXPECT_EQ(*log_path, data_home() / "kestrun-cloud-sync/logs/daemon.log");

    // Without the variable the path falls back to .local/share under the home folder.
    set_env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(*supervisor::daemon_log_path(), home() / ".local/share/kestrun-cloud-sync/logs/daemon.log");
}

TEST_F(SupervisionPathsTest, SignInFailuresShowWhatTheChildSaidWithoutTokens)
{
    set_env("RCLONE_PATH", make_program(root() / "tools/rclone").string());
    set_env("QUILLMERE_DIR", (root() / "bundle").string());
    const fs::path service = root() / "bundle/usr/bin/kestrun-cloud-syncd";
    // Starts with a line break, so a message without a detail keeps the space after "login." just
    // before it.
    const std::string tail = "\nConfirme que o navegador abriu e que você autorizou a conta.";
    struct Row {
        const char* name;
        const char* script;
        std::string error; // "" for success
    };
    const std::array rows {
        Row { "success", "exit 0", "" },
        Row {
            "an error line", "echo 'Error: boom' >&2; exit 1", "Não concluiu o login. Detalhe: boom" + tail },
        Row { "nothing said", "exit 1", "Não concluiu o login. " + tail },
        // Only the child's error is the user's: its log lines and other output go to the log.
        Row { "log lines without an error", "echo '2026-12-16T21:00:00Z  INFO x: abrindo'; exit 3",
            "Não concluiu o login. " + tail },
        Row { "the last error after log lines, without its causes",
            "printf 'INFO a\\nError: primeiro\\nINFO b\\nError: rclone retornou erro: porta "
            "ocupada\\n\\nCaused "
            "by:\\n    x\\n' >&2; exit 1",
            "Não concluiu o login. Detalhe: porta ocupada" + tail },
        Row { "a token in the error",
            R"(echo 'Error: {"access_token":"AT-secret","refresh_token":"RT-secret","expiry":"x"}' >&2; exit 1)",
            R"(Não concluiu o login. Detalhe: {"access_token":"[oculto]","refresh_token":"[oculto]","expiry":"x"})"
                + tail },
        Row { "a config line with a token", "echo 'Error: token = {\"a\":1}' >&2; exit 1",
            "Não concluiu o login. Detalhe: token = [oculto]" + tail },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The arguments are saved before the row's script runs, since that script may exit. Each
        // row overwrites both the program and the saved arguments.
        write_file(service,
            std::string("#!/bin/sh\necho \"$@\" > \"") + (root() / "args").string() + "\"\n" + row.script
                + "\n");
        fs::permissions(service, fs::perms::owner_all);
        const auto result = kestrun_cloud_sync::run_authorize("onedrive");
        EXPECT_EQ(result ? std::string() : result.error().message(), row.error);
        EXPECT_EQ(read_file(root() / "args"), "authorize --provider onedrive\n");
    }
}

TEST_F(SupervisionPathsTest, SignInWithoutRcloneStartsNothing)
{
    set_env("PATH", bin_dir().string());
    set_env("QUILLMERE_DIR", (root() / "bundle").string());
    // If started, this script would leave an empty file named after itself plus ".ran"; the
    // absence of that file at the end proves that nothing ran.
    write_file(root() / "bundle/usr/bin/kestrun-cloud-syncd", "#!/bin/sh\n: > \"$0.ran\"\n");
    fs::permissions(root() / "bundle/usr/bin/kestrun-cloud-syncd", fs::perms::owner_all);
    const auto result = kestrun_cloud_sync::run_authorize("google_drive");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
        "Falta o rclone no computador. Abra o Quillmere e use Instalar automaticamente (ou instale rclone "
        "pelo "
        "gerenciador de pacotes da sua distribuição).");
    EXPECT_FALSE(fs::exists(root() / "bundle/usr/bin/kestrun-cloud-syncd.ran"));
}
