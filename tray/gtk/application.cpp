#include "tray/gtk/application.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "platform/opener.h"
#include "tray/app/tray_menu.h"
#include "tray/app/window.h"
#include "tray/core/context.h"
#include "tray/core/page_files.h"
#include "tray/gtk/desktop_files.h"
#include "tray/gtk/dialogs.h"
#include "tray/gtk/file_manager.h"
#include "tray/gtk/indicator.h"
#include "tray/gtk/webview.h"

namespace palvenor::tray {

namespace {

// Work handed to the event loop, shared by the loop and the caller that waits for it. The caller of
// work that may be dropped takes it back when the loop has not begun it in time; the loop runs only
// work that was not taken back.
struct LoopWork {
    enum class Stage { Waiting, Running, Ran, Dropped };
    std::function<void()> work;
    std::mutex lock;
    std::condition_variable changed;
    Stage stage = Stage::Waiting;
};

gboolean run_loop_work(gpointer data) {
    auto const& job = *static_cast<std::shared_ptr<LoopWork>*>(data);
    {
        std::lock_guard hold(job->lock);
        if (job->stage == LoopWork::Stage::Dropped) return G_SOURCE_REMOVE;
        job->stage = LoopWork::Stage::Running;
    }
    job->work();
    job->work = nullptr;  // what it holds goes while a caller that waits still waits
    {
        std::lock_guard hold(job->lock);
        job->stage = LoopWork::Stage::Ran;
    }
    job->changed.notify_all();
    return G_SOURCE_REMOVE;
}

void free_loop_work(gpointer data) { delete static_cast<std::shared_ptr<LoopWork>*>(data); }

Error no_answer() { return Error{"The desktop did not answer in time."}; }

// Why the desktop could not be opened, and what this program still does without one.
Error no_display() {
    std::string tried;
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        char const* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        tried += fmt::format("{}{}={}", tried.empty() ? "" : " and ", name, value);
    }
    std::string const why = tried.empty() ? std::string("neither DISPLAY nor WAYLAND_DISPLAY is set")
                                          : fmt::format("{} did not open", tried);
    return Error{fmt::format("no display was found ({}).\nWithout one, the command line works: palvenor-helper "
                             "pair ADDRESS, palvenor-helper run, sudo palvenor-helper service install.",
                             why)};
}

}  // namespace

GtkShell::GtkShell(std::vector<std::string> argv, std::filesystem::path program,
                   std::filesystem::path icon_fallback, std::chrono::milliseconds answer_limit)
    : m_argv(std::move(argv)),
      m_program(std::move(program)),
      m_icon_fallback(std::move(icon_fallback)),
      m_answer_limit(answer_limit) {}

GtkShell::~GtkShell() {
    m_page = nullptr;
    m_page_owner.reset();
    if (m_app != nullptr) g_object_unref(m_app);
}

bool GtkShell::on_loop(std::function<void()> work, std::optional<std::chrono::milliseconds> limit,
                       LateWork late) {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        work();
        return true;
    }
    auto job = std::make_shared<LoopWork>();
    job->work = std::move(work);
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_loop_work, new std::shared_ptr<LoopWork>(job),
                               free_loop_work);
    auto const ran = [&] { return job->stage == LoopWork::Stage::Ran; };
    std::unique_lock hold(job->lock);
    if (!limit) {
        job->changed.wait(hold, ran);
        return true;
    }
    if (job->changed.wait_for(hold, *limit, ran)) return true;
    if (job->stage == LoopWork::Stage::Running) {
        // Begun in time: it may use what its caller holds, and ends before its caller goes on.
        job->changed.wait(hold, ran);
        return true;
    }
    if (late == LateWork::Dropped) {
        job->stage = LoopWork::Stage::Dropped;
        auto const dropped = std::move(job->work);  // its captures go here, where what they name lives
        hold.unlock();
    }
    return false;
}

void GtkShell::emit(std::string_view event, json::Value const& payload) {
    // Before the page shows, an event reaches no listener and is not kept.
    if (auto* page = m_page.load()) page->deliver(event, payload);
}

// A person's Open or close is not lost to a busy loop: the work uses only the shell, which outlives
// its loop, and runs when the loop gets to it.
std::expected<void, Error> GtkShell::show_main() {
    if (!on_loop(
            [this] {
                if (m_window == nullptr) return;
                gtk_widget_show(GTK_WIDGET(m_window));
                gtk_window_deiconify(m_window);
                gtk_window_present(m_window);
            },
            m_answer_limit, LateWork::RunsLater))
        return std::unexpected(no_answer());
    return {};
}

