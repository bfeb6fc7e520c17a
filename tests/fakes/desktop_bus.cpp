#include "fakes/desktop_bus.h"

#include <future>

#include <gio/gio.h>

namespace palvenor::fakes {

namespace {

// GDBus checks incoming calls against this description, so on_call sees only methods declared
// here, with these argument types. A change of a signature must be matched by the format string
// that unpacks it.
constexpr char kWatcherXml[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// ShowFolders is declared so that a call to it gets an answer; on_call records only ShowItems.
constexpr char kFileManagerXml[] = R"(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

void handle_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // A null reply is sent as an empty tuple, so methods without a result can simply return null.
    // Returning the value also consumes the invocation, which must not be used afterwards.
    auto* reply = static_cast<GVariant*>(static_cast<BusService*>(self)->on_call(sender ? sender : "", method, parameters));
    g_dbus_method_invocation_return_value(invocation, reply);
}

GVariant* handle_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                     gpointer self) {
    return static_cast<GVariant*>(static_cast<BusService*>(self)->on_property(property));
}


// Converts recursively. The variant test has to come before the container test, because GLib
// counts a variant as a container too and would turn the boxed value into a one-element array.
// Types not tested for, such as doubles or 64-bit integers, give null.
json::Value to_json(GVariant* v) {
    if (v == nullptr) return nullptr;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        auto out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return std::string(g_variant_get_string(v, nullptr));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_container(v)) {
        // Dictionaries take this path as well and become arrays of [key, value] pairs, not JSON
        // objects.
        auto out = json::Value::array();
        auto const n = g_variant_n_children(v);
        for (gsize i = 0; i < n; ++i) {
            GVariant* child = g_variant_get_child_value(v, i);
            out.push_back(to_json(child));
            g_variant_unref(child);
        }
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
    return nullptr;
}

}  // namespace

