// The conflicts and queue tabs of the running program, driven through AT-SPI as assistive tools and
// users' scripts drive them, against the scripted fake service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/desktop_program.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kProgram = KESTRUN_UI_BIN;

class PagesAppTest : public kestrun_test::DesktopProgramTest {
protected:
    void serve(const json& members) { use_fake_service(json { { "members", members } }.dump()); }

    void launch()
    {
        program_ = std::make_unique<kestrun_test::BackgroundProcess>(
            std::vector<std::string> { kProgram }, root() / "app.out", root() / "app.err");
    }

    [[nodiscard]] static bool tree_has(const std::string& role, const std::string& name)
    {
        return tree().find("\t" + role + "\t" + name + "\n") != std::string::npos;
    }

    [[nodiscard]] std::vector<json> calls(const std::string& member) const
    {
        std::vector<json> found;
        for (const auto& line : fake_->calls()) {
            auto call = json::parse(line);
            if (call["member"] == member)
                found.push_back(call["args"]);
        }
        return found;
    }

    std::unique_ptr<kestrun_test::BackgroundProcess> program_;
};

json conflict(std::int64_t id, const std::string& path)
{
    return { { "id", id }, { "account_id", "acc-1" }, { "account_label", "Google Drive" },
        { "relative_path", path }, { "local_copy", "/tmp/x.local" }, { "remote_copy", "/tmp/x.remote" },
        { "created_at", "2026-12-14T17:23:53+00:00" }, { "resolved", false }, { "local_exists", true },
        { "local_size_human", "12 B" }, { "local_mtime", "14/12/2026 14:00" }, { "remote_exists", true },
        { "remote_size_human", "20 B" }, { "remote_mtime", "14/12/2026 14:30" } };
}

json progress(const json& queue)
{
    return { { "account_id", "acc-1" }, { "account_label", "Google Drive" }, { "phase", "syncing" },
        { "current_file", "" }, { "files_done", 0 }, { "files_total", 1 }, { "bytes_done", 0 },
        { "bytes_total", 9 }, { "percent", 0.0 }, { "message", "Sincronizando" }, { "queue", queue },
        { "recent", json::array() } };
}

} // namespace

TEST_F(PagesAppTest, ADoubleClickOnKeepBothSendsOneResolutionAndQueueNamesReadAsTheyAre)
{
    serve({ { "ListConflicts", { { "reply", json::array({ conflict(42, "Docs/relatório.txt") }).dump() } } },
        // Slow to answer, so that the second click falls while the first is out.
        { "ResolveConflict", { { "delay_ms", 6000 } } },
        { "GetSyncProgress",
            { { "reply",
                json::array({ progress(json::array({ { { "path", "Docs/R&D <v2>.txt" },
                                { "action", "upload" }, { "state", "active" } } })) })
                    .dump() } } } });
    launch();
    // The first reading of the tree waits as long as the window's own start may take on a loaded machine.
    ASSERT_TRUE(kestrun_test::wait_for([] { return tree_has("page tab", "Conflitos"); }, 60s, 250ms))
        << program_->out() << program_->err();

    // The tab and the card are drawn a moment after the window shows: their first reads are waited for.
    ASSERT_TRUE(kestrun_test::wait_for([] { return act("page tab", "Conflitos"); }, 20s, 250ms));
    ASSERT_TRUE(kestrun_test::wait_for(
        [] { return tree_has("push button", "Manter ambos — relatório.txt"); }, 20s, 250ms))
        << tree();
    // One double click (two actions 400 ms apart, so the button counts both): the card stays across the
    // page's refreshes, so neither click may be lost. While the first resolution is out (the fake answers
    // after 6 s) the second may not send another.
    ASSERT_TRUE(act("push button", "Manter ambos — relatório.txt", 2, 400)) << tree();
    ASSERT_TRUE(kestrun_test::wait_for([&] { return !calls("ResolveConflict").empty(); }, 10s, 100ms))
        << "the double click sent no resolution";
    // The answer, then the list read again after it: a stray second call, a click apart, came before.
    std::size_t answered_at = 0;
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] {
            for (const auto& [member, before] : fake_->delayed_answers())
                if (member == "ResolveConflict") {
                    answered_at = before;
                    return true;
                }
            return false;
        },
        20s, 100ms));
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] {
            const auto all = fake_->calls();
            for (std::size_t at = answered_at; at < all.size(); ++at)
                if (json::parse(all[at])["member"] == "ListConflicts")
                    return true;
            return false;
        },
        20s, 100ms))
        << "the conflicts were not listed again after the answer";
    EXPECT_EQ(calls("ResolveConflict"), (std::vector<json> { json { 42, "both" } }));

    ASSERT_TRUE(kestrun_test::wait_for([] { return act("page tab", "Fila"); }, 20s, 250ms));
    std::string shown;
    // A row just drawn may be read before its labels are: wait for the name and the subtitle together.
    EXPECT_TRUE(kestrun_test::wait_for(
        [&] {
            shown = tree();
            return shown.find("\tR&D <v2>.txt\n") != std::string::npos
                && shown.find("Google Drive · Docs · Enviar · Em andamento") != std::string::npos;
        },
        15s, 250ms))
        << shown;
}
