// ctest-label: tray page
// The window's web view in this process, on a display of its own, with a test page served from the
// page scheme: the policy header alone blocks an inline script, the bridge answers through the real
// access check, a clicked web link reaches the opener while the view stays, and window.open, file:
// and data: pages are refused. An event's payload arrives as the program sent it.
#include "tray/gtk/webview.h"

#include <brotli/encode.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opener.h"
#include "test_support/desktop_session.h"
#include "test_support/recording_opener.h"
#include "fakes/workspace.h"
#include "test_support/paired_home.h"
#include "test_support/own_process.h"
#include "test_support/tray_commands.h"
#include "tray/commands/pairing.h"
#include "tray/gtk/bridge.h"
#include "tray/serve/dispatch.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

std::string brotli(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<uint8_t const*>(data.data()),
                                      &size, reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A page without the policy's meta tag: only the policy header can block its inline script.
constexpr char kIndex[] = R"(<!doctype html><html><head><meta charset="UTF-8"><title>probe</title>
<script>window.inlineRan = true;</script><script type="module" src="/probe.js"></script></head>
<body><a id="web" href="https://example.com/docs?a=1">docs</a><a id="file" href="file:///etc/hostname">file</a>
<p id="out"></p></body></html>)";

constexpr char kProbe[] = R"(const bridge = window.webkit.messageHandlers.palvenor;
window.results = { inline: window.inlineRan === true, events: [] };
window.__palvenorDeliver = (name, payload) => { window.results.events.push([name, payload]); };
window.results.opened = window.open("https://example.com/popup") !== null;
window.results.nope = await bridge.postMessage({ cmd: "nope", args: {} });
window.results.bad = await bridge.postMessage("not a call");
window.results.state = await bridge.postMessage({ cmd: "app_state" });
document.getElementById("out").textContent = "ready";
)";

struct ProbePage {
    std::string index = brotli(kIndex);
    std::string probe = brotli(kProbe);
    PageFile files[2] = {{"/index.html", index}, {"/probe.js", probe}};
    PageTable table{files, kPagePolicy};
};

// The toolkit and its web engine start once per process: each test runs in a process of its own, and
// the set-up and tear-down only there.
class WebView : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::in_own_process()) return;
        ASSERT_TRUE(desktop.start(false)) << desktop.failure();
        desktop.enter();
        opener.emplace();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_size_request(box, 420, 660);
        gtk_container_add(GTK_CONTAINER(window), box);
        view = PageView::create(GTK_BOX(box), PageViewOptions{
                                                  .files = PageFiles(*table),
                                                  .serve = [this](PageCall call) { serve_page_call(app.app, std::move(call)); },
                                                  .open_link = [](std::string const& url) {
                                                      if (check_web_address(url)) (void)platform::open_url(url);
                                                  },
                                              });
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        if (!test::in_own_process()) return;
        view.reset();
        if (window) gtk_widget_destroy(window);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Runs the event loop until `done` holds; false after `limit`.
    bool loop_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 60s) {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // The JSON value of a function body run in the page (by the program, outside the page's policy).
    json::Value run(std::string const& body) {
        struct Out {
            bool done = false;
            json::Value value;
        } out;
        webkit_web_view_call_async_javascript_function(
            view->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Out*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    char* text = jsc_value_to_json(value, 0);
                    o->value = json::parse_or_discarded(text ? text : "null");
                    g_free(text);
                    g_object_unref(value);
                } else {
                    o->value = json::Value{{"error", error ? error->message : "?"}};
                    if (error) g_error_free(error);
                }
                o->done = true;
            },
            &out);
        EXPECT_TRUE(loop_until([&] { return out.done; }));
        return out.value;
    }

    std::string uri() const {
        char const* u = webkit_web_view_get_uri(view->web_view());
        return u ? u : "";
    }

    test::DesktopSession desktop;
    std::optional<test::RecordingOpener> opener;   // after the session's PATH
    test::CommandApp app;
    ProbePage page;
    PageTable const* table = &page.table;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    std::unique_ptr<PageView> view;
};

TEST_F(WebView, ShowsOnlyTheProgramsPageAndAnswersThroughTheAccessCheck) {
    if (!test::in_own_process()) return test::run_in_own_process();
    view->load();
    ASSERT_TRUE(loop_until([&] { return run("return document.getElementById('out')?.textContent ?? '';") == "ready"; }));
    auto const results = run("return window.results;");
    EXPECT_EQ(results["inline"], false) << "the policy header blocks an inline script";
    EXPECT_EQ(results["opened"], false);
    EXPECT_EQ(results["nope"], R"({"err":"Command nope not allowed by ACL"})");
    EXPECT_EQ(results["bad"], R"({"err":"A call of the page must be an object."})");
    auto const state = json::parse_or_discarded(results["state"].get<std::string>());
    ASSERT_TRUE(state.contains("ok")) << results.dump();
    EXPECT_EQ(state["ok"]["hostname"], "Test computer");

    // An event's payload arrives whole, whatever it holds.
    std::string const nasty = "</script><img src=x onerror=\"window.hit=1\">";
    view->deliver("helper://workspace", json::Value(nasty));
    ASSERT_TRUE(loop_until([&] { return run("return window.results.events.length;") == 1; }));
    EXPECT_EQ(run("return window.results.events[0];"), json::Value::array({"helper://workspace", json::Value(nasty).dump()}));
    EXPECT_EQ(run("return window.hit ?? null;"), nullptr);

    // A clicked web link goes to the opener and the view stays; file: and data: pages are refused.
    auto const page_uri = uri();
    EXPECT_TRUE(page_uri.starts_with("palvenor-page://main/")) << page_uri;
    run("document.getElementById('web').click(); return true;");
    ASSERT_TRUE(loop_until([&] { return opener->calls(1, 0ms) == std::vector<std::string>{"https://example.com/docs?a=1"}; }));
    run("document.getElementById('file').click(); return true;");
    run("location.href = 'data:text/html,<p>elsewhere</p>'; return true;");
    run("location.href = 'https://example.com/away'; return true;");
    EXPECT_TRUE(view->shows_page());
    EXPECT_EQ(uri(), page_uri);
    EXPECT_EQ(run("return document.getElementById('out').textContent;"), "ready");
    EXPECT_EQ(opener->calls(1, 0ms), std::vector<std::string>{"https://example.com/docs?a=1"});
}