std::expected<void, Error> GtkShell::hide_main() {
    if (!on_loop(
            [this] {
                if (m_window != nullptr) gtk_widget_hide(GTK_WIDGET(m_window));
            },
            m_answer_limit, LateWork::RunsLater))
        return std::unexpected(no_answer());
    return {};
}

bool GtkShell::main_visible() {
    bool visible = true;   // an unanswered question counts as shown
    on_loop([&] { visible = m_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(m_window)); });
    return visible;
}

std::expected<void, Error> GtkShell::open_url(std::string_view url) {
    TRY_VOID(check_web_address(url));
    return platform::open_url(url);
}

std::expected<void, Error> GtkShell::reveal_file(std::filesystem::path const& path) { return reveal_in_file_manager(path); }

std::expected<void, Error> GtkShell::open_folder(std::filesystem::path const& path) { return platform::open_path(path); }

DialogPick GtkShell::dialog(int kind, std::string_view title, std::filesystem::path const& start) {
    // The event thread cannot wait for a dialog without a nested loop: it gets no dialog.
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
    // A dialog the loop did not open in time is dropped: nobody would wait for its answer.
    auto picked = std::make_shared<std::promise<DialogPick>>();
    auto answer = picked->get_future();
    if (!on_loop([this, kind, text = std::string(title), start, picked] {
            open_file_dialog(static_cast<DialogKind>(kind), text, m_window, start,
                             [picked](std::optional<std::string> path) { picked->set_value(std::move(path)); });
        }))
        return std::nullopt;
    return answer.get();
}

DialogPick GtkShell::pick_file(std::string_view title, std::filesystem::path const& start) {
    return dialog(static_cast<int>(DialogKind::File), title, start);
}

DialogPick GtkShell::pick_folder(std::string_view title, std::filesystem::path const& start) {
    return dialog(static_cast<int>(DialogKind::Folder), title, start);
}

std::expected<void, Error> GtkShell::set_autostart(bool on) { return set_autostart_entry(m_program, on); }

std::expected<bool, Error> GtkShell::autostart_enabled() { return autostart_on(m_program); }

void GtkShell::exit(int code) {
    // Not waited for: the exit runs on the loop after the caller's work.
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<GtkShell*, int>*>(data);
            auto* self = pair->first;
            if (self->m_ending) return G_SOURCE_REMOVE;
            if (self->m_hooks.exit_requested && !self->m_hooks.exit_requested(pair->second)) return G_SOURCE_REMOVE;
            self->m_ending = true;
            self->m_code = pair->second;
            if (self->m_hooks.exiting) self->m_hooks.exiting();
            g_application_release(G_APPLICATION(self->m_app));
            g_application_quit(G_APPLICATION(self->m_app));
            return G_SOURCE_REMOVE;
        },
        new std::pair<GtkShell*, int>(this, code), [](gpointer data) { delete static_cast<std::pair<GtkShell*, int>*>(data); });
}

std::expected<void, Error> GtkShell::create_main(bool visible) {
    std::expected<void, Error> made;
    if (!on_loop([&] {
            if (m_window != nullptr) return;
            GtkWidget* window = gtk_application_window_new(m_app);
            m_window = GTK_WINDOW(window);
            gtk_widget_set_name(window, kMainWindow.label);
            gtk_window_set_title(m_window, kMainWindow.title);
            gtk_window_set_resizable(m_window, FALSE);
            gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
            gtk_window_set_type_hint(m_window, GDK_WINDOW_TYPE_HINT_NORMAL);
            // The content area is the one overlay of a frame of the window's inner size. A window that
            // cannot be resized takes its content's natural size, and a web view laid out while unshown
            // (a hidden start) gives its page's height as its natural height; an overlay is sized by its
            // main child only (here none: the frame's own size), so the window stays 420 x 660 however
            // tall the page and whenever it is first shown.
            GtkWidget* frame = gtk_overlay_new();
            gtk_widget_set_size_request(frame, kMainWindow.width, kMainWindow.height);
            gtk_container_add(GTK_CONTAINER(window), frame);
            m_content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_widget_set_name(m_content, "content");
            gtk_overlay_add_overlay(GTK_OVERLAY(frame), m_content);
            gtk_widget_show(frame);
            g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
            if (auto const* icon = m_hooks.window_icon) {
                // The pixels stay the app's: the app keeps them for as long as the shell runs.
                GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                             static_cast<int>(icon->width * 4), nullptr, nullptr);
                gtk_window_set_icon(m_window, pixbuf);
                g_object_unref(pixbuf);
            }
            gtk_widget_show(m_content);
            if (m_hooks.page_call && m_hooks.page_files) {
                m_page_owner = PageView::create(GTK_BOX(m_content),
                                                PageViewOptions{.files = *m_hooks.page_files,
                                                                .serve = m_hooks.page_call,
                                                                .open_link = [this](std::string const& url) { (void)open_url(url); },
                                                                .automation = page_automation_allowed()});
                m_page = m_page_owner.get();
                m_page_owner->load(kMainWindow.page);
            }
            if (visible) gtk_widget_show(window);
        }))
        return std::unexpected(no_answer());
    return made;
}

