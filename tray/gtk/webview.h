#pragma once
// The window's web view: an ephemeral WebKit view that shows only the program's own page, served from
// the secure, CORS-enabled scheme "palvenor-page" with its security policy. The main frame never
// leaves that scheme: a clicked http or https link goes to the opener, every other navigation, new
// window and download is refused. Developer extras, the context menu and file access are off. The
// page's calls come through the bridge's script message handler; a call counts as the local page only
// while the view shows "palvenor-page". Everything here runs on the event thread unless it says so.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/json.h"
#include "tray/core/page_files.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

inline constexpr char kPageScheme[] = "palvenor-page";
inline constexpr char kPageOrigin[] = "palvenor-page://main/";

struct PageViewOptions {
    PageFiles files;
    // Takes every call of the page (with its responder, which may answer from any thread).
    std::function<void(PageCall)> serve;
    // Opens a clicked web address; its failure is dropped.
    std::function<void(std::string const& url)> open_link;
    // Lets WebKit's automation drive the view (test builds, PALVENOR_HELPER_WEBDRIVER=1).
    bool automation = false;
};

class PageView {
public:
    // Makes the view and packs it into `box`; the view lives as long as this object.
    static std::unique_ptr<PageView> create(GtkBox* box, PageViewOptions options);
    ~PageView();
    PageView(PageView const&) = delete;
    PageView& operator=(PageView const&) = delete;

    WebKitWebView* web_view() const { return m_view; }
    // Loads a page of the program ("index.html").
    void load(std::string_view path = "index.html");
    // Whether the main frame shows the program's page.
    bool shows_page() const;
    // Sends an event to the page; from any thread, in order with the calls' answers.
    void deliver(std::string_view name, json::Value const& payload);

private:
    explicit PageView(PageViewOptions options);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);

    PageViewOptions m_options;
    WebKitWebContext* m_context = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Whether WebKit's automation may drive the view: only in test builds, with PALVENOR_HELPER_WEBDRIVER=1.
bool page_automation_allowed();
// Whether an address is of the program's page scheme.
bool is_page_address(std::string_view uri);

}  // namespace palvenor::tray
