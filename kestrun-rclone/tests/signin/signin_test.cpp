// Browser sign-in with the real `rclone authorize`. Every test here uses rclone's fixed sign-in port,
// so CMake gives them one resource lock and they never run at the same time.
#include "kestrun/rclone/config_cmd.hpp"
#include "kestrun/rclone/graph.hpp"
#include "kestrun/rclone/signin.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrun/core/log.hpp"
#include "kestrun/core/raii.hpp"
#include "support/http_fake.hpp"
#include "support/log_capture.hpp"
#include "support/oauth_fake.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using kestrun_core::Provider;
using kestrun_core::UniqueFd;
using kestrun_rclone::RcloneBinary;
using kestrun_test::HttpFake;
using kestrun_test::kFakeGoogleToken;
using kestrun_test::kFakeMicrosoftToken;
using kestrun_test::kFakeTokenSecrets;
using kestrun_test::OAuthFake;
using kestrun_test::read_file;

namespace {

// The start of the token as `rclone authorize` prints it.
const std::string kPrintedGoogle
    = R"({"access_token":"AT-google-secret","token_type":"Bearer","refresh_token":"RT-google-secret","expiry":")";
// Ends at the opening quote of the expiry value, which depends on when the test runs. A test
// matches the file up to here and checks the closing quote and brace on their own.
const std::string kPrintedMicrosoft
    = R"({"access_token":"AT-ms-secret","token_type":"Bearer","refresh_token":"RT-ms-secret","expiry":")";
// The expected text is the same whether the port is found held before the sign-in or rclone itself
// fails to bind it; BusyPortFailsWithoutTouchingItsHolder and the first row of
// SignInOutcomesAreReadFromRcloneOutput cover the two ways.
const std::string kPortBusy = "rclone retornou erro: A porta de login do Google ainda estava ocupada.\n"
                              "Feche abas antigas do navegador e tente Conectar só uma vez.";

// Goes through the core Error because that conversion shapes the text a user reads. Expected texts
// must therefore carry its wording, usually the prefix "rclone retornou erro: ", though the
// refusal of the remote name "-x" comes without it.
std::string shown(const kestrun_rclone::RcloneError& error)
{
    return kestrun_core::Error(error).message();
}

bool sign_in_port_free()
{
    return kestrun_test::loopback_port_free(kestrun_rclone::kOAuthPort);
}

class SignInTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        // Has to come first: the lines below use bin_dir() and root(), which belong to the
        // sandbox.
        SandboxTest::SetUp();
        kestrun_test::install_fake_browser(bin_dir());
        // Captured at trace level, so the search for secrets also covers the most detailed
        // messages.
        log_.emplace(root() / "log.txt", "trace");
        // A sign-in an earlier test left waiting for its browser would hold the port: end it first, but
        // only such leftovers (each test has a network of its own where it can, so there are none).
        ASSERT_TRUE(kestrun_test::sign_in_port_freed(kestrun_rclone::kOAuthPort));
    }

    void TearDown() override
    {
        // The log file lies under the sandbox root, so the capture is dropped before the base
        // class tears the sandbox down.
        log_.reset();
        SandboxTest::TearDown();
    }

    // Relies on rclone reading backend options from environment variables: "DRIVE" gives
    // RCLONE_DRIVE_AUTH_URL and RCLONE_DRIVE_TOKEN_URL. Call it before create_remote, so that the
    // rclone started there gets the fake server's addresses.
    void use_oauth(const OAuthFake& oauth, const char* backend)
    {
        const std::string prefix = std::string("RCLONE_") + backend;
        set_env(prefix + "_AUTH_URL", oauth.auth_url());
        set_env(prefix + "_TOKEN_URL", oauth.token_url());
    }

    [[nodiscard]] std::string browser_log() const { return read_file(bin_dir() / "xdg-open.log"); }
    [[nodiscard]] std::string log_text() const { return log_->text(); }

    // Call it after the sign-ins under test, as it looks at the log text of that moment. It
    // searches for each fake secret by itself, so a token logged in part is found too.
    void expect_no_secret_logged() const
    {
        const std::string logged = log_text();
        for (const char* secret : kFakeTokenSecrets)
            EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " logged in:\n" << logged;
    }

    // Const and shared by the tests; one that needs a shorter limit or another path changes a copy
    // or builds its own.
    const RcloneBinary rclone_ { "/usr/bin/rclone", "rclone v1.60.1" };

