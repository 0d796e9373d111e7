/*
 * Shows the dialog in which the user ticks the cloud folders to sync, and saves the choice.
 * open_sync_folders_dialog opens the window at once and reads the folders through load_into, which
 * ends in fill_dialog or in a failure page with a new try; show_sync_folders_dialog starts from
 * folders already read and goes straight to fill_dialog. Pressing the confirm button saves in a
 * job and closes the window on success. The caller's callback sits in a cell shared with the
 * window's close handler, so the order of taking it and closing the window decides what is
 * reported.
 */
#include "pages/folder_dialog.hpp"

#include <array>
#include <functional>
#include <gtk/gtk.h>

#include "gtk_util.hpp"
#include "kestrun/core/log.hpp"
#include "pages/folder_picker_jobs.hpp"
#include "pages/page_layout.hpp"
#include "runtime_ui.hpp"
#include "widget_template.hpp"

namespace kestrun_cloud_sync::pages {

namespace log = kestrun_core::log;
namespace model = folder_dialog;

namespace {

    constexpr std::string_view kTarget = "kestrun_cloud_sync::pages::folder_picker";

    // What the dialog's handlers share; the widgets belong to the window.
    struct Dialog {
        // Shared, so that a save still running after the window has closed has a client to work
        // with.
        std::shared_ptr<const DaemonClient> client;
        std::string account_id;
        bool enable = false;
        std::vector<kestrun_core::RootFolderDto> root_folders;
        // One check button for each entry of root_folders, in the same order: ticks and folders
        // are matched by index.
        std::vector<GtkWidget*> checks;
        GtkWidget* select_all = nullptr;
        GtkWidget* confirm = nullptr;
        GtkWindow* window = nullptr;
        std::shared_ptr<model::OnDoneCell> on_done;
    };

    // Reads widgets and so belongs to the main thread; confirm calls it before the job starts.
    // Entry i of the result speaks for folder i.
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
        // Off until the save has answered, so that a second click cannot start a second save.
        gtk_widget_set_sensitive(dialog->confirm, FALSE);
        const auto choice = model::choice_to_save(dialog->root_folders, current_ticks(*dialog));
        // Held weakly: a window closed during the save drops the answer unseen.
        std::weak_ptr<Dialog> weak = dialog;
        // The job works on its own copies of the id, the choice and the client pointer, and
        // touches neither the Dialog nor its widgets.
        runtime_ui::spawn_ui(
            dialog->window,
            [client = dialog->client, account_id = dialog->account_id, choice, enable = dialog->enable] {
                return save_folder_selection(*client, account_id, choice.sync_all, choice.folders, enable);
            },
            [weak](GtkWindow* window, Result<void> saved) {
                const auto open = weak.lock();
                if (!open)
                    return;
                // On again before the outcome is looked at: after a failed save the window stays
                // open with its ticks as they were, and the user can confirm once more.
                gtk_widget_set_sensitive(open->confirm, TRUE);
                if (!saved) {
                    log::warn(kTarget, "salvar pastas", { { "error", saved.error() } });
                    return;
                }
                // Taken before the window is closed. Closing raises close-request, whose handler
                // reports false through the same cell; with the order turned round, a successful
                // save would be reported as false.
                auto callback = open->on_done->take();
                gtk_window_close(window);
                // Two tests, because the cell may have had no callback left, and the one it held
                // may be an empty function.
                if (callback && *callback)
                    (*callback)(true);
            });
    }

