#pragma once
// A small W3C WebDriver client over HTTP for driving a WebKitGTK program's window through
// WebKitWebDriver: the driver started on a free local port with a given environment (which the program
// it launches inherits), and one session with its commands: find an element by CSS selector, send it
// keys, click it, run a script (or wait in the page until a condition holds), take a screenshot,
// delete the session. A failed command answers the driver's error as text.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <httplib.h>

#include "platform/json.h"
#include "platform/process.h"
#include "test_support/running_program.h"

namespace palvenor::test {

// The key W3C WebDriver gives an element reference under.
inline constexpr char kWebElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

// A local TCP port that was free a moment ago (0 when none could be had).
inline int free_local_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

class WebDriver {
public:
    // Starts WebKitWebDriver with `env` and waits until it answers; on failure `failure()` says why.
    // A port taken between choosing and binding it is chosen again.
    explicit WebDriver(std::vector<std::string> const& env,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        for (int attempt = 0; attempt < 3 && !m_driver; ++attempt) {
            m_port = free_local_port();
            auto driver = std::make_unique<RunningProgram>(platform::ProcessOptions{
                .argv = {"WebKitWebDriver", "--port=" + std::to_string(m_port)}, .env = env});
            auto const until = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < until) {
                if (auto status = request("GET", "/status"); status && (*status)["ready"] == true) {
                    m_driver = std::move(driver);
                    break;
                }
                if (driver->wait(std::chrono::milliseconds(50))) break;  // ended: the port was taken
            }
            if (!m_driver) m_failure = "WebKitWebDriver did not answer: " + driver->output();
        }
    }
    ~WebDriver() {
        if (!m_session.empty()) (void)delete_session();
    }
    WebDriver(WebDriver const&) = delete;
    WebDriver& operator=(WebDriver const&) = delete;

    bool ready() const { return m_driver != nullptr; }
    std::string const& failure() const { return m_failure; }
    // What the driver and the programs it launched wrote so far.
    std::string output() const { return m_driver ? m_driver->output() : m_failure; }

    // A new session whose browser is `binary` started with `args` (webkitgtk:browserOptions).
    std::expected<void, std::string> new_session(std::string const& binary,
                                                 std::vector<std::string> const& args) {
        json::Value options{{"binary", binary}, {"args", args}};
        json::Value body{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
        auto answer = request("POST", "/session", body);
        if (!answer) return std::unexpected(answer.error());
        if (!answer->contains("sessionId") || !(*answer)["sessionId"].is_string())
            return std::unexpected("no session in " + answer->dump());
        m_session = (*answer)["sessionId"].get<std::string>();
        return {};
    }

    std::expected<void, std::string> delete_session() {
        auto answer = request("DELETE", session_path(""));
        m_session.clear();
        if (!answer) return std::unexpected(answer.error());
        return {};
    }

    // The reference of the first element matching a CSS selector.
    std::expected<std::string, std::string> find(std::string const& selector) {
        auto answer =
            request("POST", session_path("/element"), {{"using", "css selector"}, {"value", selector}});
        if (!answer) return std::unexpected(answer.error());
        if (!answer->contains(kWebElementKey)) return std::unexpected("no element in " + answer->dump());
        return (*answer)[kWebElementKey].get<std::string>();
    }

    // Types `text` into an element, as keys pressed one after another.
    std::expected<void, std::string> send_keys(std::string const& element, std::string const& text) {
        auto answer = request("POST", session_path("/element/" + element + "/value"), {{"text", text}});
        if (!answer) return std::unexpected(answer.error());
        return {};
    }

    // Clicks an element with the pointer, at its centre.
    std::expected<void, std::string> click(std::string const& element) {
        auto answer = request("POST", session_path("/element/" + element + "/click"), json::Value::object());
        if (!answer) return std::unexpected(answer.error());
        return {};
    }

    // Runs a function body in the page with `args` (as `arguments`); its return value.
    std::expected<json::Value, std::string> execute(std::string const& script,
                                                    json::Value args = json::Value::array()) {
        return request("POST", session_path("/execute/sync"),
                       {{"script", script}, {"args", std::move(args)}});
    }

    // How long a script may run before the driver gives up on it.
    std::expected<void, std::string> set_script_timeout(std::chrono::milliseconds limit) {
        auto answer = request("POST", session_path("/timeouts"), {{"script", limit.count()}});
        if (!answer) return std::unexpected(answer.error());
        return {};
    }

    // Waits in the page until the script expression `condition` holds, checked every 20 ms by the
    // page itself; false after `limit` (which must stay under the script timeout).
    bool wait_in_page(std::string const& condition, std::chrono::milliseconds limit) {
        constexpr char kWait[] = R"(const until = Date.now() + arguments[0];
return new Promise((resolve) => {
  const check = () => {
    let ok = false;
    try { ok = !!(CONDITION); } catch { ok = false; }
    if (ok || Date.now() > until) resolve(ok); else setTimeout(check, 20);
  };
  check();
});)";
        std::string script = kWait;
        script.replace(script.find("CONDITION"), 9, condition);
        auto answer = execute(script, json::Value::array({limit.count()}));
        return answer && *answer == true;
    }

    // The visible part of the page as PNG bytes.
    std::expected<std::string, std::string> screenshot() {
        auto answer = request("GET", session_path("/screenshot"));
        if (!answer) return std::unexpected(answer.error());
        if (!answer->is_string()) return std::unexpected("no picture in " + answer->dump());
        gsize size = 0;
        guchar* bytes = g_base64_decode(answer->get<std::string>().c_str(), &size);
        std::string png(reinterpret_cast<char const*>(bytes), size);
        g_free(bytes);
        return png;
    }

private:
    std::string session_path(std::string const& rest) const { return "/session/" + m_session + rest; }

    // One command: the "value" of its answer, or the driver's error as text.
    std::expected<json::Value, std::string> request(std::string const& method, std::string const& path,
                                                    json::Value const& body = nullptr) {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(5, 0);
        // A new session waits for the program's start, which the sanitized build and a loaded
        // machine make slow.
        client.set_read_timeout(120, 0);
        client.set_write_timeout(30, 0);
        httplib::Result result = method == "GET" ? client.Get(path.c_str())
                                 : method == "DELETE"
                                     ? client.Delete(path.c_str())
                                     : client.Post(path.c_str(), body.dump(), "application/json");
        if (!result) return std::unexpected(method + " " + path + ": " + httplib::to_string(result.error()));
        auto answer = json::parse_or_discarded(result->body);
        if (!answer.is_object() || !answer.contains("value"))
            return std::unexpected(method + " " + path + " answered " + std::to_string(result->status) +
                                   ": " + result->body);
        if (result->status != 200)
            return std::unexpected(method + " " + path + ": " + answer["value"].dump());
        return answer["value"];
    }

    int m_port = 0;
    std::unique_ptr<RunningProgram> m_driver;
    std::string m_session;
    std::string m_failure;
};

}  // namespace palvenor::test
