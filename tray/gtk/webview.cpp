/*
 * Builds one WebKit view on an ephemeral context and joins the page to the program in both
 * directions. Page files are answered in on_scheme_request, calls arrive in on_message and go to
 * the `serve` option, and events leave through deliver. Answers and events both go through
 * webview_post, so the page gets them in the order they were posted, whichever thread made them.
 * The WebKit callbacks hold a bare pointer to the PageView, so its address must not change and the
 * destructor has to cut the signal handlers, while a posted event checks the shared m_alive flag.
 */
#include "tray/gtk/webview.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include <libsoup/soup.h>

#include "tray/gtk/bridge.h"

namespace palvenor::tray {

namespace {

// Runs `work` on the event loop, after what is queued there already.
void webview_post(std::function<void()> work) {
    // The default priority is above that of ordinary idle work, and sources of one priority run in
    // the order they were added. The function is kept on the heap until its single run is over:
    // G_SOURCE_REMOVE ends the source, and GLib then calls the last lambda, which deletes it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string_view webview_scheme(std::string_view uri) {
    auto const colon = uri.find(':');
    return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

bool webview_is_web(std::string_view uri) {
    auto const scheme = webview_scheme(uri);
    // Schemes compare without regard to case, so "HTTPS" counts too. The copy into a std::string
    // adds the ending null that the C function needs and a string_view lacks.
    return g_ascii_strcasecmp(std::string(scheme).c_str(), "http") == 0 ||
           g_ascii_strcasecmp(std::string(scheme).c_str(), "https") == 0;
}

void webview_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string const& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

}  // namespace

bool page_automation_allowed() {
#ifdef PALVENOR_TEST_BUILD
    // Only the exact value "1" turns automation on; an unset variable or "true" does not. Other
    // builds do not read the environment at all.
    char const* wanted = std::getenv("PALVENOR_HELPER_WEBDRIVER");
    return wanted != nullptr && std::string_view(wanted) == "1";
#else
    return false;
#endif
}

// Only the scheme decides, in any letter case; host and path are not looked at.
bool is_page_address(std::string_view uri) {
    return g_ascii_strcasecmp(std::string(webview_scheme(uri)).c_str(), kPageScheme) == 0;
}

PageView::PageView(PageViewOptions options) : m_options(std::move(options)) {}

// The object is on the heap before anything is registered, because the callbacks keep self.get();
// moving the unique_ptr out leaves that address as it was. Context and content manager come before
// the view, which takes them only at construction.
std::unique_ptr<PageView> PageView::create(GtkBox* box, PageViewOptions options) {
    std::unique_ptr<PageView> self(new PageView(std::move(options)));
    self->m_context = webkit_web_context_new_ephemeral();
    // The page's web process runs confined by WebKit's sandbox (bubblewrap), before any process starts.
    webkit_web_context_set_sandbox_enabled(self->m_context, TRUE);
    if (self->m_options.automation) webkit_web_context_set_automation_allowed(self->m_context, TRUE);
    webkit_web_context_register_uri_scheme(self->m_context, kPageScheme, on_scheme_request, self.get(), nullptr);
    auto* security = webkit_web_context_get_security_manager(self->m_context);
    // Secure gives the page the standing of an https page for features that ask for a secure
    // context; CORS-enabled lets requests to the scheme follow the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    g_signal_connect(self->m_context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                     nullptr);

    self->m_content = webkit_user_content_manager_new();
    // The null world means the page's own scripts. The part after "::" in the signal below must
    // equal kBridgeHandler, or on_message is never called.
    webkit_user_content_manager_register_script_message_handler_with_reply(self->m_content, kBridgeHandler, nullptr);
    g_signal_connect(self->m_content, "script-message-with-reply-received::palvenor", G_CALLBACK(on_message), self.get());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->m_context, "user-content-manager",
                                                self->m_content, "settings", settings, "is-controlled-by-automation",
                                                self->m_options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // A new widget has a floating reference. Sinking it makes it ours, so the view outlives its
    // removal from the box and the destructor's unref has a match.
    g_object_ref_sink(self->m_view);
    g_signal_connect(self->m_view, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
    g_signal_connect(self->m_view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                         // TRUE tells WebKit that the menu was dealt with, so none is shown.
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(self->m_view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         // With no widget returned, WebKit opens no window for the request.
                         return nullptr;
                     }),
                     nullptr);
    if (self->m_options.automation) {
        // A driver's session gets the window's own view for every browsing context it asks for.
        g_signal_connect(self->m_context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                                                  return static_cast<WebKitWebView*>(v);
                                              }),
                                              view);
                         }),
                         self->m_view);
    }
    gtk_box_pack_start(box, GTK_WIDGET(self->m_view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(self->m_view));
    return self;
}

