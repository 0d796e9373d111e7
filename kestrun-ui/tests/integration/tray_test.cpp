// The tray item on a private session bus with a stand-in watcher, driven as a tray host drives it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox.hpp"
#include "support/tray_host.hpp"
#include "tray/tray.hpp"

using kestrun_cloud_sync::tray::spawn_tray;
using kestrun_cloud_sync::tray::TrayCommand;
using kestrun_cloud_sync::tray::TrayCommandReceiver;
using testing::HasSubstr;

namespace {

using namespace std::chrono_literals;

// Both fixtures depend on this text. A failed start must log it, and TrayItemTest's SetUp takes
// its absence as the sign that the tray came up.
constexpr const char* kWarning = "bandeja StatusNotifier indisponível";

// The next command the tray sends, waiting a little for its thread.
std::optional<TrayCommand> next_command(const TrayCommandReceiver& commands)
{
    // The predicate stores what try_receive() takes off the channel, because a command taken there
    // cannot be read again. The result of the wait is dropped: an empty optional after two seconds
    // already says that nothing came, and tests also use that to prove silence.
    std::optional<TrayCommand> command;
    static_cast<void>(
        kestrun_test::wait_for([&] { return (command = commands.try_receive()).has_value(); }, 2s));
    return command;
}

class TrayStartTest : public kestrun_test::SandboxTest { };

// Each row takes the start one step further, from no bus to a watcher without a host. In every
// case spawn_tray() must still return a receiver, but one that is closed and empty.
TEST_F(TrayStartTest, WithoutBusWatcherOrHostTheTrayWarnsAndItsChannelIsClosed)
{
    struct Row {
        const char* name;
        bool bus;
        bool watcher;
        const char* error; // part of the logged error
    };
    static constexpr std::array rows {
        Row { "no session bus", false, false, "" },
        Row { "no watcher on the bus", true, false, "org.kde.StatusNotifierWatcher" },
        Row { "a watcher without a tray host", true, true, "nenhum host de bandeja registrado" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared outside the branch so that the bus lives to the end of the iteration, where a
        // TrayHost may still connect to it.
        std::unique_ptr<kestrun_test::PrivateSessionBus> bus;
        if (row.bus) {
            bus = std::make_unique<kestrun_test::PrivateSessionBus>(
                row.watcher ? kestrun_test::sni_watcher_command(false) : std::vector<std::string> {});
            ASSERT_TRUE(bus->started());
            if (row.watcher) {
                // Without this wait the tray could start before the watcher owns its name, and the
                // row would test the missing watcher instead.
                ASSERT_TRUE(bus->wait_for_name("org.kde.StatusNotifierWatcher"));
            }
            set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
        } else {
            // The variable is overwritten, not left alone, so that the tray cannot reach a session
            // bus inherited from the environment.
            set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus-here").string());
        }
        std::string log;
        std::optional<TrayCommandReceiver> commands;
        {
            // The capture spans spawn_tray() alone and is read before it ends. The warning must
            // therefore be logged by the time the call returns. Each row writes a log file named
            // after itself.
            const kestrun_test::LogCapture capture(root() / (std::string(row.name) + ".log"));
            commands = spawn_tray();
            log = capture.text();
        }
        EXPECT_TRUE(commands->closed());
        EXPECT_FALSE(commands->try_receive().has_value());
        EXPECT_THAT(log, HasSubstr(kWarning));
        EXPECT_THAT(log, HasSubstr("error="));
        EXPECT_THAT(log, HasSubstr(row.error));
        if (row.watcher) {
            // A host that connects afterwards sees what the failed start left behind: the watcher
            // must list no item.
            kestrun_test::TrayHost host(bus->address());
            EXPECT_TRUE(host.registered_items().empty());
        }
    }
}

// Starts a tray that works and a host that looks at it. Tests act through host_ as the desktop
// would, read the resulting commands from commands_, and change paused_ to play the part of the
// window.
class TrayItemTest : public kestrun_test::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>(kestrun_test::sni_watcher_command());
        ASSERT_TRUE(bus_->started());
        // The order from here on matters: the watcher must own its name and the address must be
        // set before spawn_tray() runs, or the tray would give up as in TrayStartTest.
        ASSERT_TRUE(bus_->wait_for_name("org.kde.StatusNotifierWatcher"));
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        {
            const kestrun_test::LogCapture capture(root() / "spawn.log");
            commands_ = spawn_tray(paused_);
            EXPECT_THAT(capture.text(), testing::Not(HasSubstr(kWarning)));
        }
        host_ = std::make_unique<kestrun_test::TrayHost>(bus_->address());
        // Waiting for the item here lets every test query or click at once.
        ASSERT_TRUE(host_->wait_for_item()) << "the watcher lists no item";
    }

