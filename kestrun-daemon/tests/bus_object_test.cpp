/*
 * Holds the service to what a bus client can observe: its exact introspection text, its errors for
 * unknown members and properties, the order of a pause's signal and reply, and which calls answer
 * during a slow mount. The first two tests use the fixture's call helper. The ordering test needs
 * to see raw messages, so RecordingClient puts a filter on its own connection and logs signals and
 * replies as they arrive. The last test leaves one call blocked in a second thread and times two
 * others against it.
 */
#include <array>
#include <chrono>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace kestrun_bus_test;
using kestrun_test::bus_text;

// What a client sees when it introspects the object.
constexpr const char* kIntrospection
    = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping">
    </method>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="props" type="a{sv}" direction="out"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="com.kestrun.CloudSync1">
    <method name="ListAccounts">
      <arg type="s" direction="out"/>
    </method>
    <method name="AddAccount">
      <arg name="provider" type="s" direction="in"/>
      <arg name="remote" type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="RemoveAccount">
      <arg name="account_id" type="s" direction="in"/>
    </method>
    <method name="Mount">
      <arg name="account_id" type="s" direction="in"/>
    </method>
    <method name="Unmount">
      <arg name="account_id" type="s" direction="in"/>
    </method>
    <method name="SetAccountEnabled">
      <arg name="account_id" type="s" direction="in"/>
      <arg name="enabled" type="b" direction="in"/>
    </method>
    <method name="RemountEnabled">
    </method>
    <method name="GetSyncProgress">
      <arg type="s" direction="out"/>
    </method>
    <method name="PurgeAllLocalData">
    </method>
    <method name="GetStatus">
      <arg type="s" direction="out"/>
    </method>
    <method name="PauseSync">
    </method>
    <method name="ResumeSync">
    </method>
    <method name="PinPath">
      <arg name="account_id" type="s" direction="in"/>
      <arg name="remote_path" type="s" direction="in"/>
    </method>
    <method name="UnpinPath">
      <arg name="account_id" type="s" direction="in"/>
      <arg name="remote_path" type="s" direction="in"/>
      <arg name="delete_local" type="b" direction="in"/>
    </method>
    <method name="ListPins">
      <arg name="account_id" type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="SyncPin">
      <arg name="account_id" type="s" direction="in"/>
      <arg name="remote_path" type="s" direction="in"/>
    </method>
    <method name="ReloadConfig">
    </method>
    <method name="StartMirror">
      <arg name="account_id" type="s" direction="in"/>
    </method>
    <method name="StopMirror">
      <arg name="account_id" type="s" direction="in"/>
    </method>
    <method name="RunMirrorNow">
      <arg name="account_id" type="s" direction="in"/>
    </method>
    <method name="ListConflicts">
      <arg type="s" direction="out"/>
    </method>
    <method name="ResolveConflict">
      <arg name="conflict_id" type="x" direction="in"/>
      <arg name="choice" type="s" direction="in"/>
    </method>
    <method name="ListRootFolders">
      <arg name="account_id" type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="GetSyncFolders">
      <arg name="account_id" type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="SetSyncFolders">
      <arg name="account_id" type="s" direction="in"/>
      <arg name="sync_all" type="b" direction="in"/>
      <arg name="folders_json" type="s" direction="in"/>
    </method>
    <!--
     Resolve caminho local sob ~/Kestrun → conta + remote_path (JSON).
     -->
    <method name="ResolvePath">
      <arg name="local_path" type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="StatusChanged">
      <arg name="status_json" type="s"/>
    </signal>
  </interface>
</node>)xml";

class BusObjectTest : public BusTest { };

// The comparison is byte for byte, so a changed argument name, order or even blank in the
// service's text needs the same change in kIntrospection, its Portuguese comment included.
TEST_F(BusObjectTest, IntrospectionIsThePublishedText)
{
    start_ready_service();
    const auto reply = call("org.freedesktop.DBus.Introspectable.Introspect");
    ASSERT_TRUE(reply.ok) << reply.raw;
    // The raw string ends at the closing node tag; the service's text has one newline after it.
    EXPECT_EQ(reply.text, std::string(kIntrospection) + "\n");
}

