// A stand-in for the service on a test's private session bus: it owns the service's bus name, serves
// the service's interface from the service's own XML, answers every call from a scripted table, and appends
// each call to a log as one JSON line ({"member": "...", "args": [...]}).
//
// The script is a JSON file named by KESTRUN_FAKE_SCRIPT (no variable: every member answers its
// default):
//   {"log": "/path/calls.log",
//    "lacks": ["RemountEnabled"],                 members answered as an older service would
//    "stay_without_name": true,                   keep running when another process owns the name
//    "members": {
//      "ListAccounts": {"reply": "[...]"},         the text result
//      "RemoveAccount": {"error": {"name": "org.freedesktop.DBus.Error.Failed", "message": "..."}},
//      "GetStatus": {"hang": true},               never answered
//      "ResolveConflict": {"delay_ms": 800},       answered (as the rest of the entry says) that much later
//      "ListConflicts": {"wrong_signature": true} answered with a body of the wrong type
//      "GetSyncFolders": {"by_first_arg": {"a1": {"reply": "{}"}, "a2": {...}}}  chosen by the first
//    }}                                          argument (an account id), else the entry itself
// Without an entry a member with a text result answers "[]" (List*, GetSyncProgress), "{}" (the
// others) or "fake-account" (AddAccount); one without a result answers an empty body. GetStatus without
// a scripted reply says {"paused":true} from a PauseSync until a ResumeSync, as the service does.
// Command-line arguments are ignored, so the program can stand in for `kestrun-cloud-syncd serve`.
#include <cstdio>
#include <fstream>
#include <gio/gio.h>
#include <glib-unix.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

constexpr const char* kBusName = "com.kestrun.CloudSync.Daemon";
constexpr const char* kObjectPath = "/com/kestrun/CloudSync";
constexpr const char* kInterface = "com.kestrun.CloudSync1";

struct Fake {
    Json members = Json::object();
    std::set<std::string> lacks;
    std::string log_path;
    GDBusInterfaceInfo* interface = nullptr;
    // Calls the script says never to answer; kept so that nothing answers them.
    std::vector<GDBusMethodInvocation*> hung;
    GMainLoop* loop = nullptr;
    bool stay_without_name = false;
    // Calls logged so far, for the record of the delayed answers.
    std::size_t logged = 0;
    // What PauseSync and ResumeSync last made of sync, which an unscripted GetStatus then says.
    bool paused = false;
};

std::string read_whole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json argument_json(GVariant* value)
{
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value) == TRUE;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
        return g_variant_get_int64(value);
    gchar* printed = g_variant_print(value, TRUE);
    Json out = printed;
    g_free(printed);
    return out;
}

void log_call(Fake& fake, const char* member, GVariant* parameters)
{
    if (fake.log_path.empty())
        return;
    ++fake.logged;
    Json args = Json::array();
    const gsize count = g_variant_n_children(parameters);
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(parameters, i);
        args.push_back(argument_json(child));
        g_variant_unref(child);
    }
    const Json line = { { "member", member }, { "args", args } };
    std::ofstream out(fake.log_path, std::ios::app);
    out << line.dump() << '\n';
}

// The script's entry for one call: the member's, or the one its first argument picks.
Json entry_for(const Fake& fake, const std::string& member, GVariant* parameters)
{
    const auto found = fake.members.find(member);
    if (found == fake.members.end() || !found->is_object())
        return Json::object();
    const auto by_arg = found->find("by_first_arg");
    if (by_arg == found->end() || g_variant_n_children(parameters) == 0)
        return *found;
    GVariant* first = g_variant_get_child_value(parameters, 0);
    const Json key = argument_json(first);
    g_variant_unref(first);
    if (key.is_string() && by_arg->contains(key.get<std::string>()))
        return (*by_arg)[key.get<std::string>()];
    return *found;
}

bool has_text_result(const GDBusMethodInfo* method)
{
    return method->out_args != nullptr && method->out_args[0] != nullptr;
}

std::string default_text(const std::string& member)
{
    if (member.starts_with("List") || member == "GetSyncProgress")
        return "[]";
    if (member == "AddAccount")
        return "fake-account";
    return "{}";
}

// Answers with a body whose type the interface does not declare: a number for a text result, a text
// for an empty one. GDBus refuses to do this through the invocation, so the reply is built by hand.
void reply_wrong_signature(GDBusConnection* connection, GDBusMethodInvocation* invocation, bool text_result)
{
    GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(reply, text_result ? g_variant_new("(i)", 7) : g_variant_new("(s)", "surpresa"));
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(invocation);
}

// Answers one call as its script entry says.
void answer(GDBusConnection* connection, GDBusMethodInvocation* invocation, const Json& entry,
    const std::string& name, bool text_result)
{
    if (entry.value("wrong_signature", false)) {
        reply_wrong_signature(connection, invocation, text_result);
        return;
    }
    if (entry.contains("error")) {
        const auto& error = entry["error"];
        g_dbus_method_invocation_return_dbus_error(invocation,
            error.value("name", "org.freedesktop.DBus.Error.Failed").c_str(),
            error.value("message", "").c_str());
        return;
    }
    if (!text_result) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    const std::string text = entry.value("reply", default_text(name));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
}