std::expected<void, Error> GtkShell::create_tray(TraySpec spec) {
    std::expected<void, Error> made;
    if (!on_loop([&] {
            if (m_tray) return;
            auto tray = TrayIndicator::create(std::move(spec), tray_icon_folder(m_icon_fallback));
            if (!tray) {
                made = std::unexpected(tray.error());
                return;
            }
            m_tray = std::move(*tray);
        }))
        return std::unexpected(no_answer());
    return made;
}

bool GtkShell::has_tray() {
    bool there = false;
    on_loop([&] { there = m_tray != nullptr; });
    return there;
}

// The tray's last menu and tooltip are not lost to a busy loop, which nothing would hand them again
// until they change: the work owns a copy of them and runs when the loop gets to it.
std::expected<void, Error> GtkShell::with_tray(std::function<void(TrayIndicator&)> change) {
    auto there = std::make_shared<bool>(false);
    if (!on_loop(
            [this, change = std::move(change), there] {
                *there = m_tray != nullptr;
                if (*there) change(*m_tray);
            },
            m_answer_limit, LateWork::RunsLater))
        return std::unexpected(no_answer());
    if (!*there) return fail("There is no tray icon.");
    return {};
}

std::expected<void, Error> GtkShell::set_tray_menu(TrayMenu const& menu) {
    return with_tray([menu](TrayIndicator& tray) { tray.set_menu(menu); });
}

std::expected<void, Error> GtkShell::set_tray_tooltip(std::string const& text) {
    return with_tray([text](TrayIndicator& tray) { tray.set_title(text); });
}

std::expected<void, Error> GtkShell::claim_link_scheme() {
    // The entry's icon: the mark in each size the page table carries, and the tray picture at 512.
    std::vector<std::string> kept;
    kept.reserve(std::size(kMarkSizes));   // the pictures below view into it
    std::vector<IconPicture> icons;
    if (m_hooks.page_files != nullptr)
        for (int const size : kMarkSizes)
            if (auto png = m_hooks.page_files->get(fmt::format("/icons/{0}x{0}.png", size))) {
                kept.push_back(std::move(*png));
                icons.push_back({size, kept.back()});
            }
    icons.push_back({512, tray_png()});
    return claim_link_handler(m_program, icons);
}

void GtkShell::startup() {
    g_application_hold(G_APPLICATION(m_app));
    if (!m_hooks.setup) return;
    if (auto ready = m_hooks.setup(); !ready) {
        m_setup_failed = ready.error();
        m_ending = true;
        g_application_release(G_APPLICATION(m_app));
        g_application_quit(G_APPLICATION(m_app));
    }
}

int GtkShell::command_line(GApplicationCommandLine* line) {
    if (!g_application_command_line_get_is_remote(line)) return 0;
    gint count = 0;
    gchar** words = g_application_command_line_get_arguments(line, &count);
    std::vector<std::string> argv(words, words + count);
    g_strfreev(words);
    char const* cwd = g_application_command_line_get_cwd(line);
    if (m_hooks.second_instance) m_hooks.second_instance(argv, cwd != nullptr ? cwd : "");
    return 0;
}

bool GtkShell::close_requested() {
    if (m_hooks.window_close)
        m_hooks.window_close(kMainWindow.label);
    else if (m_window != nullptr)
        gtk_widget_hide(GTK_WIDGET(m_window));
    return true;
}

void GtkShell::on_startup(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->startup(); }

int GtkShell::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
    return static_cast<GtkShell*>(self)->command_line(line);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<GtkShell*>(self)->close_requested() ? TRUE : FALSE;
}

std::expected<int, Error> GtkShell::run(ShellHooks hooks) {
    m_hooks = std::move(hooks);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(no_display());
    m_app = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(m_app, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(m_app, "command-line", G_CALLBACK(on_command_line), this);
    std::vector<char*> argv;
    for (auto& word : m_argv) argv.push_back(word.data());
    argv.push_back(nullptr);
    int const status = g_application_run(G_APPLICATION(m_app), static_cast<int>(m_argv.size()), argv.data());
    if (m_setup_failed) return std::unexpected(*m_setup_failed);
    return m_ending ? m_code : status;
}

}  // namespace palvenor::tray
