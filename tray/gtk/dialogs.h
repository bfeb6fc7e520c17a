#pragma once
// The file and folder dialogs of the desktop (GtkFileChooserNative), shown without a nested loop: the
// dialog is opened on the event thread and its answer handed to a callback there.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace palvenor::tray {

enum class DialogKind { File, Folder };

// A dialog's choice as a local path: an absolute path as it is, a "file:" address with no host (or
// "localhost") as its decoded path; nothing for another host, another scheme or a malformed address.
std::optional<std::string> local_path_of_choice(std::string_view choice);

// Opens the dialog on the event thread; `done` gets the local path picked, or nothing when the person
// cancels or picks something that is not a local file.
void open_file_dialog(DialogKind kind, std::string const& title, GtkWindow* parent, std::filesystem::path const& start,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace palvenor::tray
