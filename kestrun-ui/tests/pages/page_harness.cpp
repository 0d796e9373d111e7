/*
 * Lets the page tests find widgets, press them and judge what was painted. The widget lookups rest
 * on one depth-first walk of the tree, so results come in tree order, and texts must match
 * exactly. For pictures, outside tools run on a second thread while the calling thread keeps the
 * main loop going, and the pixel counters then read the saved file back. Failures come back as
 * null, an empty path or -1 for the test to check. The display is registered as a global test
 * environment during static initialisation, before the tests run.
 */
#include "page_harness.hpp"

#include <atomic>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <thread>

#include "kestrun/core/process.hpp"
#include "support/toolkit_display.hpp"
#include "theme/theme.hpp"

namespace page_test {

namespace {

    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GoogleTest takes the environment over.
    const auto* const kDisplay = testing::AddGlobalTestEnvironment(new kestrun_test::ToolkitDisplay([] {
        g_setenv("NO_COLOR", "1", TRUE);
        kestrun_cloud_sync::theme::apply();
    }));

    // Adds the widget itself, then each child with everything below it, so a parent comes before
    // its children and siblings keep their order. It also reaches the inner parts of composite
    // widgets and those that are hidden.
    void collect(GtkWidget* widget, std::vector<GtkWidget*>& out)
    {
        out.push_back(widget);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
             child = gtk_widget_get_next_sibling(child))
            collect(child, out);
    }

    // Owns the loaded picture and releases it at the end, so it must not be copied: two owners
    // would release it twice. `image` is null if the file could not be read.
    struct Picture {
        GdkPixbuf* image = nullptr;
        explicit Picture(const std::filesystem::path& path)
            : image(gdk_pixbuf_new_from_file(path.c_str(), nullptr))
        {
        }
        ~Picture()
        {
            if (image != nullptr)
                g_object_unref(image);
        }
        Picture(const Picture&) = delete;
        Picture& operator=(const Picture&) = delete;

        // Returns -1 for an unreadable picture, which a test can tell from a picture without a
        // matching pixel.
        template <class Test> long count(Test test) const
        {
            if (image == nullptr)
                return -1;
            long found = 0;
            const int channels = gdk_pixbuf_get_n_channels(image);
            const int stride = gdk_pixbuf_get_rowstride(image);
            const guchar* pixels = gdk_pixbuf_get_pixels(image);
            for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
                for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
                    // Rows can be padded, so the row length comes from the picture and not from
                    // width times channels. With 4 channels and rows of 1600 bytes, the pixel at x
                    // 2, y 1 starts at byte 1608.
                    const guchar* at = pixels + static_cast<std::ptrdiff_t>(y) * stride
                        + static_cast<std::ptrdiff_t>(x) * channels;
                    if (test(Rgb { at[0], at[1], at[2] }))
                        ++found;
                }
            }
            return found;
        }
    };

} // namespace

std::vector<GtkWidget*> descendants(GtkWidget* root)
{
    std::vector<GtkWidget*> out;
    collect(root, out);
    return out;
}

// Includes labels that are not on screen, such as those in a folded expander.
std::vector<std::string> label_texts(GtkWidget* root)
{
    std::vector<std::string> texts;
    for (GtkWidget* widget : descendants(root)) {
        if (GTK_IS_LABEL(widget))
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    }
    return texts;
}

bool has_label(GtkWidget* root, const std::string& text)
{
    const auto texts = label_texts(root);
    // The whole text has to be equal; a part of it does not count.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<GtkWidget*> buttons_labelled(GtkWidget* root, const std::string& label)
{
    std::vector<GtkWidget*> found;
    for (GtkWidget* widget : descendants(root)) {
        // A button with an icon or other child has a null label, which must not reach the string
        // comparison.
        if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr
            && label == gtk_button_get_label(GTK_BUTTON(widget)))
            found.push_back(widget);
    }
    return found;
}

std::vector<GtkCheckButton*> check_buttons(GtkWidget* root)
{
    std::vector<GtkCheckButton*> found;
    for (GtkWidget* widget : descendants(root)) {
        if (GTK_IS_CHECK_BUTTON(widget))
            found.push_back(GTK_CHECK_BUTTON(widget));
    }
    return found;
}

// The first match in tree order wins, and null means there is none.
GtkCheckButton* check_labelled(GtkWidget* root, const std::string& label)
{
    for (GtkCheckButton* check : check_buttons(root)) {
        const char* text = gtk_check_button_get_label(check);
        if (text != nullptr && label == text)
            return check;
    }
    return nullptr;
}