    // The program's main window, which the dialog belongs to (and is centred on).
    GtkWindow* main_window()
    {
        GApplication* app = g_application_get_default();
        if (app != nullptr && GTK_IS_APPLICATION(app)) {
            // The application's active window comes first; the search below serves when there is
            // no GtkApplication or it has no active window.
            if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(app)))
                return active;
        }
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            // The list hands out a new reference, which is released at the end of each turn. The
            // pointer returned below is therefore borrowed, and the window lives on through GTK's
            // own hold on its toplevels.
            const auto window
                = GRef<GtkWidget>::adopt(static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i)));
            // new_dialog_window puts the same class on its dialogs, so the class alone is not
            // enough: a dialog still being built is not visible yet and is passed over.
            if (gtk_widget_has_css_class(window.get(), "quillmere-window") == TRUE
                && gtk_widget_get_visible(window.get()) == TRUE)
                return GTK_WINDOW(window.get());
        }
        // Null is a normal result, and new_dialog_window then leaves the dialog without a parent.
        return nullptr;
    }

    // The dialog's window, before anything is known of the folders: attached to the main window, in
    // the program's look, closed by Escape like any dialog.
    GtkWindow* new_dialog_window()
    {
        // GTK itself holds a toplevel window until it is destroyed, so a bare pointer is enough
        // here. The window is returned unseen; the callers connect close-request first and present
        // it afterwards.
        GtkWidget* window = gtk_window_new();
        GtkWindow* dialog = GTK_WINDOW(window);
        gtk_window_set_title(dialog, model::kTitle);
        gtk_window_set_modal(dialog, TRUE);
        gtk_window_set_default_size(dialog, 440, 520);
        gtk_widget_add_css_class(window, "quillmere-window");
        // With a parent the dialog stays above it and is destroyed together with it. A window must
        // not become its own parent, hence the second test.
        if (GtkWindow* parent = main_window(); parent != nullptr && parent != dialog) {
            gtk_window_set_transient_for(dialog, parent);
            gtk_window_set_destroy_with_parent(dialog, TRUE);
        }
        // Escape runs GtkWindow's own close action, so it raises the same close-request as the
        // window's close button and the callers' handler reports it in the same way.
        GtkEventController* keys = gtk_shortcut_controller_new();
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, static_cast<GdkModifierType>(0)),
                gtk_named_action_new("window.close")));
        // The window takes over the controller, as the controller took over the shortcut, so
        // neither is released here.
        gtk_widget_add_controller(window, keys);
        return dialog;
    }

    GtkWidget* dialog_box()
    {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_margin_top(box, 16);
        gtk_widget_set_margin_bottom(box, 16);
        gtk_widget_set_margin_start(box, 18);
        gtk_widget_set_margin_end(box, 18);
        return box;
    }

    GtkWidget* dialog_button(const char* label)
    {
        GtkWidget* button = gtk_button_new_with_label(label);
        gtk_widget_add_css_class(button, "quillmere-btn");
        gtk_widget_add_css_class(button, "quillmere-btn-ghost");
        return button;
    }

    // One row for two uses: while loading it has a spinner before the text, otherwise the text is
    // an error and gets the error look.
    GtkWidget* message_row(const std::string& text, bool loading)
    {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        if (loading) {
            GtkWidget* spinner = gtk_spinner_new();
            gtk_spinner_start(GTK_SPINNER(spinner));
            // A spinner has no text of its own, so screen readers are given one; the -1 ends the
            // list of properties.
            gtk_accessible_update_property(
                GTK_ACCESSIBLE(spinner), GTK_ACCESSIBLE_PROPERTY_LABEL, "Carregando", -1);
            gtk_box_append(GTK_BOX(row), spinner);
        }
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
        // The label takes the rest of the row's width, so that a long message wraps there.
        gtk_widget_set_hexpand(label, TRUE);
        if (!loading)
            gtk_widget_add_css_class(label, "quillmere-status-err");
        gtk_box_append(GTK_BOX(row), label);
        return row;
    }

    // What the dialog shows while the folders are read.
    void show_loading(GtkWindow* window)
    {
        GtkWidget* box = dialog_box();
        GtkWidget* row = message_row("Carregando as pastas da nuvem…", true);
        gtk_widget_set_vexpand(row, TRUE);
        gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(box), row);
        GtkWidget* close = dialog_button(model::kCancel);
        gtk_widget_set_halign(close, GTK_ALIGN_END);
        // The button is inside the window it closes, so the bare pointer is good whenever the
        // button can be clicked.
        connect(close, "clicked", [window](GtkButton*) { gtk_window_close(window); });
        gtk_box_append(GTK_BOX(box), close);
        // Takes the place of what the window showed before, such as the failure page when the user
        // tries again.
        gtk_window_set_child(window, box);
    }

    // What the dialog shows when the folders could not be read: the program's own short text, the
    // service's message folded away, and a new try in the same window.
    void show_failure(
        GtkWindow* window, const model::LoadFailure& failure, const std::function<void()>& retry)
    {
        GtkWidget* box = dialog_box();
        GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        gtk_widget_set_vexpand(middle, TRUE);
        gtk_widget_set_valign(middle, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(middle), message_row(failure.summary, false));
        // Without a message from the service there is nothing to unfold, so the expander is left
        // out.
        if (!failure.detail.empty()) {
            GtkWidget* detail = gtk_label_new(failure.detail.c_str());
            gtk_label_set_wrap(GTK_LABEL(detail), TRUE);
            // Allows breaks inside a word, so that a long path or address in the message does not
            // force the window wider.
            gtk_label_set_wrap_mode(GTK_LABEL(detail), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_xalign(GTK_LABEL(detail), 0.0F);
            // Lets the user copy the message.
            gtk_label_set_selectable(GTK_LABEL(detail), TRUE);
            gtk_widget_add_css_class(detail, "dim-label");
            gtk_widget_add_css_class(detail, "quillmere-setup-log");
            GtkWidget* expander = gtk_expander_new(model::kDetails);
            gtk_expander_set_child(GTK_EXPANDER(expander), detail);
            gtk_box_append(GTK_BOX(middle), expander);
        }
        gtk_box_append(GTK_BOX(box), middle);
        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(buttons, GTK_ALIGN_END);
        GtkWidget* close = dialog_button(model::kClose);
        connect(close, "clicked", [window](GtkButton*) { gtk_window_close(window); });
        GtkWidget* again = gtk_button_new_with_label(model::kRetry);
        gtk_widget_add_css_class(again, "quillmere-btn");
        gtk_widget_add_css_class(again, "quillmere-btn-primary");
        // The handler keeps a copy of the function, because the reference passed in is not good
        // after this call.
        connect(again, "clicked", [retry](GtkButton*) { retry(); });
        gtk_box_append(GTK_BOX(buttons), close);
        gtk_box_append(GTK_BOX(buttons), again);
        gtk_box_append(GTK_BOX(box), buttons);
        gtk_window_set_child(window, box);
        // Focus can go to the button only once it is inside the window; Enter then starts the new
        // try.
        gtk_widget_grab_focus(again);
    }

    // The dialog's widgets, once the folders are read, are a template (ui/folder-choice.ui).
    GType folder_choice_type()
    {
        // The names fill_dialog looks up; a change here goes with one there and in the template.
        static constexpr std::array<const char*, 6> kChildren { "explanation", "select_all", "none", "list",
            "cancel", "confirm" };
        static const WidgetTemplate shape { .type_name = "KestrunFolderChoice",
            .parent = &gtk_box_get_type,
            .resource = "/com/kestrun/CloudSync/ui/folder-choice.ui",
            .children = kChildren };
        return register_template_type(shape);
    }

} // namespace