// The program's own page in the view, as a new user meets it: the form, the address typed, Pair; the
// workspace approves and the computer shows up online.
class ProgramPage : public WebView {
protected:
    void SetUp() override {
        if (!test::in_own_process()) return;
        table = &program_page_table();
        ::setenv("PALVENOR_AGENT_HOST_HOME", (app.tmp.path() / "agent-host").c_str(), 1);
        // A keyring started on the desktop's own bus keeps a pairing waiting some 20 s: the secret goes
        // to a file.
        ::setenv("PALVENOR_HELPER_SECRET_STORE", "file", 1);
        app.state.periods.pairing = {.poll = std::chrono::milliseconds(20), .give_up = 60s};
        WebView::SetUp();
    }
    // The view goes first (its calls run on the runtime); the pairing under way then stops and the
    // runtime's end joins its thread while the workspace is still there to answer it.
    void TearDown() override {
        WebView::TearDown();
        stop_pairing(app.state);
        app.end_runtime();
    }

    bool shows(std::string const& text) {
        auto const shown = run("return document.getElementById('app')?.innerText ?? '';");
        return shown.is_string() && shown.get<std::string>().find(text) != std::string::npos;
    }

    // The view as a PNG file.
    void snapshot(std::filesystem::path const& file) {
        cairo_surface_t* surface = nullptr;
        webkit_web_view_get_snapshot(
            view->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                *static_cast<cairo_surface_t**>(data) = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            },
            &surface);
        ASSERT_TRUE(loop_until([&] { return surface != nullptr; }));
        std::filesystem::create_directories(file.parent_path());
        EXPECT_EQ(cairo_image_surface_get_width(surface), 420);
        EXPECT_EQ(cairo_image_surface_get_height(surface), 660);
        cairo_surface_write_to_png(surface, file.c_str());
        cairo_surface_destroy(surface);
    }

    fakes::FakeWorkspace ws;
};

TEST_F(ProgramPage, PairsFromTheFormAndShowsTheComputerOnline) {
    if (!test::in_own_process()) return test::run_in_own_process();
    ws.set_auto_approve(true, "shared");
    view->load();
    ASSERT_TRUE(loop_until([&] { return shows("Pair this computer"); }));
    // The stylesheet arrives as CSS (with "nosniff", a file of another media type would stay empty).
    EXPECT_GT(run("return document.styleSheets[0].cssRules.length;").get<int>(), 0);
    snapshot(std::filesystem::path(PALVENOR_BINARY_DIR) / "test-output" / "page" / "window-form.png");
    gtk_widget_grab_focus(GTK_WIDGET(view->web_view()));
    run("document.getElementById('pair-address').focus(); return true;");
    for (char const c : "  " + ws.address() + " ") {
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = g_object_ref(gtk_widget_get_window(GTK_WIDGET(view->web_view())));
        key->key.keyval = gdk_unicode_to_keyval(static_cast<guint32>(c));
        key->key.send_event = TRUE;
        GdkDisplay* display = gdk_display_get_default();
        gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(key);
        key->type = GDK_KEY_RELEASE;
        gtk_main_do_event(key);
        gdk_event_free(key);
    }
    ASSERT_TRUE(loop_until([&] { return run("return document.getElementById('pair-address').value;").get<std::string>().find(ws.address()) != std::string::npos; }))
        << run("return document.getElementById('pair-address').value;").dump();
    run("document.getElementById('mode-shared').click(); [...document.querySelectorAll('button')].find((b) => b.innerText === 'Pair').click(); return true;");

    // The approval page goes to the browser; the page then offers the service and shows the row.
    ASSERT_TRUE(app.shell.wait_for([](HeadlessShell const& s) { return !s.records("open_url").empty(); }));
    EXPECT_EQ(app.shell.records("open_url").front().detail["url"], ws.address() + "/?integrations=helpers&code=CODE-1");
    ASSERT_TRUE(loop_until([&] { return shows("One last step"); }));
    run("[...document.querySelectorAll('button')].find((b) => b.innerText === 'Not now').click(); return true;");
    ASSERT_TRUE(loop_until([&] { return run("return document.getElementById('status-word')?.innerText ?? '';") == "Online"; }));
    snapshot(std::filesystem::path(PALVENOR_BINARY_DIR) / "test-output" / "page" / "window-online.png");
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