    void TearDown() override
    {
        // The host is a client of the private bus, so it goes before the bus does.
        host_.reset();
        bus_.reset(); // closes the tray's connection, which ends its thread
        SandboxTest::TearDown();
    }

    std::unique_ptr<kestrun_test::PrivateSessionBus> bus_;
    // What the window learnt of the service's pause, shared with the tray.
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    // Optional so that a test can drop the receiver while the tray keeps running.
    std::optional<TrayCommandReceiver> commands_;
    std::unique_ptr<kestrun_test::TrayHost> host_;
};

TEST_F(TrayItemTest, TheItemRegistersUnderANameOfItsOwnAndDescribesItself)
{
    EXPECT_FALSE(commands_->closed());
    // Only the prefix is compared, since the rest of the name is the tray's own choice.
    EXPECT_THAT(host_->item_name(), testing::StartsWith("org.kde.StatusNotifierItem-"));
    struct Row {
        const char* property;
        const char* text;
    };
    static constexpr std::array rows {
        Row { "Id", "com.kestrun.CloudSync" },
        Row { "Title", "Quillmere" },
        Row { "Menu", "/MenuBar" },
        Row { "Category", "ApplicationStatus" },
        Row { "Status", "Active" },
        Row { "IconName", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.property);
        const auto value = host_->item_property(row.property);
        ASSERT_TRUE(value) << host_->last_error();
        // g_variant_get_string() accepts object paths as well as strings, so one check serves all
        // rows. The text belongs to value, which must outlive the comparison.
        EXPECT_STREQ(g_variant_get_string(value.get(), nullptr), row.text);
    }
}

TEST_F(TrayItemTest, TheIconIsOne64By64PixmapInArgbOrder)
{
    const auto pixmaps = host_->item_property("IconPixmap");
    ASSERT_TRUE(pixmaps) << host_->last_error();
    // Checked before unpacking, because g_variant_get_child() needs a format that matches the
    // actual type.
    ASSERT_TRUE(g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)")));
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1U);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* raw_bytes = nullptr;
    // The "@ay" hands over a new reference to the byte array, which the GVariantPtr below takes
    // over and releases.
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &raw_bytes);
    const kestrun_core::GVariantPtr bytes(raw_bytes);
    gsize size = 0;
    // The pointer leads into bytes and is valid only while bytes lives.
    const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 64);
    // 64 * 64 pixels of 4 bytes make 16384. This must hold before the loop, whose last read is at
    // (63 * 64 + 63) * 4 + 3 = 16383.
    ASSERT_EQ(size, 16384U);

    // The same picture decoded here: every pixel's R, G, B, A must arrive as A, R, G, B.
    GError* error = nullptr;
    GdkPixbuf* picture
        = gdk_pixbuf_new_from_file(KESTRUN_SOURCE_DIR "/kestrun-ui/data/pictures/tray-icon.png", &error);
    ASSERT_NE(picture, nullptr) << error->message;
    // With alpha a pixel takes four bytes, which the step of x * 4 below depends on.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(picture));
    const guchar* rgba = gdk_pixbuf_read_pixels(picture);
    // GdkPixbuf may pad its rows, so the picture is walked by its stride, while the pixmap's rows
    // are packed at 256 bytes. For x = 2, y = 1 the pixmap offset is (64 + 2) * 4 = 264 and the
    // picture's is stride + 8.
    const int stride = gdk_pixbuf_get_rowstride(picture);
    // Mismatches are counted and checked once, so a wrong byte order gives one failure and not
    // thousands.
    int mismatches = 0;
    int see_through = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const guchar* expected
                = rgba + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
            const guchar* got = argb + (static_cast<std::ptrdiff_t>(y) * 64 + x) * 4;
            if (got[0] != expected[3] || got[1] != expected[0] || got[2] != expected[1]
                || got[3] != expected[2])
                ++mismatches;
            if (expected[3] != 255)
                ++see_through;
        }
    }
    // Released only after the loop, since rgba points into the picture's own pixels.
    g_object_unref(picture);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(see_through, 0) << "a fully opaque picture would not show where alpha lands";
}

TEST_F(TrayItemTest, TheMenuHasSixEntriesAndOnlySairCarriesAnIcon)
{
    const auto shown = host_->layout();
    ASSERT_TRUE(shown) << host_->last_error();
    // The leading 0 is a filler that the loop never compares. The order does count: other tests
    // find the pause entry at index 3.
    const std::vector<kestrun_test::TrayMenuEntry> expected {
        { 0, "", "Abrir Quillmere", "" },
        { 0, "", "Abrir pasta Kestrun", "" },
        { 0, "separator", "", "" },
        { 0, "", "Pausar sync", "" },
        { 0, "separator", "", "" },
        { 0, "", "Sair", "application-exit" },
    };
    ASSERT_EQ(shown->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown->entries[i].type, expected[i].type);
        EXPECT_EQ(shown->entries[i].label, expected[i].label);
        EXPECT_EQ(shown->entries[i].icon_name, expected[i].icon_name);
    }
}

