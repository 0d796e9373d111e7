#include "pages/folder_dialog.hpp"

#include <gtk/gtk.h>

#include "gtk_util.hpp"
#include "kestrun/core/log.hpp"
#include "pages/folder_picker_jobs.hpp"
#include "runtime_ui.hpp"

namespace kestrun_cloud_sync::pages {

namespace log = kestrun_core::log;
namespace model = folder_dialog;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::folder_picker";

    // What the dialog's handlers share; the widgets belong to the window.
    struct Dialog {
        std::shared_ptr<const DaemonClient> client;
        std::string account_id;
        bool enable = false;
        std::vector<kestrun_core::RootFolderDto> root_folders;
        std::vector<GtkWidget*> checks;
        GtkWidget* select_all = nullptr;
        GtkWidget* confirm = nullptr;
        GtkWindow* window = nullptr;
        std::shared_ptr<model::OnDoneCell> on_done;
    };

    std::vector<bool> current_ticks(const Dialog& dialog)
    {
        std::vector<bool> ticks;
        ticks.reserve(dialog.checks.size());
        for (GtkWidget* check : dialog.checks)
            ticks.push_back(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)) == TRUE);
        return ticks;
    }

    void confirm(const std::shared_ptr<Dialog>& dialog)
    {
        gtk_widget_set_sensitive(dialog->confirm, FALSE);
        const auto choice = model::choice_to_save(dialog->root_folders, current_ticks(*dialog));
        // Held weakly: a window closed during the save drops the answer unseen.
        std::weak_ptr<Dialog> weak = dialog;
        runtime_ui::spawn_ui(
            dialog->window,
            [client = dialog->client, account_id = dialog->account_id, choice, enable = dialog->enable] {
                return save_folder_selection(*client, account_id, choice.sync_all, choice.folders, enable);
            },
            [weak](GtkWindow* window, Result<void> saved) {
                const auto open = weak.lock();
                if (!open)
                    return;
                gtk_widget_set_sensitive(open->confirm, TRUE);
                if (!saved) {
                    log::warn(kTarget, "salvar pastas", { { "error", saved.error() } });
                    return;
                }
                auto callback = open->on_done->take();
                gtk_window_close(window);
                if (callback && *callback)
                    (*callback)(true);
            });
    }

    GtkWidget* wrapped_label(const char* text)
    {
        GtkWidget* label = gtk_label_new(text);
        gtk_label_set_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
        gtk_widget_add_css_class(label, "dim-label");
        return label;
    }

} // namespace

void show_sync_folders_dialog(std::shared_ptr<const DaemonClient> client, std::string account_id,
    std::vector<kestrun_core::RootFolderDto> root_folders, const SyncFolderChoice& choice, bool enable,
    std::shared_ptr<model::OnDoneCell> on_done)
{
    assert_main_thread();
    auto dialog = std::make_shared<Dialog>();
    dialog->client = std::move(client);
    dialog->account_id = std::move(account_id);
    dialog->enable = enable;
    dialog->root_folders = std::move(root_folders);
    dialog->on_done = std::move(on_done);

    GtkWidget* window = gtk_window_new();
    dialog->window = GTK_WINDOW(window);
    gtk_window_set_title(dialog->window, model::kTitle);
    gtk_window_set_modal(dialog->window, TRUE);
    gtk_window_set_default_size(dialog->window, 440, 520);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 16);
    gtk_widget_set_margin_bottom(box, 16);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    gtk_box_append(GTK_BOX(box), wrapped_label(model::kExplanation));

    dialog->select_all = gtk_check_button_new_with_label(model::kSelectAll);
    gtk_box_append(GTK_BOX(box), dialog->select_all);

    if (dialog->root_folders.empty()) {
        GtkWidget* none = gtk_label_new(model::kNoFolders);
        gtk_widget_add_css_class(none, "dim-label");
        gtk_widget_set_halign(none, GTK_ALIGN_START);
        gtk_box_append(GTK_BOX(box), none);
    }

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    const auto ticks = model::initial_ticks(dialog->root_folders, choice);
    for (std::size_t i = 0; i < dialog->root_folders.size(); ++i) {
        // A check button's label is plain text: a folder named "R&D <x>" reads as it is.
        GtkWidget* check = gtk_check_button_new_with_label(dialog->root_folders[i].name.c_str());
        gtk_check_button_set_active(GTK_CHECK_BUTTON(check), ticks[i] ? TRUE : FALSE);
        GtkWidget* row = gtk_list_box_row_new();
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
        gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), check);
        gtk_list_box_append(GTK_LIST_BOX(list), row);
        dialog->checks.push_back(check);
    }
    gtk_check_button_set_active(
        GTK_CHECK_BUTTON(dialog->select_all), model::all_ticked(ticks) ? TRUE : FALSE);

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 240);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
    gtk_box_append(GTK_BOX(box), scroller);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* cancel = gtk_button_new_with_label(model::kCancel);
    gtk_widget_add_css_class(cancel, "quillmere-btn");
    gtk_widget_add_css_class(cancel, "quillmere-btn-ghost");
    dialog->confirm = gtk_button_new_with_label(model::kConfirm);
    gtk_widget_add_css_class(dialog->confirm, "quillmere-btn");
    gtk_widget_add_css_class(dialog->confirm, "quillmere-btn-primary");
    gtk_box_append(GTK_BOX(buttons), cancel);
    gtk_box_append(GTK_BOX(buttons), dialog->confirm);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(dialog->window, box);

    // Connected after the starting ticks, so that only the user's toggles reach every folder.
    connect(dialog->select_all, "toggled", [dialog](GtkCheckButton* all) {
        const gboolean active = gtk_check_button_get_active(all);
        for (GtkWidget* check : dialog->checks)
            gtk_check_button_set_active(GTK_CHECK_BUTTON(check), active);
    });
    connect(cancel, "clicked", [window = dialog->window](GtkButton*) { gtk_window_close(window); });
    connect(window, "close-request", [cell = dialog->on_done](GtkWindow*) -> gboolean {
        cell->take_and_run(false);
        return FALSE;
    });
    connect(dialog->confirm, "clicked", [dialog](GtkButton*) { confirm(dialog); });

    gtk_window_present(dialog->window);
}

void open_sync_folders_dialog(std::shared_ptr<const DaemonClient> client, std::string account_id, bool enable,
    std::function<void(bool saved)> on_done)
{
    assert_main_thread();
    auto cell = std::make_shared<model::OnDoneCell>(std::move(on_done));
    // The load has no widget to answer to yet: an object of its own, kept by the completion, stands in.
    auto anchor = GRef<GObject>::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
    GObject* page = anchor.get();
    runtime_ui::spawn_ui(
        page, [client, account_id] { return load_folder_dialog(*client, account_id); },
        [client, account_id, enable, cell, anchor = std::move(anchor)](
            GObject*, Result<FolderDialogData> loaded) mutable {
            if (!loaded) {
                log::warn(kTarget, "listar pastas da nuvem", { { "error", loaded.error() } });
                cell->take_and_run(false);
                return;
            }
            show_sync_folders_dialog(std::move(client), std::move(account_id),
                std::move(loaded->root_folders), loaded->choice, enable, std::move(cell));
        });
}

} // namespace kestrun_cloud_sync::pages
