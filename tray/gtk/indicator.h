#pragma once
// The tray icon on the desktop: an Ayatana AppIndicator (a StatusNotifier item) whose picture is our
// PNG written to a folder of its own, whose title carries the tooltip (the item has no tooltip of its
// own), and whose menu follows a TrayMenu. The menu is made once and changed in place: new texts,
// enabled states and check marks go to the items there; an item that goes is hidden and one that
// comes back is shown again; only an item never shown before is added. A menu open on the panel so
// stays open, and its items keep the ids the panel knows them by. Event thread only.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tray/shell/shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace palvenor::tray {

// Where the picture is written: $XDG_RUNTIME_DIR/palvenor-helper, else that folder in `fallback`.
std::filesystem::path tray_icon_folder(std::filesystem::path const& fallback);
// Writes the picture as "{id}.png" in `folder` (made 0700), through a rename that follows no link.
std::expected<void, Error> write_tray_icon(std::filesystem::path const& folder, std::string const& id,
                                           std::string const& png);

class TrayIndicator {
public:
    // Creates the indicator, shown, with the spec's picture, title and menu.
    static std::expected<std::unique_ptr<TrayIndicator>, Error> create(TraySpec spec, std::filesystem::path const& folder);
    ~TrayIndicator();
    TrayIndicator(TrayIndicator const&) = delete;
    TrayIndicator& operator=(TrayIndicator const&) = delete;

    void set_menu(TrayMenu const& menu);
    void set_title(std::string const& text);
    // The menu the indicator shows: the same object for the indicator's life.
    GtkWidget* menu_widget() const { return m_menu; }

private:
    // One item of the menu, shown or hidden, for the entries of its kind and id.
    struct Item {
        GtkWidget* widget;
        MenuEntry::Kind kind;
        std::string id;
    };

    TrayIndicator() = default;

    AppIndicator* m_indicator = nullptr;
    std::function<void(std::string const&)> m_on_menu;
    GtkWidget* m_menu = nullptr;  // the menu the indicator shows (a reference of ours)
    std::vector<Item> m_items;    // its items in order: those of the last menu shown, the others hidden
};

}  // namespace palvenor::tray
