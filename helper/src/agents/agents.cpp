#include "helper/src/agents/agents.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "helper/src/home/config.h"
#include "helper/src/home/log.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/system.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

std::mutex g_device_lock;
std::mutex g_refresh_lock;
std::set<std::string> g_refresh_requests;
std::atomic<unsigned> g_agent_tasks{0};

constexpr std::string_view kTools[] = {"claude", "codex", "cursor", "grok", "antigravity"};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> read_device_file(fs::path const& file) {
    auto bytes = platform::read_file(file);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    auto id = trimmed(*bytes);
    if (id.empty()) return std::nullopt;
    return id;
}

std::string new_device_id() {
    unsigned char bytes[8] = {};
    if (sodium_init() >= 0) randombytes_buf(bytes, sizeof bytes);
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return fmt::format("c{}", hex);
}

}  // namespace

fs::path agent_host_home() {
    if (char const* env = std::getenv("PALVENOR_AGENT_HOST_HOME")) return fs::path(env);
    if (auto profile = platform::home_folder()) return *profile / ".palvenor" / "agent-host";
    return fs::path(".") / ".palvenor" / "agent-host";
}

std::string device_id(fs::path const& agent_home) {
    std::lock_guard lock(g_device_lock);
    auto const file = agent_home / "device";
    if (auto id = read_device_file(file)) return *id;
    auto const id = new_device_id();
    std::error_code ec;
    fs::create_directories(agent_home, ec);
    auto const temp = platform::unique_temp_path(file);
    bool written = platform::write_private_file(temp, id).has_value();
    bool linked = false;
    if (written) {
        fs::create_hard_link(temp, file, ec);
        linked = !ec;
    }
    fs::remove(temp, ec);
    if (written && linked) return id;
    if (auto other = read_device_file(file)) return *other;
    (void)platform::write_private_file(file, id);
    return id;
}

std::string device_id() { return device_id(agent_host_home()); }

void release_agent_locks() { release_agent_locks(agent_host_home()); }

void release_agent_locks(fs::path const& agent_home) {
    std::error_code ec;
    fs::directory_iterator it(agent_home.empty() ? fs::path(".") : agent_home, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto const name = text::decode_utf8_lossy(it->path().filename().string());
        if (!name.starts_with("lock-")) continue;
        auto bytes = platform::read_file(it->path());
        if (!bytes || !text::is_valid_utf8(*bytes)) continue;
        auto holder = json::read_strict(*bytes);
        if (!holder || !holder->is_object()) continue;
        auto const pid = holder->find("pid");
        if (pid == holder->end() || !pid->is_number_unsigned()) continue;
        if (pid->get<std::uint64_t>() != static_cast<std::uint64_t>(::getpid())) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

void drop_agent_token(fs::path const& folder, std::string_view workspace) {
    auto const file = folder / "agent-tokens.json";
    json::Value kept = json::Value::object();
    if (auto bytes = platform::read_file(file); bytes && text::is_valid_utf8(*bytes)) {
        if (auto value = json::read_strict(*bytes); value && value->is_object()) {
            bool all_text = true;
            for (auto const& [key, v] : value->items()) all_text = all_text && v.is_string();
            if (all_text) kept = std::move(*value);
        }
    }
    auto const prefix = fmt::format("{} ", workspace);
    json::Value rest = json::Value::object();
    for (auto const& [key, v] : kept.items())
        if (!std::string_view(key).starts_with(prefix)) rest[key] = v;
    std::error_code ec;
    if (rest.empty()) {
        fs::remove(file, ec);
        return;
    }
    // Replaced whole, so that a process killed during the write cannot leave the other tokens cut short.
    (void)platform::replace_file(file, platform::unique_temp_path(file), rest.dump(), platform::Private::Yes);
}

void request_agents_refresh(std::string_view workspace) {
    std::lock_guard lock(g_refresh_lock);
    g_refresh_requests.emplace(workspace);
}

std::set<std::string> take_agents_refresh_requests() {
    std::lock_guard lock(g_refresh_lock);
    return std::exchange(g_refresh_requests, {});
}

unsigned running_agent_tasks() { return g_agent_tasks.load(); }
std::atomic<unsigned>& agent_task_count() { return g_agent_tasks; }

AgentsStatus agents_state_text(std::string_view reason, std::string_view device) {
    AgentsStatus s;
    s.reason = std::string(reason);
    s.device = std::string(device);
    s.tasks = 0;
    s.state = "waiting";
    if (reason == "off") {
        s.state = "off";
        s.message = "Run my agents here is off.";
    } else if (reason == "held") {
        s.message = "Another Palvenor Helper runs your agents on this computer.";
    } else if (reason == "no_tools") {
        s.message = "Link a coding tool to run your agents here.";
    }
    return s;
}

std::thread start_agents_thread(fs::path const&, fs::path const&, Config const&, std::string const&,
                                std::shared_ptr<std::atomic<bool>>, std::shared_ptr<LiveStatus>) {
    // The supervisor that hosts coding agents is not part of this build: its thread ends at once and
    // the status file carries no agents record.
    return spawn_with_log_tag([] {});
}

JobResult agents_job(fs::path const&, Config const& config, JobRecord const& job, ProgressReporter const&) {
    auto const inputs = job.inputs();
    std::string tool;
    if (inputs.is_object())
        if (auto it = inputs.find("tool"); it != inputs.end() && it->is_string()) tool = it->get<std::string>();
    bool known = false;
    for (auto t : kTools) known = known || t == tool;
    if (tool.empty()) return fail("The job names no coding tool: claude, codex, cursor, grok or antigravity");
    if (!known) return fail(fmt::format("{} is not a coding tool Palvenor Helper runs agents with", tool));
    auto const action = job.action();
    JobResult result;
    if (action == "agents.link" || action == "agents.unlink")
        result = fail("Palvenor Helper cannot link or unlink coding tools on this computer yet");
    else
        result = fail(fmt::format("{} is not something Palvenor Helper does", action));
    request_agents_refresh(config.workspace);
    return result;
}

JobResult open_in_coding_tool(fs::path const&, Config const&, JobRecord const&) {
    return fail("Palvenor Helper cannot open a repository in a coding tool on this computer yet");
}

}  // namespace palvenor::helper
