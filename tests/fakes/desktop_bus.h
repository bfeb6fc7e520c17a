#pragma once
// Stand-ins of the desktop's bus services for the tray tests, each on a session bus given by its
// address and served by a thread of its own: a StatusNotifierWatcher (the tray host's registry) that
// records the items that register and reads and clicks their menus, and a FileManager1 that records
// ShowItems.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace palvenor::fakes {

// One connection with its own main loop thread; the name is owned once the constructor returns.
class BusService {
public:
    BusService(std::string const& address, std::string const& name, std::string const& path,
               std::string const& introspection);
    virtual ~BusService();
    BusService(BusService const&) = delete;
    BusService& operator=(BusService const&) = delete;

    bool ready() const { return m_ready; }
    GDBusConnection* connection() const { return m_bus; }

    // Called on the service's thread for every method call; answers its reply (a GVariant* tuple or null).
    virtual void* on_call(std::string const& sender, std::string const& method, void* parameters) = 0;
    // The value of one property, or null.
    virtual void* on_property(std::string const& property) { (void)property; return nullptr; }

protected:
    void changed() { m_changed.notify_all(); }
    // Waits until `done` holds (checked under the lock); false after `limit`.
    template <class F>
    bool wait_until(F done, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, done);
    }
    mutable std::mutex m_lock;

private:
    std::condition_variable m_changed;
    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    unsigned m_object = 0;
    bool m_ready = false;
};

// One menu entry as the item exports it (a hidden one too, which a panel does not show).
struct ExportedItem {
    int id = 0;
    std::string type;          // "separator" or "" (a plain item)
    std::string label;
    bool visible = true;
    bool enabled = true;
    std::string toggle_type;   // "checkmark" for check items
    int toggle_state = -1;
};

// The shown entries of a menu as short texts: "-" a separator, else the label, " (off)" when
// disabled, and " [x]" or " [ ]" for a check item.
std::vector<std::string> exported_texts(std::vector<ExportedItem> const& menu);

// The item's menu as GetLayout gives it: the layout's revision and the top level, in order.
struct ExportedMenu {
    unsigned revision = 0;
    std::vector<ExportedItem> items;
};

class StatusWatcher : public BusService {
public:
    explicit StatusWatcher(std::string const& address);

    // Waits for the first item to register; its bus name and object path.
    std::optional<std::pair<std::string, std::string>> wait_for_item(std::chrono::milliseconds limit);
    // A property of the item's org.kde.StatusNotifierItem interface, as JSON (strings, numbers,
    // booleans, object paths as strings); null when it cannot be read.
    json::Value item_property(std::string const& property);
    // The item's menu, top level, in order (none: no menu could be read).
    std::optional<ExportedMenu> layout();
    std::vector<ExportedItem> menu();
    // Opens and closes the item's menu as a panel does: AboutToShow and the "opened" event, the
    // "closed" event; false when the item does not take them.
    bool open_menu();
    bool close_menu();
    // Sends the "clicked" event to the entry with that label; false when there is none.
    bool click(std::string const& label);
    // Sends the "clicked" event to the entry with that id; false when the item does not take it.
    bool click(int id);

    void* on_call(std::string const& sender, std::string const& method, void* parameters) override;
    void* on_property(std::string const& property) override;

private:
    // Calls a method of the item's menu with `parameters` (a GVariant*); false without an answer.
    bool call_menu(char const* method, void* parameters);

    std::vector<std::pair<std::string, std::string>> m_items;
};

class FileManagerStandIn : public BusService {
public:
    explicit FileManagerStandIn(std::string const& address);
    // Waits until ShowItems was called; the addresses it was given.
    std::optional<std::vector<std::string>> wait_for_show(std::chrono::milliseconds limit);

    void* on_call(std::string const& sender, std::string const& method, void* parameters) override;

private:
    std::optional<std::vector<std::string>> m_shown;
};

}  // namespace palvenor::fakes
