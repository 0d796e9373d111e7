// Every tab of the running program at its default size, with one account, a conflict and a running
// queue from the scripted fake service: what each tab shows is photographed (test artefacts, the
// pictures docs/screenshots/ are taken from), and every control that takes the keyboard focus has a name
// a screen reader can say.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/background.hpp"
#include "support/desktop_program.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kProgram = KESTRUN_UI_BIN;

class TourAppTest : public kestrun_test::DesktopProgramTest {
protected:
    void launch()
    {
        program_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { kProgram }, root() / "app.out", root() / "app.err");
    }

    std::unique_ptr<kestrun_test::BackgroundProcess> program_;
};

json account()
{
    return { { "id", "acc-1" }, { "label", "Drive de Ana" }, { "provider", "google_drive" },
        { "remote", "kestrun-gdrive" }, { "mount_path", "/home/ana/GoogleDrive" },
        { "sync_mode", "mirrored" }, { "enabled", true }, { "mounted", false }, { "syncing", true },
        { "sync_percent", 40.0 }, { "sync_message", "baixando Docs/relatório.txt" } };
}

json conflict()
{
    return { { "id", 7 }, { "account_id", "acc-1" }, { "account_label", "Drive de Ana" },
        { "relative_path", "Docs/orçamento.ods" }, { "local_copy", "/tmp/x.local" },
        { "remote_copy", "/tmp/x.remote" }, { "created_at", "2026-12-14T17:23:53+00:00" },
        { "resolved", false }, { "local_exists", true }, { "local_size_human", "12 KiB" },
        { "local_mtime", "14/12/2026 14:00" }, { "remote_exists", true }, { "remote_size_human", "14 KiB" },
        { "remote_mtime", "14/12/2026 14:30" } };
}

json progress()
{
    const json queue
        = json::array({ { { "path", "Docs/relatório.txt" }, { "action", "download" }, { "state", "active" } },
            { { "path", "Fotos/praia.jpg" }, { "action", "download" }, { "state", "queued" } } });
    return json::array({ { { "account_id", "acc-1" }, { "account_label", "Drive de Ana" },
        { "phase", "syncing" }, { "current_file", "Docs/relatório.txt" }, { "files_done", 4 },
        { "files_total", 9 }, { "bytes_done", 400 }, { "bytes_total", 900 }, { "percent", 44.0 },
        { "message", "Baixando" }, { "queue", queue }, { "recent", json::array() } } });
}

std::string file_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

TEST_F(TourAppTest, EachTabIsPhotographedAndEveryFocusableControlHasAName)
{
    use_fake_service(json { { "members",
                                { { "ListAccounts", { { "reply", json::array({ account() }).dump() } } },
                                    { "ListConflicts", { { "reply", json::array({ conflict() }).dump() } } },
                                    { "GetSyncProgress", { { "reply", progress().dump() } } } } } }
                         .dump());
    // rclone is "there", so the components box stays out of the pictures.
    write_script("rclone", "#!/bin/sh\nexit 0\n");
    write_script("fusermount3", "#!/bin/sh\nexit 0\n");
    launch();
    std::optional<std::string> window;
    ASSERT_TRUE(kestrun_test::wait_for([&] { return (window = mapped_window()).has_value(); }, 30s, 100ms))
        << program_->out() << program_->err();

    // The window can be made as small as 420 × 320: what it asks of the window manager is that, not
    // the height its pages would need.
    std::string hints;
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] {
            hints
                = kestrun_test::run_process({ "/usr/bin/xprop", "-id", *window, "WM_NORMAL_HINTS" }, {}, 10s)
                      .out;
            return hints.find("minimum size") != std::string::npos;
        },
        10s, 250ms))
        << hints;
    EXPECT_NE(hints.find("program specified minimum size: 420 by 320"), std::string::npos) << hints;

    struct Tab {
        const char* title;
        const char* shows; // a text that tells the tab's content has arrived
        const char* picture;
    };
    const std::vector<Tab> tabs {
        { "Contas", "Drive de Ana", "accounts.png" },
        { "Conflitos", "orçamento.ods", "conflicts.png" },
        { "Fila", "praia.jpg", "queue.png" },
        { "Releases", "0.2.8 — versão atual · 15/09/2026", "releases.png" },
        { "Preferências", "Salvar preferências", "preferences.png" },
    };
    for (const auto& tab : tabs) {
        SCOPED_TRACE(tab.title);
        ASSERT_TRUE(kestrun_test::wait_for([&] { return act("page tab", tab.title); }, 20s, 250ms)) << tree();
        std::string shown;
        ASSERT_TRUE(tree_shows(tab.shows, shown)) << shown;
        // Drawn once two pictures in a row agree.
        std::string last;
        std::expected<std::filesystem::path, std::string> shot;
        ASSERT_TRUE(kestrun_test::wait_for(
            [&] {
                shot = screenshot(*window, tab.picture);
                if (!shot)
                    return false;
                std::string now = file_bytes(*shot);
                const bool same = !now.empty() && now == last;
                last = std::move(now);
                return same;
            },
            20s, 300ms))
            << (shot ? shot->string() : shot.error());

        // A control just drawn may be read before its name is: a name missing for good shows in every read.
        std::string unnamed;
        EXPECT_TRUE(kestrun_test::wait_for(
            [&] {
                unnamed = unnamed_focusable();
                return unnamed.find_first_not_of(" \n") == std::string::npos;
            },
            10s, 500ms))
            << "focusable controls without a name:\n"
            << unnamed;
    }
}