namespace {

    // Declared ahead for show_sync_folders_dialog, which comes before the definition.
    void fill_dialog(GtkWindow* target, std::shared_ptr<const DaemonClient> client, std::string account_id,
        std::vector<kestrun_core::RootFolderDto> root_folders, const SyncFolderChoice& choice, bool enable,
        std::shared_ptr<model::OnDoneCell> on_done);

} // namespace

void show_sync_folders_dialog(std::shared_ptr<const DaemonClient> client, std::string account_id,
    std::vector<kestrun_core::RootFolderDto> root_folders, const SyncFolderChoice& choice, bool enable,
    std::shared_ptr<model::OnDoneCell> on_done)
{
    assert_main_thread();
    GtkWindow* window = new_dialog_window();
    // Cancel, Escape and the window's close button all pass here and report false; after a
    // successful save the callback has already been taken. The handler copies the pointer, since
    // on_done itself is moved away below.
    connect(GTK_WIDGET(window), "close-request", [cell = on_done](GtkWindow*) -> gboolean {
        cell->take_and_run(false);
        // FALSE lets GTK carry on and close the window; TRUE would keep it open.
        return FALSE;
    });
    // Filled before it is presented, so the window first appears with its folders in it.
    fill_dialog(window, std::move(client), std::move(account_id), std::move(root_folders), choice, enable,
        std::move(on_done));
    gtk_window_present(window);
}

namespace {

