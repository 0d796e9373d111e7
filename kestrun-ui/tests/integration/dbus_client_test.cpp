/*
 * Drives the D-Bus client against a scripted fake service on a private session bus, and checks
 * both what the caller gets back and which calls reached the service. A test hands a JSON script
 * to serve(), which starts the fake and points DBUS_SESSION_BUS_ADDRESS at it; connect() then
 * opens a client through that variable, so serve() has to come first. Replies and errors come from
 * the script, and the calls are read back from the fake as one JSON text per call. Several tests
 * run a table of rows through one client, so the log keeps growing and each row looks only at what
 * was added since it began.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "dbus_client.hpp"
#include "pages/folder_picker_jobs.hpp"
#include "support/fake_service.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox.hpp"

using kestrun_cloud_sync::CloudSync1Proxy;
using kestrun_cloud_sync::DaemonClient;
using kestrun_cloud_sync::kRestartEngineText;
using kestrun_cloud_sync::Result;
using kestrun_cloud_sync::SyncFolderChoice;
using kestrun_test::FakeService;
using testing::HasSubstr;

namespace {

using namespace std::chrono_literals;

// The message of a failed result, "" for a success.
template <class T> std::string failure(const Result<T>& result)
{
    // error() is read only on the failed branch. A failure whose message is empty would look like
    // a success here, so rows that expect "" depend on failures carrying some text.
    return result ? std::string() : result.error().message();
}

// Holds the fake for one test. The pointer stays null until serve() runs, so calls_after() may
// only be used after it.
class DaemonClientTest : public kestrun_test::SandboxTest {
protected:
    // Starts the fake with the script and points this process's session bus at it.
    FakeService& serve(const std::string& script = {})
    {
        // A second serve() in the same test would start the new fake before the old one is
        // destroyed, with both using the same folder.
        fake_ = std::make_unique<FakeService>(root() / "fake", script);
        // EXPECT, because the ASSERT macros return without a value and this function has to return
        // a reference. The test therefore runs on after a failed start.
        EXPECT_TRUE(fake_->started());
        // connect() takes no address, so this variable is what leads it to the fake's bus.
        set_env("DBUS_SESSION_BUS_ADDRESS", fake_->address());
        return *fake_;
    }

    // Gives null when connecting fails, after recording the reason; callers stop on that with
    // ASSERT_TRUE before using the pointer. The client is const, so tests can reach only its const
    // operations.
    std::shared_ptr<const DaemonClient> connect()
    {
        auto proxy = DaemonClient::connect_proxy();
        EXPECT_TRUE(proxy) << failure(proxy);
        // The EXPECT above records a failure but does not stop, so this check keeps the
        // dereference below from touching an empty result.
        if (!proxy)
            return nullptr;
        return std::make_shared<const DaemonClient>(std::move(*proxy));
    }

    // The calls logged since the first `skip`.
    std::vector<std::string> calls_after(std::size_t skip) const
    {
        // A fresh list that can be cut down here without changing what the fake reports next time.
        auto all = fake_->calls();
        // The clamp keeps the end iterator inside the list: with 5 calls and skip 4 the last one
        // is left, and with 2 calls and skip 3 the result is empty.
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())));
        return all;
    }

    std::unique_ptr<FakeService> fake_;
};

} // namespace

TEST_F(DaemonClientTest, ConnectingCallsGetStatusOnly)
{
    auto& fake = serve();
    ASSERT_TRUE(connect());
    // Compares the whole log, so one extra call made while connecting would fail the test as
    // surely as a missing GetStatus. Later tests build on this when they count calls from after
    // connect().
    EXPECT_EQ(fake.calls(), std::vector<std::string> { R"({"args":[],"member":"GetStatus"})" });
}

// A missing member, object, interface or service all read as the restart text, while other bus
// errors keep the service's own message. GetStatus is left out of the script, so connecting still
// works and each failure belongs to the call under test.
TEST_F(DaemonClientTest, BusErrorsAsTheUserReadsThem)
{
    // The json delimiter is needed because one message holds a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    serve(R"json({"lacks": ["RemoveAccount"], "members": {
        "SetAccountEnabled": {"error": {"name": "org.freedesktop.DBus.Error.Failed", "message": "conta não encontrada"}},
        "SetSyncFolders": {"error": {"name": "org.freedesktop.DBus.Error.Failed", "message": ""}},
        "ResolveConflict": {"error": {"name": "org.freedesktop.DBus.Error.InvalidArgs",
                                      "message": "choice inválido (local|remote|both)"}},
        "ReloadConfig": {"error": {"name": "org.freedesktop.DBus.Error.UnknownObject", "message": "no object"}},
        "RemountEnabled": {"error": {"name": "org.freedesktop.DBus.Error.UnknownInterface", "message": "x"}},
        "PauseSync": {"error": {"name": "org.freedesktop.DBus.Error.ServiceUnknown", "message": "x"}},
        "ResumeSync": {"wrong_signature": true},
        "ListAccounts": {"wrong_signature": true}
    }})json");
    const auto client = connect();
    ASSERT_TRUE(client);
    // Each call returns the failure text and not the result itself, so operations with different
    // result types fit in one table.
    struct Row {
        const char* name;
        std::function<std::string(const DaemonClient&)> call;
        std::string error;
    };
    const std::array rows {
        Row { "a member the service lacks", [](auto& c) { return failure(c.remove_account("a1")); },
            std::string(kRestartEngineText) },
        Row { "a failure passes its message through",
            [](auto& c) { return failure(c.set_account_enabled("a1", true)); }, "conta não encontrada" },
        Row { "a failure without a message",
            [](auto& c) { return failure(c.set_sync_folders("a1", true, {})); },
            "org.freedesktop.DBus.Error.Failed: no details" },
        Row { "the service's refusals pass their message through",
            [](auto& c) { return failure(c.resolve_conflict(1, "x")); },
            "choice inválido (local|remote|both)" },
        Row { "unknown object", [](auto& c) { return failure(c.reload_config()); },
            std::string(kRestartEngineText) },
        Row { "unknown interface", [](auto& c) { return failure(c.remount_enabled()); },
            std::string(kRestartEngineText) },
        Row { "unknown service", [](auto& c) { return failure(c.pause_sync()); },
            std::string(kRestartEngineText) },
    };
    // The trace adds the row's name to a failure, and EXPECT lets the remaining rows run after one
    // has failed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(*client), row.error);
    }

    // A reply of the wrong type is an error, whether a text or nothing was expected.
    const std::string empty_expected = failure(client->resume_sync());
    // Only the member's name is required in the text, which is enough to tell which call got the
    // odd reply.
    EXPECT_THAT(empty_expected, HasSubstr("ResumeSync"));
    const std::string text_expected = failure(client->accounts());
    EXPECT_THAT(text_expected, HasSubstr("ListAccounts"));
    // A reply of the wrong type must stay distinct from the errors that ask the user to restart.
    EXPECT_NE(text_expected, kRestartEngineText);
}

TEST_F(DaemonClientTest, NobodyOwningTheNameMeansRestart)
{
    // A bus with nothing on it takes the place of the fake, so fake_ stays null in this test.
    const kestrun_test::PrivateSessionBus empty_bus;
    ASSERT_TRUE(empty_bus.started());
    set_env("DBUS_SESSION_BUS_ADDRESS", empty_bus.address());

    const auto proxy = DaemonClient::connect_proxy();
    ASSERT_FALSE(proxy);
    // The failure has two layers: the message is what the user sees first, and the restart text
    // that explains it is kept as its single cause.
    EXPECT_EQ(proxy.error().message(), "Quillmere não respondeu. Feche e abra o aplicativo novamente.");
    EXPECT_EQ(proxy.error().causes(), std::vector<std::string> { std::string(kRestartEngineText) });

    // A client whose service went away reads the same way.
    GError* error = nullptr;
    // The connection is built by hand because connect_proxy() has just been shown to fail on this
    // bus. The message bus flag makes GDBus introduce itself to the bus, which is required before
    // calls can be sent through it. adopt() takes over the reference that the constructor function
    // returns.
    auto connection = kestrun_core::GRef<GDBusConnection>::adopt(
        g_dbus_connection_new_for_address_sync(empty_bus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
    // GLib sets error when no connection is returned, and the streamed part is evaluated only when
    // the assertion fails, so error is not read while still null.
    ASSERT_TRUE(connection) << error->message;
    // Building the client straight from a proxy skips the GetStatus probe, so the first call to
    // meet the missing service is accounts().
    const DaemonClient orphan { CloudSync1Proxy(std::move(connection)) };
    EXPECT_EQ(failure(orphan.accounts()), kRestartEngineText);
}

TEST_F(DaemonClientTest, AHungGetStatusEndsAtTheConnectLimit)
{
    // The fake takes the GetStatus call but does not answer it, so only the client's own limit can
    // end the wait.
    serve(R"json({"members": {"GetStatus": {"hang": true}}})json");
    // A steady clock keeps the measurement right even if the system time is changed during the
    // wait.
    const auto started = std::chrono::steady_clock::now();
    const auto proxy = DaemonClient::connect_proxy();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().message(), "Timeout ao falar com o motor do Quillmere.");
    // The lower bound shows that the error came from waiting and not from an immediate refusal.
    // The upper bound shows that the connect limit applied, well short of the 25 seconds GDBus
    // waits by default.
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 7s);
}

TEST_F(DaemonClientTest, FolderChoiceReplies)
{
    // The fake picks the reply by the first argument, so the account id names the case. Each reply
    // is itself JSON text inside a JSON string, hence the escaped quotes.
    serve(R"json({"members": {"GetSyncFolders": {"by_first_arg": {
        "empty": {"reply": "{}"},
        "mixed": {"reply": "{\"sync_all\": false, \"folders\": [\"A\", 1, \"B\"]}"},
        "list": {"reply": "[1, 2]"},
        "mistyped": {"reply": "{\"sync_all\": \"no\", \"folders\": \"A\"}"},
        "garbage": {"reply": "não é JSON"}
    }}}})json");
    const auto client = connect();
    ASSERT_TRUE(client);
    struct Row {
        const char* account;
        SyncFolderChoice expected;
    };
    // Each field falls back on its own: sync_all to true, folders to an empty list. In "mixed" the
    // number 1 is dropped and A and B are kept in order; in "mistyped" neither the text "no" nor
    // the text "A" has the right type, so both defaults apply. A reply that is a list has no
    // fields and ends the same way.
    const std::array rows {
        Row { "empty", { true, {} } },
        Row { "mixed", { false, { "A", "B" } } },
        Row { "list", { true, {} } },
        Row { "mistyped", { true, {} } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.account);
        const auto choice = client->get_sync_folders(row.account);
        // Has to stop the test, since the next line dereferences the choice.
        ASSERT_TRUE(choice) << failure(choice);
        EXPECT_EQ(*choice, row.expected);
    }
    // Text that does not parse is reported as a failure, unlike valid JSON of the wrong shape,
    // which falls back to the defaults above.
    EXPECT_THAT(failure(client->get_sync_folders("garbage")), HasSubstr("syntax error"));
}

// The four list operations do not treat a bad reply alike: root folders and progress come back
// empty, while accounts and conflicts fail with a message that gives the position.
TEST_F(DaemonClientTest, ListRepliesThatAreNotLists)
{
    serve(R"json({"members": {
        "ListRootFolders": {"by_first_arg": {
            "object": {"reply": "{}"},
            "two": {"reply": "[{\"name\":\"Docs\",\"path\":\"Docs\"},{\"name\":\"Fotos\",\"path\":\"Fotos\"}]"}}},
        "ListAccounts": {"reply": "{}"},
        "GetSyncProgress": {"reply": "[{\"account_id\": 5}]"},
        "ListConflicts": {"reply": "[{\"account_id\": 5}]"}
    }})json");
    const auto client = connect();
    ASSERT_TRUE(client);

    const auto not_a_list = client->list_root_folders("object");
    ASSERT_TRUE(not_a_list) << failure(not_a_list);
    EXPECT_TRUE(not_a_list->empty());
    const auto two = client->list_root_folders("two");
    ASSERT_TRUE(two) << failure(two);
    // The outer parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(*two, (std::vector<kestrun_core::RootFolderDto> { { "Docs", "Docs" }, { "Fotos", "Fotos" } }));

    // The reply is an object, so reading fails at its very first character.
    EXPECT_EQ(failure(client->accounts()), "invalid type: map, expected a sequence at line 1 column 1");
    // The entry has a number where the account id should be, and the outcome is a successful,
    // empty list.
    const auto progress = client->sync_progress();
    ASSERT_TRUE(progress) << failure(progress);
    EXPECT_TRUE(progress->empty());
    // The same text as for progress, but here it is an error. Column 17 is the digit 5: the key
    // with its quotes ends at column 14, then come the colon at 15 and the space at 16.
    EXPECT_EQ(
        failure(client->conflicts()), "invalid type: integer `5`, expected a string at line 1 column 17");
}

TEST_F(DaemonClientTest, EachOperationCallsItsMemberWithItsArguments)
{
    // With an empty script the fake's default replies must be readable by the client, since each
    // row expects its call to succeed.
    auto& fake = serve();
    const auto client = connect();
    ASSERT_TRUE(client);
    // The call is reduced to whether it succeeded; what matters here is the logged text, which
    // fixes the member name, the argument order and the argument types.
    struct Row {
        const char* name;
        std::function<bool(const DaemonClient&)> call;
        const char* logged;
    };
    // The negative id in "resolve" shows that the number travels as a signed value. The two folder
    // choice members are not in this table; the folder dialog jobs below cover their arguments.
    const std::array rows {
        Row { "accounts", [](auto& c) { return c.accounts().has_value(); },
            R"({"args":[],"member":"ListAccounts"})" },
        Row { "root folders", [](auto& c) { return c.list_root_folders("a1").has_value(); },
            R"({"args":["a1"],"member":"ListRootFolders"})" },
        Row { "enable", [](auto& c) { return c.set_account_enabled("a1", false).has_value(); },
            R"({"args":["a1",false],"member":"SetAccountEnabled"})" },
        Row { "remove", [](auto& c) { return c.remove_account("a1").has_value(); },
            R"({"args":["a1"],"member":"RemoveAccount"})" },
        Row { "resolve", [](auto& c) { return c.resolve_conflict(-5, "both").has_value(); },
            R"({"args":[-5,"both"],"member":"ResolveConflict"})" },
        Row { "reload", [](auto& c) { return c.reload_config().has_value(); },
            R"({"args":[],"member":"ReloadConfig"})" },
        Row { "remount", [](auto& c) { return c.remount_enabled().has_value(); },
            R"({"args":[],"member":"RemountEnabled"})" },
        Row { "progress", [](auto& c) { return c.sync_progress().has_value(); },
            R"({"args":[],"member":"GetSyncProgress"})" },
        Row { "conflicts", [](auto& c) { return c.conflicts().has_value(); },
            R"({"args":[],"member":"ListConflicts"})" },
        Row { "pause", [](auto& c) { return c.pause_sync().has_value(); },
            R"({"args":[],"member":"PauseSync"})" },
        Row { "resume", [](auto& c) { return c.resume_sync().has_value(); },
            R"({"args":[],"member":"ResumeSync"})" },
        Row { "purge", [](auto& c) { return c.purge_all_local_data().has_value(); },
            R"({"args":[],"member":"PurgeAllLocalData"})" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken before the call, so that GetStatus from connecting and the calls of earlier rows
        // are left out. For the first row this is 1, and only ListAccounts remains.
        const std::size_t before = fake.calls().size();
        EXPECT_TRUE(row.call(*client));
        // Comparing with a list of one also catches an operation that sends its call twice or adds
        // another.
        EXPECT_EQ(calls_after(before), std::vector<std::string> { row.logged });
    }
}

TEST_F(DaemonClientTest, FolderDialogJobsCallInOrderAndStopAtTheFirstFailure)
{
    // The account id selects the step that fails: "bad" at ListRootFolders or SetSyncFolders,
    // "old" at GetSyncFolders, "bad2" at SetAccountEnabled. Other ids get the member's general
    // reply.
    auto& fake = serve(R"json({"members": {
        "ListRootFolders": {"reply": "[{\"name\":\"Docs\",\"path\":\"Docs\"}]",
            "by_first_arg": {"bad": {"error": {"name": "org.freedesktop.DBus.Error.Failed", "message": "sem rede"}}}},
        "GetSyncFolders": {"reply": "{\"sync_all\": false, \"folders\": [\"Docs\"]}",
            "by_first_arg": {"old": {"error": {"name": "org.freedesktop.DBus.Error.UnknownMethod",
                                               "message": "Unknown method 'GetSyncFolders'"}}}},
        "SetSyncFolders": {"by_first_arg": {"bad": {"error": {"name": "org.freedesktop.DBus.Error.Failed",
                                                               "message": "pastas recusadas"}}}},
        "SetAccountEnabled": {"by_first_arg": {"bad2": {"error": {"name": "org.freedesktop.DBus.Error.Failed",
                                                                   "message": "sync pausado"}}}}
    }})json");
    const auto client = connect();
    ASSERT_TRUE(client);
    using kestrun_cloud_sync::load_folder_dialog;
    using kestrun_cloud_sync::save_folder_selection;
    // The logged list holds the calls in order, so a row checks the sequence and also where the
    // job stopped.
    struct Row {
        const char* name;
        std::function<std::string(const DaemonClient&)> job;
        std::string error;
        std::vector<std::string> logged;
    };
    // For the save job the last argument asks for the account to be enabled too. False sends
    // SetSyncFolders alone; true adds SetAccountEnabled, but only once the save has succeeded.
    // When enabling fails, the saved folders are not undone: the log of the last row ends with the
    // failed enable.
    const std::array rows {
        Row { "load",
            [](auto& c) {
                const auto data = load_folder_dialog(c, "a1");
                // A failed load has no data to compare; its message goes back to the row and fails
                // the test there.
                if (data) {
                    EXPECT_EQ(data->root_folders,
                        (std::vector<kestrun_core::RootFolderDto> { { "Docs", "Docs" } }));
                    EXPECT_EQ(data->choice, (SyncFolderChoice { false, { "Docs" } }));
                }
                return failure(data);
            },
            "",
            { R"({"args":["a1"],"member":"ListRootFolders"})",
                R"({"args":["a1"],"member":"GetSyncFolders"})" } },
        Row { "load with the folder list failing",
            [](auto& c) { return failure(load_folder_dialog(c, "bad")); }, "sem rede",
            { R"({"args":["bad"],"member":"ListRootFolders"})" } },
        Row { "load from a service older than GetSyncFolders",
            [](auto& c) { return failure(load_folder_dialog(c, "old")); }, std::string(kRestartEngineText),
            { R"({"args":["old"],"member":"ListRootFolders"})",
                R"({"args":["old"],"member":"GetSyncFolders"})" } },
        Row { "save without enabling",
            [](auto& c) {
                // The folders travel as one string argument holding a JSON list, so their quotes
                // appear escaped in the log. The umbrella sign shows that characters outside ASCII
                // arrive unchanged.
                return failure(save_folder_selection(c, "a1", false, { "Docs", "Fotos ☂" }, false));
            },
            "", { R"({"args":["a1",false,"[\"Docs\",\"Fotos ☂\"]"],"member":"SetSyncFolders"})" } },
        Row { "save and enable, nothing chosen",
            [](auto& c) { return failure(save_folder_selection(c, "a1", true, {}, true)); }, "",
            { R"({"args":["a1",true,"[]"],"member":"SetSyncFolders"})",
                R"({"args":["a1",true],"member":"SetAccountEnabled"})" } },
        Row { "save failing sends no enable",
            [](auto& c) { return failure(save_folder_selection(c, "bad", false, { "Docs" }, true)); },
            "pastas recusadas", { R"({"args":["bad",false,"[\"Docs\"]"],"member":"SetSyncFolders"})" } },
        Row { "enable failing after the save",
            [](auto& c) { return failure(save_folder_selection(c, "bad2", false, { "Docs" }, true)); },
            "sync pausado",
            { R"({"args":["bad2",false,"[\"Docs\"]"],"member":"SetSyncFolders"})",
                R"({"args":["bad2",true],"member":"SetAccountEnabled"})" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = fake.calls().size();
        // The job has to run before the log is read below, because the log is compared with what
        // this call added.
        EXPECT_EQ(row.job(*client), row.error);
        EXPECT_EQ(calls_after(before), row.logged);
    }
}

TEST_F(DaemonClientTest, OneClientServesManyThreadsAtOnce)
{
    serve(R"json({"members": {"ListAccounts": {"reply": "[]"}}})json");
    const auto client = connect();
    ASSERT_TRUE(client);
    // Atomic because eight threads add to it at the same time.
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Captures by reference, which holds because the threads are joined before client and
        // answered go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (client->accounts())
                    ++answered;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Read after the joins, so the count is final: 8 threads with 10 calls each give 80, and a
    // single failed call would lower it.
    EXPECT_EQ(answered.load(), 80);
}
