/*
 * Sends desktop notices and checks what arrives on a private session bus, or what is logged when
 * nothing can arrive. DBUS_SESSION_BUS_ADDRESS steers the sender, so it is set before a notice
 * goes out. On the receiving side a python-dbusmock service keeps the calls; deliver() counts
 * them, sends one notice and polls recorded() until the count grows, because the call may return
 * before the message is sent. The failure tests poll the captured log for the debug line instead.
 * The language is shared by the whole process, so TearDown puts it back to "pt".
 */
#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "kestrun/core/glib_handles.hpp"
#include "kestrun/core/i18n.hpp"
#include "kestrun/core/log.hpp"
#include "notify.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace notify = kestrun_cloud_syncd::notify;
using kestrun_core::GRef;
using kestrun_core::GVariantPtr;

namespace {

// Ends at "error=" so that a search matches whatever error text follows.
constexpr const char* kUnavailableLine
    = "DEBUG kestrun_cloud_syncd::notify: notificação desktop indisponível error=";

// One Notify call, its fields in the order of the D-Bus arguments. Actions and hints are kept as
// element counts, since the tests expect none of either.
struct Notification {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string icon;
    std::string title;
    std::string body;
    std::size_t actions = 0;
    std::size_t hints = 0;
    std::int32_t timeout = 0;
};

// The mock records every call; GetMethodCalls gives their arguments.
std::vector<Notification> recorded(const std::string& address)
{
    // A failed connection or call returns this empty list, which deliver() sees as "nothing
    // recorded yet" and polls again.
    std::vector<Notification> out;
    GError* error = nullptr;
    auto connection = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    // Also sets the pointer back to null, which GLib requires before the same variable is passed
    // to the next call.
    g_clear_error(&error);
    if (!connection)
        return out;
    // The reply is an array of (timestamp, arguments) pairs, hence the type (a(tav)). The call
    // gives up after 5000 ms.
    GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.Notifications",
        "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "GetMethodCalls",
        g_variant_new("(s)", "Notify"), G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error));
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply)
        return out;
    GVariantPtr calls(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
        GVariantPtr call(g_variant_get_child_value(calls.get(), i));
        GVariantPtr args(g_variant_get_child_value(call.get(), 1));
        // Every argument comes boxed in a variant, so it is unwrapped here before a typed getter
        // can read it. The result holds its own reference and outlives the box.
        auto arg = [&](gsize n) {
            GVariantPtr boxed(g_variant_get_child_value(args.get(), n));
            return GVariantPtr(g_variant_get_variant(boxed.get()));
        };
        // Notify takes eight arguments. The check stands before the first use of arg(), so the
        // indexes 0 to 7 below are in range.
        if (g_variant_n_children(args.get()) != 8)
            continue;
        Notification note;
        // The string belongs to the temporary variant, which lives until the end of the statement;
        // the assignment copies it in time.
        note.app_name = g_variant_get_string(arg(0).get(), nullptr);
        note.replaces_id = g_variant_get_uint32(arg(1).get());
        note.icon = g_variant_get_string(arg(2).get(), nullptr);
        note.title = g_variant_get_string(arg(3).get(), nullptr);
        note.body = g_variant_get_string(arg(4).get(), nullptr);
        note.actions = g_variant_n_children(arg(5).get());
        note.hints = g_variant_n_children(arg(6).get());
        note.timeout = g_variant_get_int32(arg(7).get());
        out.push_back(std::move(note));
    }
    return out;
}

class NotifyTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Comes after the base set-up because the log file is placed under root().
        log_.emplace(root() / "log.txt", "debug");
    }
    void TearDown() override
    {
        // Capture ends before the sandbox that holds its file is torn down.
        log_.reset();
        kestrun_core::i18n::init_from_config("pt");
        SandboxTest::TearDown();
    }

    [[nodiscard]] std::string log_text() const { return log_->text(); }

    // Runs one notice and waits for the mock to have recorded it.
    Notification deliver(const std::string& address, const std::function<void()>& notice)
    {
        // The mock keeps calls from earlier rows, so the new one is recognised by growth: with 3
        // before, the wait ends once 4 are recorded.
        const std::size_t before = recorded(address).size();
        notice();
        std::vector<Notification> after;
        // An EXPECT, because the ASSERT macros return without a value and this method must return
        // one.
        EXPECT_TRUE(kestrun_test::wait_for(
            [&] {
                after = recorded(address);
                return after.size() > before;
            },
            std::chrono::seconds(10)))
            << log_text();
        // On a timeout an empty Notification is returned, so the caller's field checks fail
        // instead of reading an old call or the back of an empty vector.
        return after.size() > before ? after.back() : Notification {};
    }

    // Command line of the mock notification service. mock("body icon-static") adds the template
    // parameter {"capabilities": "body icon-static"}; nullptr leaves the template's own
    // capabilities in place.
    static std::vector<std::string> mock(const char* capabilities = nullptr)
    {
        std::vector<std::string> argv { "/usr/bin/python3", "-m", "dbusmock", "--template",
            "notification_daemon" };
        if (capabilities != nullptr) {
            argv.emplace_back("-p");
            argv.emplace_back(std::string("{\"capabilities\": \"") + capabilities + "\"}");
        }
        return argv;
    }

private:
    // Optional so that the capture can start after the base SetUp and end before the base
    // TearDown.
    std::optional<kestrun_test::LogCapture> log_;
};

} // namespace

TEST_F(NotifyTest, NoticesInBothLanguages)
{
    kestrun_test::PrivateSessionBus bus(mock());
    ASSERT_TRUE(bus.started());
    // A running bus is not enough: the mock must own its name before the first notice, or that
    // notice would find no service.
    ASSERT_TRUE(bus.wait_for_name("org.freedesktop.Notifications"));
    set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());

    struct Row {
        const char* name;
        const char* language;
        std::function<void()> notice;
        const char* title;
        const char* body;
    };
    // Error texts with "invalid_grant" or "401" give the authorization notice and drop the raw
    // text; others are shown as they are. With the mock's default capabilities the body arrives
    // escaped, "A&B" as "A&amp;B", while a title keeps its "<b>".
    const std::array<Row, 10> rows { {
        { "stale pt", "pt", [] { notify::mount_stale("Google Drive"); }, "Mount interrompido",
            "Google Drive: O processo do mount encerrou. Tente montar novamente." },
        { "stale en", "en", [] { notify::mount_stale("OneDrive"); }, "Mount stopped",
            "OneDrive: The mount process exited. Try mounting again." },
        { "auth pt", "pt", [] { notify::mount_failed("OneDrive", "invalid_grant: Token has expired"); },
            "Autorização expirada", "OneDrive: Reconecte a conta no Assistente do Kestrun Cloud Sync." },
        { "auth en", "en", [] { notify::mount_failed("Drive", "HTTP 401 Unauthorized"); },
            "Authorization expired", "Drive: Reconnect the account in Kestrun Cloud Sync Setup." },
        { "failure pt", "pt", [] { notify::mount_failed("Google Drive", "rede inacessível"); },
            "Falha ao montar nuvem", "Google Drive: rede inacessível" },
        { "failure en", "en", [] { notify::mount_failed("Google Drive", "network is unreachable"); },
            "Cloud mount failed", "Google Drive: network is unreachable" },
        { "failure text escaped", "pt", [] { notify::mount_failed("A&B", "<x> & <y>"); },
            "Falha ao montar nuvem", "A&amp;B: &lt;x&gt; &amp; &lt;y&gt;" },
        { "conflict pt", "pt", [] { notify::conflict("Docs/a.txt"); }, "Conflito de sincronização",
            "Docs/a.txt \u2014 Alterações locais e remotas divergiram. Abra a aba Conflitos." },
        { "conflict en", "en", [] { notify::conflict("R&D <2024>.txt"); }, "Sync conflict",
            "R&amp;D &lt;2024&gt;.txt \u2014 Local and remote changes diverged. Open the Conflicts tab." },
        { "direct", "pt", [] { notify::show("Título <b>", "corpo"); }, "Título <b>", "corpo" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before the notice is sent, since the texts are chosen by the current language.
        kestrun_core::i18n::init_from_config(row.language);
        const Notification note = deliver(bus.address(), row.notice);
        EXPECT_EQ(note.app_name, "Quillmere");
        EXPECT_EQ(note.replaces_id, 0U);
        EXPECT_EQ(note.icon, "com.kestrun.CloudSync");
        EXPECT_EQ(note.title, row.title);
        EXPECT_EQ(note.body, row.body);
        EXPECT_EQ(note.actions, 0U);
        EXPECT_EQ(note.hints, 0U);
        // Milliseconds, so ten seconds on screen.
        EXPECT_EQ(note.timeout, 10000);
    }
    EXPECT_EQ(log_text().find(kUnavailableLine), std::string::npos) << log_text();
}

TEST_F(NotifyTest, BodyStaysPlainWithoutMarkupSupport)
{
    // These capabilities lack body-markup, so the server shows the body literally and escaping
    // would put "&amp;" in front of the user.
    kestrun_test::PrivateSessionBus bus(mock("body icon-static"));
    ASSERT_TRUE(bus.started());
    ASSERT_TRUE(bus.wait_for_name("org.freedesktop.Notifications"));
    set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    kestrun_core::i18n::init_from_config("pt");
    const Notification note = deliver(bus.address(), [] { notify::conflict("R&D <1>.txt"); });
    EXPECT_EQ(note.body, "R&D <1>.txt \u2014 Alterações locais e remotas divergiram. Abra a aba Conflitos.");
    // Text that is not UTF-8 still reaches the desktop, repaired.
    const Notification repaired = deliver(bus.address(), [] { notify::mount_failed("X", "bad \xff byte"); });
    // The lone byte 0xFF becomes U+FFFD, whose UTF-8 form is the three bytes EF BF BD.
    EXPECT_EQ(repaired.body, "X: bad \xEF\xBF\xBD byte");
}

TEST_F(NotifyTest, MissingServiceOrBusOnlyLogsAtDebug)
{
    // Started without a mock: the bus answers, but nobody owns the notification name.
    kestrun_test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.started());
    struct Row {
        const char* name;
        std::string address;
    };
    const std::array<Row, 2> rows { {
        { "bus without a notification service", bus.address() },
        { "no session bus", "unix:path=" + (root() / "no-bus").string() },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_env("DBUS_SESSION_BUS_ADDRESS", row.address);
        // The search starts at the old end of the log, so the second row cannot pass on the line
        // written by the first.
        const auto before = log_text().size();
        notify::mount_stale("Google Drive");
        EXPECT_TRUE(kestrun_test::wait_for(
            [&] { return log_text().find(kUnavailableLine, before) != std::string::npos; },
            std::chrono::seconds(10)))
            << log_text();
    }
    const std::string text = log_text();
    EXPECT_EQ(text.find(" INFO "), std::string::npos) << text;
    EXPECT_EQ(text.find(" WARN "), std::string::npos) << text;
}

namespace {

// Looks for the sender among this process's threads by name. Linux cuts thread names at 15
// characters, exactly the length of this one, and ends the comm file with a newline.
bool notify_thread_running()
{
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        if (kestrun_test::read_file(entry.path() / "comm") == "quillmere-notif\n")
            return true;
    }
    return false;
}

} // namespace

