#include "host/save_dialog.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "net/utf8.h"
#include "os/files.h"

namespace qv::host {
namespace {

std::atomic<bool> dialog_open{false};

struct DialogJob {
    SaveRequest request;
    std::promise<SavePathChoice> answer;
};

// The dialog sits over the window the user is working in; without an active one, over any
// shown window of the program.
GtkWindow* dialog_parent() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* parent = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) {
            continue;
        }
        if (gtk_window_is_active(window)) {
            parent = window;
            break;
        }
        if (parent == nullptr) parent = window;
    }
    g_list_free(windows);
    return parent;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        g_autofree char* file_name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (file_name != nullptr) chosen = std::filesystem::path(file_name);
    }
    g_object_unref(dialog);
    dialog_open = false;
    if (response == GTK_RESPONSE_ACCEPT && !chosen) {
        job->answer.set_value(std::unexpected("The chosen place is not a file on this computer."));
        return;
    }
    job->answer.set_value(std::move(chosen));
}

gboolean show_dialog(gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save", dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    const SaveFilter kind = save_filter(job->request.kind);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, kind.title);
    gtk_file_filter_add_pattern(filter, kind.pattern);
    gtk_file_chooser_add_filter(chooser, filter);
    const std::filesystem::path downloads = os::downloads_dir();
    if (os::path_exists(downloads)) gtk_file_chooser_set_current_folder(chooser, downloads.c_str());
    gtk_file_chooser_set_current_name(chooser, job->request.suggested_name.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
// No test can drive the system's dialog, so a test build reads the user's choice from a file.
std::optional<SavePathChoice> test_choice() {
    const char* named = std::getenv("QUENVIK_TEST_SAVE_CHOICE");
    if (named == nullptr || *named == '\0') return std::nullopt;
    std::ifstream in(named);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string path(net::trim(text.str()));
    if (path.empty()) return SavePathChoice{std::nullopt};
    return SavePathChoice{std::filesystem::path(path)};
}
#endif

}  // namespace

SavePathChoice choose_save_path(const SaveRequest& request) {
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (auto chosen = test_choice()) return *chosen;
#endif
    // The main loop runs the dialog while this thread waits; waiting on the main loop itself
    // would never end.
    if (g_main_context_is_owner(g_main_context_default())) {
        return std::unexpected("The save dialog cannot be opened from the main thread.");
    }
    if (dialog_open.exchange(true)) return std::unexpected("A save dialog is already open.");
    auto job = std::make_unique<DialogJob>();
    job->request = request;
    std::future<SavePathChoice> answer = job->answer.get_future();
    g_main_context_invoke(nullptr, &show_dialog, job.release());
    return answer.get();
}

}  // namespace qv::host