TEST_F(TrayItemTest, ThePauseEntrySendsPauseThenResumeAndAnnouncesEachNewLabel)
{
    const auto before = host_->layout();
    ASSERT_TRUE(before);
    // The id is looked up once and used for both clicks, so the entry must keep it when its label
    // changes. Zero is treated as not found.
    const int pause = host_->id_of("Pausar sync");
    ASSERT_NE(pause, 0);

    ASSERT_TRUE(host_->click(pause)) << host_->last_error();
    EXPECT_EQ(next_command(*commands_), TrayCommand::Pause);
    const auto first = host_->layout_updates(1);
    ASSERT_EQ(first.size(), 1U);
    // The announced revision must be newer than the one read before the click, and the layout read
    // next must carry that same number.
    EXPECT_GT(first[0], before->revision);
    const auto relabelled = host_->layout();
    ASSERT_TRUE(relabelled);
    EXPECT_EQ(relabelled->revision, first[0]);
    EXPECT_EQ(relabelled->entries.at(3).label, "Retomar sync");

    ASSERT_TRUE(host_->click(pause)) << host_->last_error();
    EXPECT_EQ(next_command(*commands_), TrayCommand::Resume);
    // The list still holds the update from the first click, so two are awaited and the new one is
    // second[1].
    const auto second = host_->layout_updates(2);
    ASSERT_EQ(second.size(), 2U);
    EXPECT_GT(second[1], second[0]);
    EXPECT_EQ(host_->layout()->entries.at(3).label, "Pausar sync");
    EXPECT_FALSE(commands_->try_receive().has_value()) << "one command per click";
}

// Here the label changes without a click. The test only sets the shared flag, and the tray has to
// notice it and announce a new layout by itself.
TEST_F(TrayItemTest, AServiceFoundPausedRelabelsThePauseEntry)
{
    const auto before = host_->layout();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->entries.at(3).label, "Pausar sync");
    // The window read GetStatus after a start while sync was paused.
    paused_->store(true);
    const auto updates = host_->layout_updates(1);
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(host_->layout()->entries.at(3).label, "Retomar sync");
    const int entry = host_->id_of("Retomar sync");
    ASSERT_NE(entry, 0);
    ASSERT_TRUE(host_->click(entry)) << host_->last_error();
    // The first click already sends Resume, so the choice of command follows the shared flag and
    // not a count of clicks.
    EXPECT_EQ(next_command(*commands_), TrayCommand::Resume);
}

TEST_F(TrayItemTest, EachEntryAndTheIconSendTheirCommand)
{
    struct Row {
        const char* label; // nullptr: a primary click on the icon
        TrayCommand command;
    };
    static constexpr std::array rows {
        Row { "Abrir Quillmere", TrayCommand::Show },
        Row { "Abrir pasta Kestrun", TrayCommand::OpenFolder },
        Row { "Sair", TrayCommand::Quit },
        Row { nullptr, TrayCommand::Show },
    };
    // Sair comes before the last row, so the icon click also shows that the tray still answers
    // after it has sent Quit.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label != nullptr ? row.label : "icon");
        if (row.label != nullptr) {
            const int id = host_->id_of(row.label);
            ASSERT_NE(id, 0);
            ASSERT_TRUE(host_->click(id)) << host_->last_error();
        } else {
            ASSERT_TRUE(host_->activate()) << host_->last_error();
        }
        EXPECT_EQ(next_command(*commands_), row.command);
    }
    // A separator does nothing; an id the menu lacks is refused.
    ASSERT_TRUE(host_->click(3)) << host_->last_error();
    EXPECT_FALSE(host_->click(99));
    // This waits out the full two seconds, so a command that arrives late from either click would
    // be caught.
    EXPECT_FALSE(next_command(*commands_).has_value());
    EXPECT_TRUE(host_->layout_updates(1, 200ms).empty()) << "only the pause entry changes the menu";
}

TEST_F(TrayItemTest, ClicksAfterTheReceiverIsGoneAreDroppedWithoutFailing)
{
    // Destroys the receiving end, leaving the tray's thread with nobody to send to.
    commands_.reset();
    ASSERT_TRUE(host_->click(host_->id_of("Sair"))) << host_->last_error();
    ASSERT_TRUE(host_->activate()) << host_->last_error();
    // The pause entry is clicked last because its effect can be seen without a receiver: the label
    // must flip even though the command is dropped.
    ASSERT_TRUE(host_->click(host_->id_of("Pausar sync"))) << host_->last_error();
    const auto shown = host_->layout();
    ASSERT_TRUE(shown) << host_->last_error();
    EXPECT_EQ(shown->entries.at(3).label, "Retomar sync");
}

} // namespace