GtkWindow* window_titled(const std::string& title)
{
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
        // The list hands out a new reference, which is given back at once. Callers thus get a
        // borrowed pointer that lasts only as long as the window does, and must not release it.
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
        g_object_unref(window); // the list keeps it
        const char* text = gtk_window_get_title(window);
        if (text != nullptr && title == text)
            return window;
    }
    return nullptr;
}

void click(GtkWidget* button)
{
    // Emitting the signal directly would reach the handlers even of a disabled button, so the
    // check stands in for what GTK does with a real click. It also counts a disabled parent.
    if (gtk_widget_is_sensitive(button))
        g_signal_emit_by_name(button, "clicked");
}

GtkWindow* show_in_window(GtkWidget* child, const std::string& title, int width, int height)
{
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    // Only a default size: content with a larger minimum can still make the window wider.
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_add_css_class(window, "quillmere-window");
    gtk_window_set_child(GTK_WINDOW(window), child);
    gtk_window_present(GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

std::filesystem::path screenshot(const std::string& title, const std::string& file)
{
    const std::filesystem::path folder = KESTRUN_TEST_ARTEFACTS;
    std::filesystem::create_directories(folder);
    auto target = folder / file;
    // Removes the picture of an earlier run, which could otherwise be taken for the new one if the
    // capture fails.
    std::filesystem::remove(target);
    // The main loop keeps running while the tools work, so the window goes on drawing.
    const auto run = [](const std::vector<std::string>& argv, std::string* out) {
        // Written by the runner thread and read here only after the join. The atomic flag merely
        // ends the pumping.
        std::optional<kestrun_core::Result<kestrun_core::process::RunOutput>> ran;
        std::atomic<bool> finished = false;
        std::jthread runner([&] {
            ran = kestrun_core::process::run(argv, { .timeout = std::chrono::seconds(20) });
            finished = true;
        });
        // Bounded by the run's own limit; the margin covers the kill and the reaping.
        static_cast<void>(pump_until([&] { return finished.load(); }, std::chrono::seconds(25)));
        runner.join();
        if (!ran || !*ran)
            return false;
        // Error output is printed even when the tool succeeds, to help explain an odd picture.
        if (!(*ran)->err.empty())
            std::cerr << argv.front() << ": " << (*ran)->err;
        if (!(*ran)->status.success() || (*ran)->timed_out)
            return false;
        if (out != nullptr)
            *out = std::move((*ran)->out);
        return true;
    };
    std::string info;
    // A window that exists but is not viewable has nothing to capture, so it counts as a failure
    // too.
    if (!run({ "xwininfo", "-name", title }, &info) || info.find("IsViewable") == std::string::npos)
        return {};
    const auto at = info.find("Window id: ");
    if (at == std::string::npos)
        return {};
    // "Window id: " has 11 characters. If it starts at 10 and the next space is at 30, the id
    // begins at 21 and is 30 - 10 - 11 = 9 characters long, as in 0x1a00003.
    const std::string id = info.substr(at + 11, info.find(' ', at + 11) - at - 11);
    if (!run({ "/usr/bin/import", "-window", id, target.string() }, nullptr))
        return {};
    return target;
}

long count_pixels(const std::filesystem::path& picture, Rgb colour, int tolerance)
{
    // The tolerance holds for each channel alone: with red 100 and tolerance 5, 95 to 105 passes.
    return Picture(picture).count([&](Rgb pixel) {
        return std::abs(pixel.r - colour.r) <= tolerance && std::abs(pixel.g - colour.g) <= tolerance
            && std::abs(pixel.b - colour.b) <= tolerance;
    });
}

long count_pixels_between(const std::filesystem::path& picture, Rgb low, Rgb high)
{
    // Both ends are included, and all three channels must lie within their range.
    return Picture(picture).count([&](Rgb pixel) {
        return pixel.r >= low.r && pixel.r <= high.r && pixel.g >= low.g && pixel.g <= high.g
            && pixel.b >= low.b && pixel.b <= high.b;
    });
}

long pixel_total(const std::filesystem::path& picture)
{
    const Picture image(picture);
    // Widened to long before multiplying, so the product is not computed in int.
    return image.image == nullptr
        ? -1
        : static_cast<long>(gdk_pixbuf_get_width(image.image)) * gdk_pixbuf_get_height(image.image);
}

} // namespace page_test