    void fill_dialog(GtkWindow* target, std::shared_ptr<const DaemonClient> client, std::string account_id,
        std::vector<kestrun_core::RootFolderDto> root_folders, const SyncFolderChoice& choice, bool enable,
        std::shared_ptr<model::OnDoneCell> on_done)
    {
        // Once this function returns, the handlers connected below are what keeps the Dialog
        // alive, so it goes away with the widgets whose pointers it holds.
        auto dialog = std::make_shared<Dialog>();
        dialog->client = std::move(client);
        dialog->account_id = std::move(account_id);
        dialog->enable = enable;
        dialog->root_folders = std::move(root_folders);
        dialog->on_done = std::move(on_done);

        dialog->window = target;
        GtkWidget* box = GTK_WIDGET(g_object_new(folder_choice_type(), nullptr));
        const auto child = [box](const char* id) { return template_child(box, id); };
        gtk_label_set_text(GTK_LABEL(child("explanation")), model::kExplanation);

        dialog->select_all = child("select_all");
        gtk_check_button_set_label(GTK_CHECK_BUTTON(dialog->select_all), model::kSelectAll);

        // An account without folders still gets the whole dialog: the note is made visible, the
        // list stays empty and the confirm button is not switched off.
        if (dialog->root_folders.empty()) {
            GtkWidget* none = child("none");
            gtk_label_set_text(GTK_LABEL(none), model::kNoFolders);
            gtk_widget_set_visible(none, TRUE);
        }

        GtkWidget* list = child("list");
        // Has to hold one tick for each folder, since the loop reads both by the same index.
        const auto ticks = model::initial_ticks(dialog->root_folders, choice);
        for (std::size_t i = 0; i < dialog->root_folders.size(); ++i) {
            // A check button's label is plain text: a folder named "R&D <x>" reads as it is.
            GtkWidget* check = gtk_check_button_new_with_label(dialog->root_folders[i].name.c_str());
            gtk_check_button_set_active(GTK_CHECK_BUTTON(check), ticks[i] ? TRUE : FALSE);
            GtkWidget* row = gtk_list_box_row_new();
            // The row itself does not react to a click or Enter; the check button inside it does.
            gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), check);
            gtk_list_box_append(GTK_LIST_BOX(list), row);
            // Pushed in folder order, which current_ticks and the saving rely on.
            dialog->checks.push_back(check);
        }
        // Worked out from the same starting ticks as the rows, so the box agrees with them when
        // the dialog opens.
        gtk_check_button_set_active(
            GTK_CHECK_BUTTON(dialog->select_all), model::all_ticked(ticks) ? TRUE : FALSE);

        GtkWidget* cancel = child("cancel");
        gtk_button_set_label(GTK_BUTTON(cancel), model::kCancel);
        dialog->confirm = child("confirm");
        gtk_button_set_label(GTK_BUTTON(dialog->confirm), model::kConfirm);
        // The first content of a window from show_sync_folders_dialog; in one from
        // open_sync_folders_dialog it takes the place of the loading page.
        gtk_window_set_child(dialog->window, box);

        // Connected after the starting ticks, so that only the user's toggles reach every folder.
        connect(dialog->select_all, "toggled", [dialog](GtkCheckButton* all) {
            const gboolean active = gtk_check_button_get_active(all);
            for (GtkWidget* check : dialog->checks)
                gtk_check_button_set_active(GTK_CHECK_BUTTON(check), active);
        });
        connect(cancel, "clicked", [window = dialog->window](GtkButton*) { gtk_window_close(window); });
        // Holds the Dialog strongly, while the save's answer holds it weakly: the window decides
        // how long it lives, not the job.
        connect(dialog->confirm, "clicked", [dialog](GtkButton*) { confirm(dialog); });
        // Enter accepts the ticks as shown; this has to come after the box was put in the window.
        gtk_widget_grab_focus(dialog->confirm);
    }

} // namespace

namespace {

    // Reads the folders for the open window: the choice once they come, else the failure with a new try.
    void load_into(GtkWindow* window, std::shared_ptr<const DaemonClient> client, std::string account_id,
        bool enable, std::shared_ptr<model::OnDoneCell> cell)
    {
        // Comes first, so that a new try swaps the failure page for the spinner before the job
        // starts.
        show_loading(window);
        runtime_ui::spawn_ui(
            window, [client, account_id] { return load_folder_dialog(*client, account_id); },
            [client, account_id, enable, cell](GtkWindow* open, Result<FolderDialogData> loaded) mutable {
                if (!loaded) {
                    log::warn(kTarget, "listar pastas da nuvem", { { "error", loaded.error() } });
                    // The new try keeps copies of the same arguments and calls this function again
                    // for the same window, so it can be repeated as often as the reading fails.
                    show_failure(open, model::load_failure(loaded.error().message()),
                        [open, client, account_id, enable, cell] {
                            load_into(open, client, account_id, enable, cell);
                        });
                    cell->take_and_run(false);
                    return;
                }
                // The captured values are moved out here, which is why the lambda is mutable; the
                // failure branch copies them instead, since a new try needs them again.
                fill_dialog(open, std::move(client), std::move(account_id), std::move(loaded->root_folders),
                    loaded->choice, enable, std::move(cell));
            });
    }

} // namespace

void open_sync_folders_dialog(std::shared_ptr<const DaemonClient> client, std::string account_id, bool enable,
    std::function<void(bool saved)> on_done)
{
    assert_main_thread();
    // A single cell serves the close handler and the saving step, so whichever comes first takes
    // the callback.
    auto cell = std::make_shared<model::OnDoneCell>(std::move(on_done));
    // The window opens at once and says that the folders are being read; closing it meanwhile drops
    // the answer (the job answers to the window) and reports false.
    GtkWindow* window = new_dialog_window();
    // Connected before the window is shown, so that a close at any stage, loading included, finds
    // the handler in place.
    connect(GTK_WIDGET(window), "close-request", [cell](GtkWindow*) -> gboolean {
        cell->take_and_run(false);
        return FALSE;
    });
    gtk_window_present(window);
    // Puts the loading page in the window right after it is presented, within the same turn of the
    // main loop, so it is there when the window is first drawn.
    load_into(window, std::move(client), std::move(account_id), enable, cell);
}

} // namespace kestrun_cloud_sync::pages
