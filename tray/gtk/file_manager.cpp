/*
 * Asks the session bus's file manager to show the file, and opens the containing folder instead
 * when that fails for whatever reason. Both the connection and the call block the calling thread.
 */
#include "tray/gtk/file_manager.h"

#include <memory>

#include <gio/gio.h>

#include "platform/opener.h"

namespace palvenor::tray {

namespace {

// ShowItems of the session bus's FileManager1; false when nothing answers or it refuses.
bool show_items(std::filesystem::path const& path) {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error),
                                                                    g_object_unref);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A relative path has no file address, so it ends here and goes to the fallback.
    if (uri == nullptr) return false;
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    // The call takes over the floating arguments, which also use up the builder, so neither is
    // freed here. With NO_AUTO_START the bus does not launch a file manager that is not running.
    GVariant* answer = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kFileManagerTimeoutMs, nullptr, &error);
    if (answer == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(answer);
    return true;
}

}  // namespace

std::expected<void, Error> reveal_in_file_manager(std::filesystem::path const& path) {
    if (show_items(path)) return {};
    auto folder = path.parent_path();
    // A bare name such as "a.txt" has no parent part; the path itself is opened then.
    if (folder.empty()) folder = path;
    return platform::open_path(folder);
}

}  // namespace palvenor::tray