BusService::BusService(std::string const& address, std::string const& name, std::string const& path,
                       std::string const& introspection) {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    std::promise<void> started;
    auto done = started.get_future();
    // The strings are copied into the thread, but `started` is captured by reference, which works
    // because the constructor waits for it before returning. That wait also makes m_bus and
    // m_ready visible to the constructing thread without a lock.
    m_thread = std::thread([this, address, name, path, introspection, &started] {
        // GDBus delivers an object's calls in the context that was the thread default when the
        // object was registered, so the push has to come before the registration.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        m_bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_bus != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
            static GDBusInterfaceVTable const vtable{handle_call, handle_get, nullptr, {}};
            m_object = g_dbus_connection_register_object(m_bus, path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            // The object is registered before the name is requested, so a client that sees the
            // name can call it at once. Flag 4 means don't queue, and answer 1 means primary
            // owner; if another connection holds the name, ready() stays false.
            GVariant* owned = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (owned != nullptr) {
                guint32 answer = 0;
                g_variant_get(owned, "(u)", &answer);
                m_ready = answer == 1;
                g_variant_unref(owned);
            }
        }
        g_clear_error(&error);
        // Signalled on failure too, otherwise the constructor would wait forever; callers learn
        // the outcome from ready().
        started.set_value();
        g_main_loop_run(m_loop);
        if (m_bus != nullptr) {
            if (m_object != 0) g_dbus_connection_unregister_object(m_bus, m_object);
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
        g_main_context_pop_thread_default(m_context);
    });
    done.wait();
}

BusService::~BusService() {
    g_main_loop_quit(m_loop);
    // The thread still uses the loop and the context while it closes the connection, so both are
    // released only after the join.
    if (m_thread.joinable()) m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

StatusWatcher::StatusWatcher(std::string const& address)
    : BusService(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml) {}

void* StatusWatcher::on_call(std::string const& sender, std::string const& method, void* parameters) {
    if (method == "RegisterStatusNotifierItem") {
        gchar const* given = nullptr;
        g_variant_get(static_cast<GVariant*>(parameters), "(&s)", &given);
        std::string service = sender;
        std::string path = given;
        // An item may register by object path or by bus name. "/a/Item" from sender ":1.7" gives
        // (":1.7", "/a/Item"); "org.x.Item" gives ("org.x.Item", "/StatusNotifierItem").
        if (!path.starts_with('/')) {
            service = path;
            path = "/StatusNotifierItem";
        }
        {
            std::lock_guard lock(m_lock);
            m_items.emplace_back(service, path);
        }
        changed();
    }
    return nullptr;
}

void* StatusWatcher::on_property(std::string const& property) {
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    if (property == "RegisteredStatusNotifierItems") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        std::lock_guard lock(m_lock);
        // No separator is needed since the path starts with a slash: ":1.7" and
        // "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
        for (auto const& [service, path] : m_items) g_variant_builder_add(&list, "s", (service + path).c_str());
        return g_variant_builder_end(&list);
    }
    return nullptr;
}

std::optional<std::pair<std::string, std::string>> StatusWatcher::wait_for_item(std::chrono::milliseconds limit) {
    // The lock is released between the wait and the read; front() still exists then, because items
    // are only ever appended. A limit of 0 tests once without blocking, which the other methods
    // rely on.
    if (!wait_until([this] { return !m_items.empty(); }, limit)) return std::nullopt;
    std::lock_guard lock(m_lock);
    return m_items.front();
}

// Blocks the calling thread until the item answers or 10 seconds pass. The reply is a tuple
// holding one variant, which to_json unboxes.
json::Value StatusWatcher::item_property(std::string const& property) {
    auto item = wait_for_item(std::chrono::milliseconds(0));
    if (!item) return nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        connection(), item->first.c_str(), item->second.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (answer == nullptr) return nullptr;
    GVariant* value = g_variant_get_child_value(answer, 0);
    auto out = to_json(value);
    g_variant_unref(value);
    g_variant_unref(answer);
    return out;
}

std::vector<std::string> exported_texts(std::vector<ExportedItem> const& menu) {
    std::vector<std::string> out;
    for (auto const& e : menu) {
        if (!e.visible) continue;
        if (e.type == "separator") {
            out.emplace_back("-");
            continue;
        }
        auto text = e.label + (e.enabled ? "" : " (off)");
        // A disabled, checked "Sound" reads "Sound (off) [x]". Any state other than 1, including
        // the default -1, shows as unchecked.
        if (e.toggle_type == "checkmark") text += e.toggle_state == 1 ? " [x]" : " [ ]";
        out.push_back(std::move(text));
    }
    return out;
}

std::optional<ExportedMenu> StatusWatcher::layout() {
    auto item = wait_for_item(std::chrono::milliseconds(0));
    auto const path = item_property("Menu");
    if (!item || !path.is_string()) return std::nullopt;
    // Asks for the root entry (0) at unlimited depth (-1); the empty list of names requests all
    // properties.
    GVariant* answer = g_dbus_connection_call_sync(
        connection(), item->first.c_str(), path.get<std::string>().c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        nullptr);
    if (answer == nullptr) return std::nullopt;
    ExportedMenu out;
    g_variant_get_child(answer, 0, "u", &out.revision);
    auto& items = out.items;
    GVariant* layout = g_variant_get_child_value(answer, 1);   // (ia{sv}av)
    GVariant* children = g_variant_get_child_value(layout, 2);
    auto const n = g_variant_n_children(children);
    for (gsize i = 0; i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        ExportedItem e;
        GVariant* props = nullptr;
        // Takes a new reference to the properties, released below, and skips the entry's own
        // children, so submenus are not read.
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        gchar const* text = nullptr;
        // "&s" lends a pointer into props, so each text must be copied into the entry before props
        // is released.
        if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
        if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
        if (g_variant_lookup(props, "toggle-type", "&s", &text)) e.toggle_type = text;
        gboolean flag = TRUE;
        // A lookup succeeds only if the key is there with the expected type; otherwise the
        // defaults of ExportedItem stand, so an entry without "visible" counts as visible.
        if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
        if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
        gint32 state = -1;
        if (g_variant_lookup(props, "toggle-state", "i", &state)) e.toggle_state = state;
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        items.push_back(std::move(e));
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(answer);
    return out;
}

std::vector<ExportedItem> StatusWatcher::menu() {
    auto read = layout();
    // An unreadable menu and an empty one look the same here; layout() tells them apart.
    return read ? std::move(read->items) : std::vector<ExportedItem>{};
}

bool StatusWatcher::click(std::string const& label) {
    // Reads the menu anew and takes the first exact match, hidden and disabled entries included.
    // False can also mean that the item didn't take the event.
    for (auto const& e : menu())
        if (e.label == label) return click(e.id);
    return false;
}

bool StatusWatcher::click(int id) {
    return call_menu("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

bool StatusWatcher::open_menu() {
    // The "opened" event is sent only if AboutToShow was answered; what the answer says is not
    // looked at. Id 0 is the menu's root.
    return call_menu("AboutToShow", g_variant_new("(i)", 0)) &&
           call_menu("Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u));
}

bool StatusWatcher::close_menu() {
    return call_menu("Event", g_variant_new("(isvu)", 0, "closed", g_variant_new_int32(0), 0u));
}

bool StatusWatcher::call_menu(char const* method, void* parameters) {
    // Callers pass a floating value. Taking ownership here frees it also on the path where no call
    // is made.
    auto* args = g_variant_ref_sink(static_cast<GVariant*>(parameters));
    auto item = wait_for_item(std::chrono::milliseconds(0));
    auto const path = item_property("Menu");
    GVariant* answer = nullptr;
    if (item && path.is_string())
        answer = g_dbus_connection_call_sync(
            connection(), item->first.c_str(), path.get<std::string>().c_str(), "com.canonical.dbusmenu",
            method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_variant_unref(args);
    if (answer == nullptr) return false;
    g_variant_unref(answer);
    return true;
}

FileManagerStandIn::FileManagerStandIn(std::string const& address)
    : BusService(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml) {}

void* FileManagerStandIn::on_call(std::string const&, std::string const& method, void* parameters) {
    if (method == "ShowItems") {
        gchar** uris = nullptr;
        // "^as" allocates a copy of the array and its strings, hence the g_strfreev; the null
        // skips the second argument.
        g_variant_get(static_cast<GVariant*>(parameters), "(^as&s)", &uris, nullptr);
        std::vector<std::string> shown;
        for (auto** u = uris; u != nullptr && *u != nullptr; ++u) shown.emplace_back(*u);
        g_strfreev(uris);
        {
            std::lock_guard lock(m_lock);
            // A later call replaces the earlier list, and nothing clears it, so once a call has
            // come wait_for_show returns at once with the latest one.
            m_shown = std::move(shown);
        }
        changed();
    }
    return nullptr;
}

std::optional<std::vector<std::string>> FileManagerStandIn::wait_for_show(std::chrono::milliseconds limit) {
    if (!wait_until([this] { return m_shown.has_value(); }, limit)) return std::nullopt;
    std::lock_guard lock(m_lock);
    return m_shown;
}

}  // namespace palvenor::fakes
