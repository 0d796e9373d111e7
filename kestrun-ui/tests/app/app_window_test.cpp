// The desktop program itself, run as users run it: a private X server, a private session bus with its
// accessibility bus, a sandboxed home. The window is read through AT-SPI and by its pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/background.hpp"
#include "support/desktop_program.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = KESTRUN_UI_BIN;

struct Rgb {
    int r, g, b;
};

class AppWindowTest : public kestrun_test::DesktopProgramTest {
protected:
    // A session bus with nothing on it but the accessibility bus it starts on demand.
    void use_empty_bus()
    {
        bus_ = std::make_unique<kestrun_test::PrivateSessionBus>();
        ASSERT_TRUE(bus_->started());
        set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }

    std::unique_ptr<kestrun_test::BackgroundProcess> launch(
        const std::vector<std::string>& options, const std::string& tag)
    {
        std::vector<std::string> argv { kProgram };
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<kestrun_test::BackgroundProcess>(
            argv, root() / (tag + ".out"), root() / (tag + ".err"));
    }
};

// The lines of the tree with this role, their names in order.
std::vector<std::string> names_of(const std::string& tree, const std::string& role)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < tree.size()) {
        const auto end = std::min(tree.find('\n', start), tree.size());
        const std::string line = tree.substr(start, end - start);
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        if (first != std::string::npos && second != std::string::npos
            && line.substr(first + 1, second - first - 1) == role)
            names.push_back(line.substr(second + 1));
        start = end + 1;
    }
    return names;
}

Rgb pixel(GdkPixbuf* image, int x, int y)
{
    const guchar* row
        = gdk_pixbuf_get_pixels(image) + static_cast<std::ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(image);
    const guchar* at = row + static_cast<std::ptrdiff_t>(x) * gdk_pixbuf_get_n_channels(image);
    return { at[0], at[1], at[2] };
}

bool near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance
        && std::abs(a.b - b.b) <= tolerance;
}

bool between(Rgb value, Rgb low, Rgb high, int tolerance)
{
    const auto inside = [tolerance](int v, int a, int b) {
        return v >= std::min(a, b) - tolerance && v <= std::max(a, b) + tolerance;
    };
    return inside(value.r, low.r, high.r) && inside(value.g, low.g, high.g) && inside(value.b, low.b, high.b);
}

} // namespace

TEST_F(AppWindowTest, AnUnknownOptionEndsWithStatusTwoBeforeAnyBusCall)
{
    use_fake_service();
    const auto result = kestrun_test::run_process({ kProgram, "--bogus" }, {}, 20s);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("'--bogus'"), std::string::npos) << result.err;
    EXPECT_TRUE(fake_->calls().empty()) << testing::PrintToString(fake_->calls());
}

TEST_F(AppWindowTest, WithoutAServiceTheWindowOpensWithItsTabsAndTheEngineUnavailableText)
{
    use_empty_bus();
    const auto started = std::chrono::steady_clock::now();
    const auto program = launch({}, "app");
    ASSERT_TRUE(kestrun_test::wait_for([] { return mapped_window().has_value(); }, 25s, 100ms))
        << program->out() << program->err();
    // The start-up connect may take its whole 10 s limit, then the toolkit starts; on an idle machine
    // the window is mapped about 11.5 s after launch, a loaded one (parallel suites) takes longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    std::string shown;
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] {
            shown = tree();
            return shown.find("Motor indisponível — aguarde ou reabra o Quillmere") != std::string::npos;
        },
        10s, 250ms))
        << shown << program->out() << program->err();
    // The tabs, whole and in order, in the header's switcher; its narrow form and the bottom bar of a
    // narrow window repeat them.
    const auto tabs = names_of(shown, "page tab");
    ASSERT_GE(tabs.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(tabs.begin(), tabs.begin() + 5),
        (std::vector<std::string> { "Contas", "Conflitos", "Fila", "Releases", "Preferências" }));
    EXPECT_EQ(names_of(shown, "frame"), std::vector<std::string> { "Quillmere" });
    const std::string log = program->out();
    EXPECT_TRUE(log.find("motor indisponível na abertura") != std::string::npos
        || log.find("timeout ao conectar motor na abertura") != std::string::npos)
        << log;
}

TEST_F(AppWindowTest, AHiddenStartShowsNoWindowUntilASecondLaunchPresentsIt)
{
    use_fake_service();
    const auto first = launch({ "--hidden" }, "first");
    ASSERT_TRUE(kestrun_test::wait_for(
        [&] { return first->out().find("iniciado em segundo plano (bandeja)") != std::string::npos; }, 20s,
        100ms))
        << first->out() << first->err();
    EXPECT_NE(first->out().find("hidden=true"), std::string::npos) << first->out();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(mapped_window().has_value());
    EXPECT_FALSE(first->wait(0ms).has_value()) << "the hidden instance must keep running";

    // Also with --hidden, a second launch only presents the running instance's window.
    const auto second = kestrun_test::run_process({ kProgram, "--hidden" }, {}, 30s);
    EXPECT_EQ(second.exit_status, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find("abrindo Quillmere"), std::string::npos) << second.out;
    EXPECT_TRUE(kestrun_test::wait_for([] { return mapped_window().has_value(); }, 10s, 100ms));
    EXPECT_FALSE(first->wait(0ms).has_value());
}

TEST_F(AppWindowTest, TheScreenshotShowsTheThemesColours)
{
    use_fake_service();
    const auto program = launch({}, "shot");
    std::optional<std::string> window;
    ASSERT_TRUE(kestrun_test::wait_for([&] { return (window = mapped_window()).has_value(); }, 20s, 100ms))
        << program->out() << program->err();
    const auto shot = settled_screenshot(*window, "main-window.png");
    ASSERT_TRUE(shot.has_value()) << shot.error();

    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot->c_str(), &error);
    ASSERT_NE(image, nullptr) << (error != nullptr ? error->message : "");
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);

    // The body between the header and the footer: the window's own background.
    EXPECT_TRUE(near(pixel(image, width * 3 / 4, height / 2), { 0x0a, 0x14, 0x24 }, 3));
    // Somewhere down the middle of the top rows lies the header bar's gradient.
    bool header = false;
    for (int y = 0; y < 60 && !header; ++y)
        header = between(pixel(image, width - 160, y), { 0x07, 0x10, 0x1c }, { 0x0d, 0x21, 0x37 }, 2)
            && !near(pixel(image, width - 160, y), { 0x0a, 0x14, 0x24 }, 1);
    EXPECT_TRUE(header) << "no header gradient in " << *shot;
    g_object_unref(image);
}