TEST_F(NotifyTest, CallerNeverWaitsForTheBus)
{
    // A socket that accepts connections into its backlog and never answers: the sender hangs there.
    kestrun_core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_un where {};
    where.sun_family = AF_UNIX;
    const std::string socket_path = (root() / "silent.sock").string();
    // Strictly less, so one byte of the zeroed array remains as terminator; copy() below does not
    // write one.
    ASSERT_LT(socket_path.size(), sizeof where.sun_path);
    socket_path.copy(where.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path);

    // Runs on a thread of its own so that a blocking show() appears as a timeout of the wait
    // below.
    auto call = std::async(std::launch::async, [] { notify::show("t", "b"); });
    EXPECT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The sender is still there after show() has returned, which proves that the waiting was left
    // to it.
    EXPECT_TRUE(kestrun_test::wait_for(notify_thread_running, std::chrono::seconds(5)));

    // Closing the socket ends the hung sender, which only logs.
    const auto before = log_text().size();
    listener.reset();
    EXPECT_TRUE(
        kestrun_test::wait_for([&] { return log_text().find(kUnavailableLine, before) != std::string::npos; },
            std::chrono::seconds(10)))
        << log_text();
    // The line in the log comes before the thread's end, so the end is awaited separately.
    EXPECT_TRUE(kestrun_test::wait_for([] { return !notify_thread_running(); }, std::chrono::seconds(5)));
}