// A call whose answer waits for "delay_ms".
struct DelayedAnswer {
    const Fake* fake;
    GDBusConnection* connection;
    GDBusMethodInvocation* invocation;
    Json entry;
    std::string name;
    bool text_result;
};

gboolean answer_later(gpointer data)
{
    const std::unique_ptr<DelayedAnswer> delayed(static_cast<DelayedAnswer*>(data));
    // Each delayed answer in "<log>.answers", with the number of calls logged before it, so that a test
    // can wait for the answer and for what the client does after it.
    if (!delayed->fake->log_path.empty())
        std::ofstream(delayed->fake->log_path + ".answers", std::ios::app)
            << delayed->name << ' ' << delayed->fake->logged << '\n';
    answer(delayed->connection, delayed->invocation, delayed->entry, delayed->name, delayed->text_result);
    return G_SOURCE_REMOVE;
}

void handle_call(GDBusConnection* connection, const gchar* /*sender*/, const gchar* /*path*/,
    const gchar* /*interface*/, const gchar* member, GVariant* parameters, GDBusMethodInvocation* invocation,
    gpointer data)
{
    auto& fake = *static_cast<Fake*>(data);
    log_call(fake, member, parameters);
    const std::string name = member;
    if (fake.lacks.contains(name)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
            ("Unknown method '" + name + "'").c_str());
        return;
    }
    const bool text_result = has_text_result(g_dbus_method_invocation_get_method_info(invocation));
    Json entry = entry_for(fake, name, parameters);
    if (name == "PauseSync" || name == "ResumeSync")
        fake.paused = name == "PauseSync";
    if (name == "GetStatus" && fake.paused && !entry.contains("reply"))
        entry["reply"] = R"({"paused":true})";
    if (entry.value("hang", false)) {
        fake.hung.push_back(invocation);
        return;
    }
    const int delay_ms = entry.value("delay_ms", 0);
    if (delay_ms > 0) {
        g_timeout_add(static_cast<guint>(delay_ms), &answer_later,
            std::make_unique<DelayedAnswer>(
                DelayedAnswer { &fake, connection, invocation, entry, name, text_result })
                .release());
        return;
    }
    answer(connection, invocation, entry, name, text_result);
}

constexpr GDBusInterfaceVTable kVTable = { &handle_call, nullptr, nullptr, {} };

void on_name_acquired(GDBusConnection* /*connection*/, const gchar* name, gpointer /*data*/)
{
    std::fprintf(stderr, "kestrun-fake-service: serving %s\n", name);
}

void on_name_lost(GDBusConnection* /*connection*/, const gchar* name, gpointer data)
{
    auto& fake = *static_cast<Fake*>(data);
    std::fprintf(stderr, "kestrun-fake-service: could not own %s\n", name);
    if (!fake.stay_without_name)
        g_main_loop_quit(fake.loop);
}

gboolean on_terminate(gpointer data)
{
    g_main_loop_quit(static_cast<Fake*>(data)->loop);
    return G_SOURCE_REMOVE;
}

bool load_script(Fake& fake)
{
    const char* script_path = g_getenv("KESTRUN_FAKE_SCRIPT");
    if (script_path == nullptr)
        return true;
    try {
        const Json script = Json::parse(read_whole(script_path));
        fake.members = script.value("members", Json::object());
        fake.log_path = script.value("log", "");
        fake.stay_without_name = script.value("stay_without_name", false);
        for (const auto& member : script.value("lacks", Json::array()))
            fake.lacks.insert(member.get<std::string>());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "kestrun-fake-service: bad script %s: %s\n", script_path, ex.what());
        return false;
    }
    return true;
}

} // namespace

int main()
{
    Fake fake;
    if (!load_script(fake))
        return 2;
    const char* xml_path = g_getenv("KESTRUN_FAKE_INTERFACE");
    const std::string xml = read_whole(xml_path != nullptr ? xml_path : KESTRUN_FAKE_INTERFACE_XML);
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (node == nullptr) {
        std::fprintf(stderr, "kestrun-fake-service: bad interface XML: %s\n", error->message);
        return 2;
    }
    fake.interface = g_dbus_node_info_lookup_interface(node, kInterface);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "kestrun-fake-service: no session bus: %s\n", error->message);
        return 1;
    }
    if (g_dbus_connection_register_object(
            connection, kObjectPath, fake.interface, &kVTable, &fake, nullptr, &error)
        == 0) {
        std::fprintf(stderr, "kestrun-fake-service: cannot register the object: %s\n", error->message);
        return 1;
    }
    fake.loop = g_main_loop_new(nullptr, FALSE);
    const guint owner = g_bus_own_name_on_connection(connection, kBusName,
        G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_name_acquired, &on_name_lost, &fake, nullptr);
    g_unix_signal_add(SIGTERM, &on_terminate, &fake);
    g_unix_signal_add(SIGINT, &on_terminate, &fake);
    g_main_loop_run(fake.loop);
    g_bus_unown_name(owner);
    for (auto* invocation : fake.hung)
        g_object_unref(invocation);
    g_main_loop_unref(fake.loop);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    return 0;
}
