#include "tray/gtk/indicator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/files.h"

namespace palvenor::tray {

namespace fs = std::filesystem;

namespace {

struct ItemClick {
    std::function<void(std::string const&)>* handler;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto const* click = static_cast<ItemClick*>(data);
    if (*click->handler) (*click->handler)(click->id);
}

void free_item_click(gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }

// A new entry of the menu, shown, with its handler of clicks.
GtkWidget* make_item(MenuEntry const& entry, std::function<void(std::string const&)>* handler) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
        case MenuEntry::Kind::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case MenuEntry::Kind::Check:
            item = gtk_check_menu_item_new_with_label(entry.text.c_str());
            // Set before the handler is connected: setting the mark activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            break;
        case MenuEntry::Kind::Item:
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            break;
    }
    if (entry.kind != MenuEntry::Kind::Separator) {
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_widget_set_name(item, entry.id.c_str());
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                              new ItemClick{handler, entry.id}, free_item_click, GConnectFlags(0));
    }
    gtk_widget_show(item);
    return item;
}

// Shows an item that stays, with its entry's text, enabled state and check mark. Each value is
// compared with what the item shows, not with the last menu: a click on a check item turns its mark
// over on the spot, and the view has the last word on it.
void update_item(GtkWidget* item, MenuEntry const& entry) {
    if (!gtk_widget_get_visible(item)) gtk_widget_show(item);
    if (entry.kind == MenuEntry::Kind::Separator) return;
    if (char const* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        label == nullptr || entry.text != label)
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.text.c_str());
    if (gtk_widget_get_sensitive(item) != static_cast<gboolean>(entry.enabled))
        gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.kind != MenuEntry::Kind::Check) return;
    auto* check = GTK_CHECK_MENU_ITEM(item);
    if (gtk_check_menu_item_get_active(check) != static_cast<gboolean>(entry.checked)) {
        // Setting the mark activates the item: that is no click of a person's.
        auto* handler = reinterpret_cast<gpointer>(on_item_activate);
        g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
        gtk_check_menu_item_set_active(check, entry.checked);
        g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler, nullptr);
    }
}

// Puts `folder` into the default icon theme's search path unless it is there already, spelt alike.
void add_icon_search_folder(fs::path const& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool const there = std::any_of(path, path + count, [&](gchar const* entry) { return folder.native() == entry; });
    g_strfreev(path);
    if (!there) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

fs::path tray_icon_folder(fs::path const& fallback) {
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        return fs::path(runtime) / "palvenor-helper";
    return fallback / "palvenor-helper";
}

std::expected<void, Error> write_tray_icon(fs::path const& folder, std::string const& id, std::string const& png) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("could not make {}: {}", folder.string(), std::strerror(errno)));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(fmt::format("{} is not a folder", folder.string()));
    auto const file = folder / (id + ".png");
    return platform::replace_file_naming_target(file, platform::unique_temp_path(file), png);
}

std::expected<std::unique_ptr<TrayIndicator>, Error> TrayIndicator::create(TraySpec spec, fs::path const& folder) {
    TRY_VOID(write_tray_icon(folder, spec.id, spec.png));
    // Without a StatusNotifier host the indicator falls back to a GtkStatusIcon, which finds the
    // picture through GTK's icon theme. Before it adds the folder to the theme's search path, the
    // library looks for the folder there with a loop that only stops early on a match: when the folder
    // is missing, it reads on past the array's closing null until it meets a word that is not null
    // (libayatana-appindicator 0.5.92). With the folder already in the path the loop stops at it.
    add_icon_search_folder(folder);
    std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
    tray->m_on_menu = std::move(spec.on_menu);
    tray->m_indicator = app_indicator_new_with_path(spec.id.c_str(), spec.id.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    if (tray->m_indicator == nullptr) return fail("The tray icon could not be made.");
    app_indicator_set_title(tray->m_indicator, spec.tooltip.c_str());
    tray->set_menu(spec.menu);
    app_indicator_set_status(tray->m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

TrayIndicator::~TrayIndicator() {
    if (m_indicator != nullptr) g_object_unref(m_indicator);
    if (m_menu != nullptr) g_object_unref(m_menu);
}

void TrayIndicator::set_menu(TrayMenu const& menu) {
    bool const first = m_menu == nullptr;
    if (first) m_menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    // The entries take the most items they can of those there, in order, by kind and id (a longest
    // common subsequence; separators are alike). The items passed over are hidden, and an entry
    // without one gets a new item in its place: the items shown are then the menu's, in its order, and
    // an item that was there before stays the same item.
    auto const n = m_items.size();
    auto const m = menu.size();
    auto const same = [&](std::size_t i, std::size_t j) {
        return m_items[i].kind == menu[j].kind && m_items[i].id == menu[j].id;
    };
    // [i][j]: how many of the entries from j on the items from i on can take, in order.
    std::vector<std::size_t> common((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return common[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::vector<Item> items;
    items.reserve(n + m);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && same(i, j)) {
            update_item(m_items[i].widget, menu[j]);
            items.push_back(std::move(m_items[i++]));
            ++j;
        } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
            if (gtk_widget_get_visible(m_items[i].widget)) gtk_widget_hide(m_items[i].widget);
            items.push_back(std::move(m_items[i++]));
        } else {
            GtkWidget* item = make_item(menu[j], &m_on_menu);
            gtk_menu_shell_insert(GTK_MENU_SHELL(m_menu), item, static_cast<gint>(items.size()));
            items.push_back(Item{item, menu[j].kind, menu[j].id});
            ++j;
        }
    }
    m_items = std::move(items);
    if (first) app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
}

void TrayIndicator::set_title(std::string const& text) { app_indicator_set_title(m_indicator, text.c_str()); }

}  // namespace palvenor::tray
