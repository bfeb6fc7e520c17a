/*
 * Shows a native file chooser and returns at once; the choice arrives later through the "response"
 * signal, where it is turned into a local path and given to the caller's callback. The callback
 * travels in a heap object that the signal handler frees.
 */
#include "tray/gtk/dialogs.h"

namespace palvenor::tray {

namespace {

struct DialogRun {
    std::function<void(std::optional<std::string>)> done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the object allocated in open_file_dialog, so it is freed on every way out; a
    // second response on the same dialog would use freed memory.
    std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
    std::optional<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
            picked = local_path_of_choice(uri);
            g_free(uri);
        }
    }
    // Drops the reference that open_file_dialog got from creating the dialog and left to this
    // handler. The address has been read by now, and `done` runs with the dialog released.
    g_object_unref(dialog);
    run->done(std::move(picked));
}

}  // namespace

std::optional<std::string> local_path_of_choice(std::string_view choice) {
    if (choice.starts_with('/')) return std::string(choice);
    std::string const text(choice);
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
    std::optional<std::string> local;
    if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) local = path;
    g_free(path);
    g_free(host);
    return local;
}

void open_file_dialog(DialogKind kind, std::string const& title, GtkWindow* parent, std::filesystem::path const& start,
                      std::function<void(std::optional<std::string>)> done) {
    auto const action = kind == DialogKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogRun{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace palvenor::tray