private:
    // Optional because the capture needs the sandbox root, which is ready for it in SetUp and not
    // when the fixture is constructed.
    std::optional<kestrun_test::LogCapture> log_;
};

// Running (or asleep), neither gone nor a zombie left for a parent to reap.
bool process_alive(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads like "42 (sleep) S 1 ...". The name in parentheses may itself hold
    // spaces or a ')', so the last ')' is the one that ends it.
    const auto close = stat.rfind(')');
    // The state letter is two places after the ')': in "42 (sleep) S" the ')' is at 9 and the S at
    // 11. Text with no ')', such as an empty one, counts as not alive, and the size check keeps
    // the index inside a truncated line.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives 0 when stat fails, so a comparison with 0600 also fails for a file that is not there.
unsigned mode_of(const fs::path& path)
{
    struct stat info { };
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100600 becomes 0600.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

TEST_F(SignInTest, GoogleDriveSignInWritesVerifiesAndListsTheRemote)
{
    // The old section of the same name must be replaced, and the unrelated one must come through
    // unchanged.
    write_file(rclone_config(), "[other]\ntype = local\n\n[kestrun-gdrive]\ntype = drive\ntoken = old\n");
    OAuthFake oauth(kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");

    const auto result = kestrun_rclone::create_remote(rclone_, "kestrun-gdrive", Provider::GoogleDrive);
    ASSERT_TRUE(result.has_value()) << shown(result.error()) << "\n" << log_text();

    const std::string written = read_file(rclone_config());
    // rclone prints the token in its own form, with the expiry it worked out.
    const std::string section = "[kestrun-gdrive]\ntype = drive\nscope = drive\ntoken = " + kPrintedGoogle;
    // The position is kept because the check of the line end below starts its search where this
    // fixed part stops.
    const auto at = written.find(section);
    ASSERT_NE(at, std::string::npos) << written;
    EXPECT_TRUE(written.ends_with("\"}\n")) << written;
    // The first newline after the fixed part must be the last character of the file. This shows
    // that the token stays on one line and that nothing follows the new section.
    EXPECT_EQ(written.find('\n', at + section.size()), written.size() - 1) << written;
    // First and last occurrence are the same, so the section was replaced and not added a second
    // time.
    EXPECT_EQ(written.find("[kestrun-gdrive]"), written.rfind("[kestrun-gdrive]")) << written;
    EXPECT_EQ(written.find("token = old"), std::string::npos);
    EXPECT_NE(written.find("[other]\ntype = local\n"), std::string::npos) << written;
    // The file holds the refresh token, so its owner alone may read it.
    EXPECT_EQ(mode_of(rclone_config()), 0600U);
    EXPECT_FALSE(fs::exists(rclone_config().string() + ".tmp"));

    const auto remotes = kestrun_rclone::list_remotes_detailed(rclone_);
    ASSERT_TRUE(remotes.has_value()) << shown(remotes.error());
    // The listing is not in file order: the checks above put the new section last in the file, yet
    // it is expected first here.
    EXPECT_EQ(*remotes,
        (std::vector<kestrun_rclone::RemoteInfo> { { "kestrun-gdrive", "drive" }, { "other", "local" } }));

    // One visit by the browser and one exchange of the code for a token; a repeated sign-in would
    // add entries.
    EXPECT_EQ(oauth.requests(), (std::vector<std::string> { "GET /auth", "POST /token" }));
    EXPECT_TRUE(browser_log().starts_with("http://127.0.0.1:53682/auth?state=")) << browser_log();
    EXPECT_NE(log_text().find("remote autorizado"), std::string::npos);
    expect_no_secret_logged();
    EXPECT_TRUE(sign_in_port_free());
}

TEST_F(SignInTest, OneDriveSignInAsksGraphForTheDrive)
{
    OAuthFake oauth(kFakeMicrosoftToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "ONEDRIVE");
    // The two fields of this answer are what must end up as drive_id and drive_type in the
    // section.
    HttpFake graph(
        { HttpFake::Route::answer("/v1.0/me/drive", 200, R"({"id":"b!drive-1","driveType":"business"})") },
        root() / "graph");
    ASSERT_TRUE(graph.started());
    set_env(kestrun_rclone::kGraphUrlVariable, graph.base_url());
    // RCLONE_CONFIG away from the usual place: every step must use it.
    const fs::path custom = root() / "elsewhere/od.conf";
    // The test does not create the "elsewhere" directory itself, so writing the configuration has
    // to work without that help.
    set_env("RCLONE_CONFIG", custom.string());

    const auto result = kestrun_rclone::create_remote(rclone_, "kestrun-onedrive", Provider::OneDrive);
    ASSERT_TRUE(result.has_value()) << shown(result.error()) << "\n" << log_text();

    // A step that ignored RCLONE_CONFIG would leave a file at the usual place.
    EXPECT_FALSE(fs::exists(rclone_config()));
    EXPECT_FALSE(fs::exists(root() / "elsewhere/od.conf.tmp"));
    EXPECT_EQ(mode_of(custom), 0600U);
    const std::string written = read_file(custom);
    const std::string start = "[kestrun-onedrive]\ntype = onedrive\ntoken = " + kPrintedMicrosoft;
    EXPECT_TRUE(written.starts_with(start)) << written;
    EXPECT_TRUE(written.ends_with("\"}\ndrive_id = b!drive-1\ndrive_type = business\n")) << written;
    // Five newlines are the header, type, token, drive_id and drive_type. Together with the checks
    // of start and end this rules out an extra line, which those two alone would let through.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5) << written;
    const auto requests = graph.requests();
    // The first drive lookup succeeded, so no second request to Graph may follow.
    ASSERT_EQ(requests.size(), 1U);
    // The lookup must use the access token that this very sign-in produced.
    EXPECT_EQ(requests[0].authorization, "Bearer AT-ms-secret");
    const auto type = kestrun_rclone::remote_type(rclone_, "kestrun-onedrive");
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, "onedrive");
    EXPECT_TRUE(browser_log().starts_with("http://127.0.0.1:53682/auth?state=")) << browser_log();
    expect_no_secret_logged();
}

TEST_F(SignInTest, FailedSignInsKeepThePreviousRemote)
{
    // Both providers' sections are present in each row, so the comparison of the whole file also
    // notices damage to the one that was not being signed in.
    const std::string before
        = "[kestrun-gdrive]\ntype = drive\nscope = drive\ntoken = {\"access_token\":\"old\"}\n\n"
          "[kestrun-onedrive]\ntype = onedrive\ntoken = {\"access_token\":\"old\"}\n"
          "drive_id = old\ndrive_type = personal\n";
    struct Row {
        const char* name;
        Provider provider;
        bool refuse;
        int graph_status;
        std::string message_start;
    };
    // The first two rows fail within the sign-in. In the third the sign-in succeeds and the drive
    // lookup fails, so the new token must not reach the file before the lookup is done.
    const std::array rows {
        Row { "user refuses the Google sign-in", Provider::GoogleDrive, true, 200,
            "rclone retornou erro: rclone authorize falhou: " },
        Row { "user refuses the Microsoft sign-in", Provider::OneDrive, true, 200,
            "rclone retornou erro: rclone authorize falhou: " },
        Row { "Graph refuses the drive lookup", Provider::OneDrive, false, 403,
            "rclone retornou erro: Microsoft Graph recusou acesso ao OneDrive (403 Forbidden): blocked" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(rclone_config(), before);
        // A directory for each row keeps the fakes' files apart, as the sandbox is shared by the
        // whole loop.
        const auto work = root() / row.name;
        OAuthFake oauth(
            row.provider == Provider::OneDrive ? kFakeMicrosoftToken : kFakeGoogleToken, row.refuse, work);
        ASSERT_TRUE(oauth.started());
        use_oauth(oauth, row.provider == Provider::OneDrive ? "ONEDRIVE" : "DRIVE");
        // Both the single drive and the list of drives answer with the row's status, so with 403
        // neither address offers a way to succeed.
        HttpFake graph({ HttpFake::Route::answer("/v1.0/me/drive", row.graph_status, "blocked"),
                           HttpFake::Route::answer("/v1.0/me/drives", row.graph_status, "blocked") },
            work / "graph");
        ASSERT_TRUE(graph.started());
        set_env(kestrun_rclone::kGraphUrlVariable, graph.base_url());

        const auto name = row.provider == Provider::OneDrive ? "kestrun-onedrive" : "kestrun-gdrive";
        const auto result = kestrun_rclone::create_remote(rclone_, name, row.provider);
        ASSERT_FALSE(result.has_value());
        const std::string message = shown(result.error());
        EXPECT_TRUE(message.starts_with(row.message_start)) << message;
        // In the Graph row a real token was already in hand when the error was made, so the
        // message is searched as well as the log.
        for (const char* secret : kFakeTokenSecrets)
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        EXPECT_EQ(read_file(rclone_config()), before);
        EXPECT_TRUE(sign_in_port_free());
    }
    expect_no_secret_logged();
}

TEST_F(SignInTest, BusyPortFailsWithoutTouchingItsHolder)
{
    const std::string before = "[kestrun-gdrive]\ntype = drive\ntoken = {\"access_token\":\"old\"}\n";
    write_file(rclone_config(), before);
    OAuthFake oauth(kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");
    // The descriptor must stay in a named variable: the port is held until it is closed at the end
    // of the test, and the checks below need it still held.
    const UniqueFd holder = kestrun_test::hold_loopback_port(kestrun_rclone::kOAuthPort, true);
    ASSERT_TRUE(holder.valid());

    const auto result = kestrun_rclone::create_remote(rclone_, "kestrun-gdrive", Provider::GoogleDrive);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(shown(result.error()), kPortBusy);
    // The holder is not ours to end; no browser was opened and nothing was written.
    EXPECT_FALSE(sign_in_port_free());
    EXPECT_FALSE(fs::exists(bin_dir() / "xdg-open.log"));
    // An empty list shows that the refusal came before any step of the sign-in reached the server.
    EXPECT_TRUE(oauth.requests().empty());
    EXPECT_EQ(read_file(rclone_config()), before);
}

TEST_F(SignInTest, LeftoverSignInOfThisUserIsEndedFirst)
{
    OAuthFake oauth(kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");
    // This rclone is started directly by the test, with no sign-in program as its parent, and so
    // counts as a leftover. Without a browser it goes on waiting on the port.
    auto leftover = kestrun_rclone::ChildProcess::spawn(
        { "/usr/bin/rclone", "authorize", "drive", "--auth-no-open-browser" });
    ASSERT_TRUE(leftover.has_value()) << leftover.error().message();
    // create_remote must find the port already taken; called sooner, it could run its clean-up
    // before the leftover had begun to listen.
    ASSERT_TRUE(kestrun_test::wait_for([] { return !sign_in_port_free(); }, std::chrono::seconds(10)));

    const auto result = kestrun_rclone::create_remote(rclone_, "gd", Provider::GoogleDrive);
    ASSERT_TRUE(result.has_value()) << shown(result.error()) << "\n" << log_text();
    const auto ended = leftover->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended.has_value());
    // Signal 9 is SIGKILL, which shows that the leftover was ended and did not finish by itself.
    EXPECT_EQ(ended->signal, std::optional<int>(9));
    EXPECT_NE(read_file(rclone_config()).find("[gd]\ntype = drive\n"), std::string::npos);
}

TEST_F(SignInTest, SignInThatRunsOutOfTimeIsEnded)
{
    // A browser that never comes back: rclone waits for a callback that never arrives. The browser
    // process itself stays open, as the user's own, in the process group of the rclone that opened it.
    const fs::path browser_pid = root() / "browser.pid";
    // The shell's $! is the process id of the sleep just put in the background. The script then
    // exits while the sleep lives on, as a browser window does after its launcher returns.
    const std::string browser = "sleep 120 & echo $! > '" + browser_pid.string() + "'";
    write_script("xdg-open", "#!/bin/sh\n" + browser + "\nexit 0\n");
    OAuthFake oauth(kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");
    struct Row {
        const char* name;
        std::string authorize; // shell lines run for "authorize" in rclone's place; empty: the real rclone
    };
    // In the second row the browser's sleep and the port's holder are both children of the same
    // script, so the clean-up has to end one and spare the other. The last sleep runs in the
    // foreground to keep the script going past the time limit.
    const std::array rows {
        Row { "rclone waits for the browser", "" },
        // The port is held by a process of another name, started by what ran out of time.
        Row { "a helper holds the port",
            browser
                + "; python3 -c 'import socket,time; s=socket.socket(); "
                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", 53682)); "
                  "s.listen(); time.sleep(120)' & sleep 120" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Otherwise the process id written by the previous row could satisfy the wait below before
        // this row's browser had written its own.
        fs::remove(browser_pid);
        RcloneBinary impatient = rclone_;
        // The script replaces just "authorize"; any other command is passed on to the real rclone
        // with its arguments unchanged.
        if (!row.authorize.empty())
            impatient.path = write_script("rclone-fake",
                "#!/bin/sh\ncase \"$1\" in\nauthorize) " + row.authorize
                    + " ;;\n*) exec /usr/bin/rclone \"$@\" ;;\nesac\n");
        // Two seconds make the row short. The expected text still says 5 min, because it is fixed
        // and does not follow this limit.
        impatient.limits.authorize = std::chrono::seconds(2);

        const auto started = std::chrono::steady_clock::now();
        const auto result = kestrun_rclone::create_remote(impatient, "gd", Provider::GoogleDrive);
        ASSERT_FALSE(result.has_value());
        // The bound is well under the 120 seconds of the sleeps, so a create_remote that waited
        // for those processes to finish would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_EQ(shown(result.error()),
            "rclone retornou erro: Login demorou demais (5 min). Feche as abas do Google, tente Conectar de "
            "novo e conclua no navegador uma única vez.");
        // In the second row this shows that the helper was ended too, although its name is not
        // rclone.
        EXPECT_TRUE(sign_in_port_free());

        pid_t pid = 0;
        // The file may be missing or still empty when first read. atoi gives 0 for empty text, so
        // the wait goes on until a real process id is there.
        ASSERT_TRUE(kestrun_test::wait_for([&] {
            pid = static_cast<pid_t>(std::atoi(read_file(browser_pid).c_str()));
            return pid > 0;
        }));
        EXPECT_TRUE(process_alive(pid)) << "the browser was ended with the sign-in";
        ::kill(pid, SIGKILL);
    }
}

TEST_F(SignInTest, RefusesEarlyWhatWouldFailAfterTheSignIn)
{
    OAuthFake oauth(kFakeGoogleToken, false, root() / "oauth");
    ASSERT_TRUE(oauth.started());
    use_oauth(oauth, "DRIVE");
    // Both providers point at the same fake, so a sign-in started by either one would show in its
    // list of requests.
    use_oauth(oauth, "ONEDRIVE");
    struct Row {
        const char* name;
        const char* remote;
        Provider provider;
        std::optional<std::string> config;
        std::optional<std::string> graph_url;
        std::string message_start;
    };
    // Each row has one obstacle that can be seen before the browser opens: the name, the
    // configuration file or the Graph address. The encrypted file is recognised by the marker on
    // its first line.
    const std::array rows {
        Row { "bad name", "my remote", Provider::GoogleDrive, std::nullopt, std::nullopt,
            "rclone retornou erro: nome de remote inválido: my remote" },
        Row { "name read as an option", "-x", Provider::GoogleDrive, std::nullopt, std::nullopt,
            "nome de remoto recusado" },
        Row { "encrypted configuration", "gd", Provider::GoogleDrive, "RCLONE_ENCRYPT_V0:\nabc\n",
            std::nullopt, "rclone retornou erro: A configuração do rclone em " },
        Row { "Graph address in clear text to another host", "od", Provider::OneDrive, std::nullopt,
            "http://graph.example.net", "rclone retornou erro: endereço do Microsoft Graph recusado" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the row without a configuration, so the encrypted one cannot make the row after
        // it fail for the wrong reason.
        fs::remove(rclone_config());
        if (row.config)
            write_file(rclone_config(), *row.config);
        set_env(kestrun_rclone::kGraphUrlVariable, row.graph_url);
        const auto result = kestrun_rclone::create_remote(rclone_, row.remote, row.provider);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(shown(result.error()).starts_with(row.message_start)) << shown(result.error());
    }
    // Checked once after the loop: a browser opened in any row would have left this file behind.
    EXPECT_FALSE(fs::exists(bin_dir() / "xdg-open.log"));
    EXPECT_TRUE(oauth.requests().empty());
}

TEST_F(SignInTest, AnRcloneThatCannotStartGivesTheStartFailureText)
{
    const std::string before = "[gd]\ntype = drive\ntoken = {\"access_token\":\"old\"}\n";
    write_file(rclone_config(), before);
    // No execute bit: refused by the system, also for root.
    const fs::path unusable = write_file(root() / "rclone-unusable", "#!/bin/sh\nexit 0\n");
    fs::permissions(unusable, fs::perms::owner_read | fs::perms::owner_write);
    const RcloneBinary broken { unusable, "broken" };
    const auto result = kestrun_rclone::create_remote(broken, "gd", Provider::GoogleDrive);
    ASSERT_FALSE(result.has_value());
    // The system's reason must reach the user. A failure to start is told apart from an rclone
    // that ran and then failed, which gives "rclone authorize falhou".
    EXPECT_EQ(
        shown(result.error()), "rclone retornou erro: falha ao executar rclone authorize: Permission denied");
    EXPECT_EQ(read_file(rclone_config()), before);
    EXPECT_TRUE(sign_in_port_free());
}

TEST_F(SignInTest, AWriteThatFailsAfterTheSignInKeepsThePreviousSection)
{
    const std::string before = "[gd]\ntype = drive\ntoken = {\"access_token\":\"old\"}\n";
    write_file(rclone_config(), before);
    // rclone's own runs are free of the file-size limit below; the section write of ours is not.
    const std::string token = R"({"access_token":"AT-google-secret","refresh_token":"RT-google-secret"})";
    // The child inherits the file-size limit, hence the ulimit before the real rclone runs. That
    // works without root because the test lowers just the soft limit. The token printed by
    // "authorize" goes through a pipe, to which the limit does not apply.
    const RcloneBinary fake {
        write_script("rclone-fake",
            "#!/bin/sh\ncase \"$1\" in\nauthorize) echo '" + token
                + "'; exit 0 ;;\n*) ulimit -f unlimited; exec /usr/bin/rclone \"$@\" ;;\nesac\n"),
        "fake"
    };
    // A file-size limit makes the write fail as a full disk would, also for root.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, which ends a process by default; with the signal
    // ignored, the write returns an error that the code under test can report.
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // The old file has 49 bytes, so the limit is 57. The new section with its token needs over 100
    // bytes and cannot fit, while a file of the old size still could.
    small.rlim_cur = before.size() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored and checked after the limit and the handler are put back, because a
    // failing ASSERT leaves the function at once and would skip the restoring.
    const auto result = kestrun_rclone::create_remote(fake, "gd", Provider::GoogleDrive);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(shown(result.error()).starts_with("rclone retornou erro: gravar ")) << shown(result.error());
    // The failed write must leave the old file whole, not cut off at the limit.
    EXPECT_EQ(read_file(rclone_config()), before);
}

TEST_F(SignInTest, SignInOutcomesAreReadFromRcloneOutput)
{
    // Scripts in rclone's place: "authorize" does what the row says, everything else is the real rclone.
    const std::string token = R"({"access_token":"AT-google-secret","refresh_token":"RT-google-secret"})";
    struct Row {
        const char* name;
        std::string authorize; // shell lines run for "authorize"
        std::string listremotes; // shell lines run for "listremotes"; empty: the real rclone
        std::optional<std::string> message; // none: success
    };
    // The rows cover both output streams: the token is accepted from standard error as well, and
    // in a failure text it is replaced by a marker while rclone's own words stay. In the flood
    // row, exec makes "yes" take the shell's place, so the process that is ended is the one
    // writing.
    const std::array rows {
        Row { "port taken while signing in",
            "echo 'Error: listen tcp 127.0.0.1:53682: bind: address already in use' >&2; exit 1", "",
            kPortBusy },
        Row { "failure text keeps rclone's words but not the token",
            "echo 'NOTICE: partial' >&2; echo 'Error: boom' >&2; echo '" + token + "'; exit 1", "",
            "rclone retornou erro: rclone authorize falhou: NOTICE: partial\nError: boom [token omitido]" },
        Row { "success without a token", "echo 'all done'; exit 0", "",
            "rclone retornou erro: Não foi possível obter o token do Google/OneDrive. Confirme que o "
            "navegador "
            "abriu, apareceu Success! e volte ao Quillmere sem clicar em Conectar de novo." },
        Row { "token on standard error only", "echo '" + token + "' >&2; exit 0", "", std::nullopt },
        // Without a bound, all of it was kept and then became one error line.
        Row { "a flood on standard error is ended at the limit", "exec yes 'flood flood flood' >&2", "",
            "rclone retornou erro: rclone authorize escreveu mais de 1024 KiB e foi encerrado" },
        Row { "remote missing from the listing", "echo '" + token + "'; exit 0", "echo 'other:'",
            "rclone retornou erro: remote `gd` não apareceu após autorização. O login no navegador pode ter "
            "concluído, mas o rclone não gravou a conta. Tente de novo em Assistente → Conectar." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(rclone_config());
        std::string script = "#!/bin/sh\ncase \"$1\" in\nauthorize) " + row.authorize + " ;;\n";
        // This branch has to stand before the catch-all, since the shell takes the first pattern
        // that matches. With an empty text it is left out, and "listremotes" goes to the real
        // rclone.
        if (!row.listremotes.empty())
            script += "listremotes) " + row.listremotes + " ;;\n";
        script += "*) exec /usr/bin/rclone \"$@\" ;;\nesac\n";
        const RcloneBinary fake { write_script("rclone-fake", script), "fake" };
        const auto result = kestrun_rclone::create_remote(fake, "gd", Provider::GoogleDrive);
        if (row.message) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(shown(result.error()), *row.message);
        } else {
            ASSERT_TRUE(result.has_value()) << shown(result.error());
            // The script's token has no expiry and must be stored exactly as printed, so here the
            // whole line can be compared.
            EXPECT_NE(
                read_file(rclone_config()).find("[gd]\ntype = drive\nscope = drive\ntoken = " + token + "\n"),
                std::string::npos);
        }
    }
    // Runs after all the rows, so it also covers the ones where the token was part of a failed
    // run's output.
    expect_no_secret_logged();
}