// The flag goes down first, so events still queued find it false and leave the object alone. It is
// a plain bool that the event loop reads, so destruction belongs on the event thread. Destroying
// the widget takes it out of its box; the unref then drops our own reference.
PageView::~PageView() {
    *m_alive = false;
    if (m_view) {
        g_signal_handlers_disconnect_by_data(m_view, this);
        gtk_widget_destroy(GTK_WIDGET(m_view));
        g_object_unref(m_view);
    }
    if (m_content) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
    }
    if (m_context) g_object_unref(m_context);
}

void PageView::load(std::string_view path) {
    std::string uri = std::string(kPageOrigin) + std::string(path);
    webkit_web_view_load_uri(m_view, uri.c_str());
}

bool PageView::shows_page() const {
    char const* uri = webkit_web_view_get_uri(m_view);
    return uri != nullptr && is_page_address(uri);
}

// The payload becomes text on the calling thread, with invalid UTF-8 replaced, since a strict dump
// would throw. Name and text are copied because the caller's may be gone when the work runs.
void PageView::deliver(std::string_view name, json::Value const& payload) {
    webview_post([this, alive = m_alive, name = std::string(name),
                  text = payload.dump(-1, ' ', false, json::Value::error_handler_t::replace)] {
        // Checked when the work runs, not when it is queued: the view may have gone or moved
        // since. The flag must be tested first, as shows_page reads m_view. An event that fails
        // the test is dropped, not kept for later.
        if (!*alive || !shows_page()) return;
        GVariantDict args;
        // Name and payload reach the script as named string arguments and are never pasted into
        // its source, so quotes in them cannot break it.
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "name", "s", name.c_str());
        g_variant_dict_insert(&args, "payload", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(m_view, kDeliverScript, -1, g_variant_dict_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    });
}

void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto answer = serve_page_file(self->m_options.files, path ? path : "");
    // Whatever the reason for the failure, the page gets the same not-found error.
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The page has no such file.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the body, so the stream does not depend on `answer`, which ends with this
    // function.
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response knew, its media type among them.
    soup_message_headers_set_content_type(headers, answer->media_type.c_str(), nullptr);
    for (auto const& [key, value] : answer->headers) soup_message_headers_append(headers, key.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);   // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Returns TRUE on every path, since the decision is made here each time. A clicked https link, for
// example, is ignored as a navigation and then handed to open_link; the same address set by a
// script is ignored and goes nowhere.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
    auto* self = static_cast<PageView*>(data);
    // Responses are settled first because they carry no navigation action; the cast below fits
    // only the navigation and new-window types. A type WebKit cannot show is ignored rather than
    // turned into a download.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string const uri = raw ? raw : "";
    // A page address is let through only as a navigation. Asked for in a new window it is refused,
    // and as it is not a web address the opener does not get it either.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    bool const clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (clicked && webview_is_web(uri) && self->m_options.open_link) self->m_options.open_link(uri);
    return TRUE;
}

gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<PageView*>(data);
    JSCContext* context = jsc_value_get_context(message);
    // The first context the bridge meets is kept for the life of the process, and with it the
    // JavaScript machine behind every reply, which is otherwise made and torn down call after call.
    static JSCContext* const kept = JSC_CONTEXT(g_object_ref(context));
    (void)kept;
    // The JSON text is ours to free; a null is read as empty text.
    char* text = jsc_value_to_json(message, 0);
    auto read = read_bridge_message(text ? text : "");
    g_free(text);
    // An unreadable message is answered with the error at once, so the page is not left waiting,
    // and `serve` never sees it.
    if (!read) {
        webview_reply(reply, context, bridge_reply_text(std::unexpected(json::Value(read.error()))));
        return TRUE;
    }
    char const* uri = webkit_web_view_get_uri(self->m_view);
    PageCall call{.name = std::move(read->cmd), .args = std::move(read->args)};
    // `remote` stays unset for the program's own page. Otherwise it holds the address shown, or
    // "about:blank" when there is none.
    if (!uri || !is_page_address(uri)) call.remote = uri ? uri : "about:blank";

    // The answer may come long after this handler returns, so reply and context each get a
    // reference, released after the reply is sent.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // Copies of the responder share this flag. The first answer wins, even with two threads
    // racing; a second would use a reply already released.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Captures no `self`, so an answer that comes after the view is gone does not touch the
    // PageView.
    call.respond = [reply, context, answered](PageAnswer answer) {
        if (answered->exchange(true)) return;
        webview_post([reply, context, text = bridge_reply_text(answer)] {
            webview_reply(reply, context, text);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    self->m_options.serve(std::move(call));
    return TRUE;
}

}  // namespace palvenor::tray