TEST_F(BusObjectTest, UnknownMembersAndPropertiesAnswerWithTheirOwnTexts)
{
    start_ready_service();
    struct Row {
        const char* name;
        const char* method;
        std::vector<std::string> arguments;
        const char* error_name;
        const char* error_message;
    };
    // Names match exactly, so a lower-case first letter or a missing last one is unknown, and
    // StatusChanged is unknown as a method because the interface has it as a signal. The interface
    // publishes no properties, so both reading and writing one must fail. The arguments are
    // GVariant text, in which <'1.0'> is a variant holding a string.
    const std::array<Row, 5> rows { {
        { "letter case", "getStatus", {}, "org.freedesktop.DBus.Error.UnknownMethod",
            "Unknown method 'getStatus'" },
        { "one letter missing", "GetStatu", {}, "org.freedesktop.DBus.Error.UnknownMethod",
            "Unknown method 'GetStatu'" },
        { "no such member", "StatusChanged", {}, "org.freedesktop.DBus.Error.UnknownMethod",
            "Unknown method 'StatusChanged'" },
        { "read a property", "org.freedesktop.DBus.Properties.Get",
            { bus_text("com.kestrun.CloudSync1"), bus_text("paused") },
            "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'paused'" },
        { "write a property", "org.freedesktop.DBus.Properties.Set",
            { bus_text("com.kestrun.CloudSync1"), bus_text("Version"), "<'1.0'>" },
            "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'Version'" },
    } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = call(row.method, row.arguments);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error_name, row.error_name) << reply.raw;
        EXPECT_EQ(reply.error_message, row.error_message) << reply.raw;
    }
    const auto all = call("org.freedesktop.DBus.Properties.GetAll", { bus_text("com.kestrun.CloudSync1") });
    ASSERT_TRUE(all.ok) << all.raw;
    // GetAll succeeds with nothing to list. An empty dictionary has no entries to show its type,
    // so GVariant text puts @a{sv} in front.
    EXPECT_EQ(all.text, "@a{sv} {}");
}

// A client of the test's own that records, in arrival order, every StatusChanged and the replies to its
// own calls.
class RecordingClient {
public:
    explicit RecordingClient(const std::string& address)
    {
        connection_ = kestrun_test::open_bus_connection(address);
        if (connection_ == nullptr)
            return;
        // Added before the match rule, so a signal let through by the rule cannot arrive before
        // there is a filter to log it. The filter gets a bare pointer to this object, which is why
        // the object must stay where it is and cannot be copied.
        filter_ = g_dbus_connection_add_filter(connection_, record, this, nullptr);
        // The match rule that lets the signal reach this connection.
        GVariant* reply = kestrun_test::call_bus_daemon(connection_, "AddMatch",
            g_variant_new("(s)", "type='signal',interface='com.kestrun.CloudSync1',member='StatusChanged'"));
        if (reply != nullptr)
            g_variant_unref(reply);
    }
    RecordingClient(const RecordingClient&) = delete;
    RecordingClient& operator=(const RecordingClient&) = delete;
    ~RecordingClient()
    {
        if (connection_ == nullptr)
            return;
        g_dbus_connection_remove_filter(connection_, filter_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    [[nodiscard]] bool connected() const { return connection_ != nullptr; }

    // Calls a member without arguments and records its reply; true when it succeeded.
    bool call(const char* method)
    {
        // The reply is logged by the filter and not here. This thread wakes after the message has
        // passed the filter, so an entry made here could land behind a signal that arrived later.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, "com.kestrun.CloudSync.Daemon",
            "/com/kestrun/CloudSync", "com.kestrun.CloudSync1", method, nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (reply == nullptr) {
            // The reason is dropped, and a failed call leaves no entry in events_ either, as
            // record logs method returns and not errors.
            g_clear_error(&error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    // "signal <status text>" or "reply", in arrival order.
    [[nodiscard]] std::vector<std::string> events()
    {
        // GDBus runs filters on its own worker thread, so events_ may grow while a test asks for
        // it; the lock covers the copy.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // Sees the connection's messages in both directions. Returning the message passes it on
    // unchanged; returning null would drop it, and call would then wait for its reply until the
    // timeout.
    static GDBusMessage* record(
        GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self_data)
    {
        auto* self = static_cast<RecordingClient*>(self_data);
        if (!incoming)
            return message;
        std::lock_guard lock(self->mutex_);
        const auto type = g_dbus_message_get_message_type(message);
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL
            && g_strcmp0(g_dbus_message_get_member(message), "StatusChanged") == 0) {
            const char* text = nullptr;
            // The &s format borrows the text from the message body, so it is copied into the event
            // string before the message moves on.
            g_variant_get(g_dbus_message_get_body(message), "(&s)", &text);
            self->events_.push_back(std::string("signal ") + text);
        } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN
            && g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) {
            // Replies from the bus daemon, such as the one to AddMatch, are left out by their
            // sender; they would otherwise add to the count and shift the positions that the test
            // checks.
            self->events_.push_back("reply");
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
    guint filter_ = 0;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(BusObjectTest, EachPauseSendsItsStatusSignalBeforeItsReply)
{
    start_ready_service();
    RecordingClient client(address());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.call("PauseSync"));
    // Already paused by now, yet expected to send the signal and store the event again.
    ASSERT_TRUE(client.call("PauseSync"));
    ASSERT_TRUE(client.call("GetStatus"));
    // A signal that lost the race against its reply would show up after it; wait for stragglers.
    std::this_thread::sleep_for(300ms);
    const auto events = client.events();
    // Two pauses give signal, reply, signal, reply, and GetStatus adds one reply. An ASSERT,
    // because the indexes up to 4 below need all five entries.
    ASSERT_EQ(events.size(), 5U);
    for (const std::size_t i : { 0U, 2U }) {
        EXPECT_TRUE(events[i].starts_with("signal ")) << events[i];
        EXPECT_TRUE(contains(events[i], "\"paused\": true")) << events[i];
        EXPECT_EQ(events[i + 1], "reply");
    }
    EXPECT_EQ(events[4], "reply") << "GetStatus sends no signal";
    EXPECT_EQ(sql("SELECT count(*) FROM sync_events WHERE kind = 'pause' AND message = 'sync pausado'"), "2");
}

// A mount whose rclone is slow to answer holds the service mutex all that time.
TEST_F(BusObjectTest, ProgressAnswersAtOnceAndStatusAfterASlowMount)
{
    // The mount wrapper sleeps 4 seconds and then exits with 1. That is twice the 2 seconds at
    // which the checks below divide an answer at once from one that had to wait.
    write_config({ google() }, "mount_timeout_secs = 1\n");
    // The service's children read the wrapper's behaviour from the environment it starts with.
    set_wrapper_behaviour({ .when_arg = "mount", .sleep_secs = 4, .exit_code = 1 });
    start_ready_service();

    // Both are written by the second thread without a lock, so they may be read only after the
    // join.
    kestrun_test::BusReply mounted;
    std::chrono::steady_clock::time_point mount_replied;
    // Mount blocks until it is answered, so it needs a thread of its own while this one asks the
    // other questions.
    std::thread mount_call([&] {
        mounted = call("Mount", { bus_text(kGoogleId) });
        mount_replied = std::chrono::steady_clock::now();
    });
    // Waits for a recorded call that starts with mount. Only then is the mount surely under way;
    // asking earlier could measure a service that was still idle.
    const bool started = kestrun_test::wait_for(
        [&] {
            for (const auto& words : recorded_calls())
                if (!words.empty() && words.front() == "mount")
                    return true;
            return false;
        },
        20s);
    // EXPECT and not ASSERT: returning here would destroy a thread that was not joined, which ends
    // the whole program.
    EXPECT_TRUE(started);

    const auto asked = std::chrono::steady_clock::now();
    const auto progress = call("GetSyncProgress");
    const auto progress_took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(progress.ok) << progress.raw;
    // The restore's preparation of the account left its "scanning" record.
    EXPECT_TRUE(progress.text.starts_with("[{\"account_id\":\"" + std::string(kGoogleId))) << progress.text;
    const auto status_asked = std::chrono::steady_clock::now();
    const auto status = call("GetStatus");
    const auto status_took = std::chrono::steady_clock::now() - status_asked;
    mount_call.join();

    EXPECT_LT(progress_took, 2s) << "GetSyncProgress waited for the service mutex";
    // asked + progress_took is the moment the progress answer came. It must lie before the mount's
    // reply, however slow the machine is.
    EXPECT_LT(asked + progress_took, mount_replied);
    EXPECT_TRUE(status.ok) << status.raw;
    // It waits its turn behind the mount (and may be answered just before the mount's own reply, whose
    // status signal queues behind it).
    EXPECT_GT(status_took, 2s) << "GetStatus answered while the mount held the service";
    // The wrapper's exit status 1 makes the mount fail, which reaches the client as the general
    // D-Bus error Failed.
    EXPECT_FALSE(mounted.ok);
    EXPECT_EQ(mounted.error_name, "org.freedesktop.DBus.Error.Failed") << mounted.raw;
}

} // namespace
