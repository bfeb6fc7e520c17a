/*
 * Creates the shared agent state and looks after its plain data: tool paths, version pins and the
 * stop flag. Pins are read from disk when the state is made; from then on claude_adapter_version
 * reads the map in memory, and save_adapter_pin changes that map first and the file second. A pin
 * takes effect only if it passes the plain-version check and is numerically newer than the
 * built-in version. Paths and pins each have a mutex of their own, so using them does not involve
 * the adapter table's asynchronous lock.
 */
#include "helper/agent-host/src/agent/adapters/state.h"

#include <charconv>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/commands.h"
#include "helper/agent-host/src/agent/installed.h"
#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/agent/tool_places.h"
#include "platform/files.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kPinFile = "adapter-pins.json";

// A file that is missing, not UTF-8, not JSON or not an object gives an empty map, so a damaged
// pin file means the built-in version rather than a failed start.
AdapterPins read_pins(std::filesystem::path const& home) {
    AdapterPins pins;
    auto text = platform::read_file(home / kPinFile);
    if (!text || !text::is_valid_utf8(*text)) return pins;
    auto parsed = json::read_strict(*text);
    if (!parsed || !parsed->is_object()) return pins;
    // A member that is not a version text is skipped; the others stay usable.
    for (auto const& [key, value] : parsed->items())
        if (value.is_string()) pins[key] = value.get<std::string>();
    return pins;
}

// Empty text is refused, which is what makes "1..2" fail in both version functions below.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Stands in as the last status until agent_status has built a first snapshot; a caller that meets
// a locked table before then gets this document marked busy.
json::Value initial_agent_status() {
    return json::Value::parse(
        R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},"capacity":{"running":0}})");
}

AgentStateHandle new_agent_state(std::filesystem::path home, AgentEventSender events, AdapterLimits limits) {
    auto state = std::make_shared<AgentState>(std::move(home), std::move(events), limits);
    // No pins lock is needed here, because the state has not been handed to anyone yet.
    state->pins = read_pins(state->home);
    auto const node = installed_node(state->home);
    set_runtime_bin_dir(node ? std::optional(*node / "bin") : std::nullopt);
    state->last_status = initial_agent_status();
    return state;
}

// Trimming works on the by-value argument before the lock is taken, so the mutex covers just the
// move and a reader sees either the old five paths or the new five.
void set_tool_paths(AgentState& state, AdapterPaths paths) {
    for (auto* p : {&paths.claude_acp, &paths.codex_acp, &paths.antigravity_acp, &paths.cursor_cli, &paths.grok_cli})
        *p = text::trimmed(*p);
    std::lock_guard lock(state.paths_mutex);
    state.adapter_paths = std::move(paths);
}

AdapterPaths tool_paths(AgentState& state) {
    std::lock_guard lock(state.paths_mutex);
    return state.adapter_paths;
}

// Reads the three numbers for comparison and drops any suffix: "v0.110.0-beta.1" is cut to
// "0.110.0" and gives {0, 110, 0}, while "1.2" gives zeros.
std::array<std::uint64_t, 3> parse_adapter_version(std::string_view text) {
    auto s = paths::trim_white_space(text);
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    s = s.substr(0, s.find_first_of("-+"));
    std::array<std::uint64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto const dot = s.find('.');
        auto const piece = s.substr(0, dot);
        if (!all_digits(piece)) return {};
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
        // A number too large for 64 bits ends here; returning a fresh array discards the parts
        // already read.
        if (ec != std::errc() || end != piece.data() + piece.size()) return {};
        if (dot == std::string_view::npos) {
            if (i < 2) return {};
            break;
        }
        s.remove_prefix(dot + 1);
    }
    return out;
}

bool is_plain_version(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    auto s = text;
    if (s.front() == 'v') s.remove_prefix(1);
    auto const dash = s.find('-');
    // For "v1.2.3-rc.1" the core is "1.2.3" and the suffix "rc.1". Text that begins with a dash
    // leaves an empty core and is refused, so a version cannot be taken for a command-line option.
    auto core = s.substr(0, dash);
    for (int i = 0; i < 3; ++i) {
        auto const dot = core.find('.');
        if (!all_digits(core.substr(0, dot))) return false;
        if (i < 2) {
            if (dot == std::string_view::npos) return false;
            core.remove_prefix(dot + 1);
        } else if (dot != std::string_view::npos) {
            return false;
        }
    }
    if (dash == std::string_view::npos) return true;
    auto const suffix = s.substr(dash + 1);
    // "1.2.3-" is refused for its empty suffix.
    return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    });
}

ClaudeVersion claude_adapter_version(AgentState& state) {
    auto const builtin = state.builtin_claude_version;
    std::optional<std::string> pin;
    {
        std::lock_guard lock(state.pins_mutex);
        if (auto it = state.pins.find("claude"); it != state.pins.end()) pin = it->second;
    }
    // Only a plain version is ever handed to npm or npx.
    if (!pin || !is_plain_version(*pin)) return {builtin, false};
    // Arrays compare number by number, so 0.99.0 is older than 0.109.0 although it sorts later as
    // text. Suffixes do not count: a pin of "0.109.0-beta" equals the built-in 0.109.0 and is not
    // used.
    if (parse_adapter_version(*pin) > parse_adapter_version(builtin)) return {*pin, true};
    return {builtin, false};
}

std::expected<void, Error> save_adapter_pin(AgentState& state, std::string_view brand, std::string_view version) {
    // Held through the file write, so two saves cannot leave an older set of pins on disk than in
    // memory.
    std::lock_guard lock(state.pins_mutex);
    // The pin counts from this point, and it stays in memory even when the write below fails and
    // an error is returned.
    state.pins[std::string(brand)] = std::string(version);
    json::Value doc = json::Value::object();
    for (auto const& [k, v] : state.pins) doc[k] = v;
    auto const fail = [](std::string const& why) {
        return std::unexpected(Error{"could not save the adapter pin: " + why});
    };
    if (auto made = platform::create_dirs(state.home); !made) return fail(made.error().text);
    auto const target = state.home / kPinFile;
    if (auto written = platform::replace_file(target, platform::unique_temp_path(target), doc.dump(2)); !written)
        return fail(written.error().text);
    return {};
}

bool antigravity_installed(AgentState& state, std::string_view configured) {
    auto const path = paths::trim_white_space(configured);
    // A configured path decides alone; if it names no usable program, the installed server is not
    // tried instead.
    if (!path.empty()) return configured_program(path).has_value();
    return installed_agy_server(state.home).has_value();
}

// Returns up to three whole documents, in the order folder file, Claude configuration, project
// member. A source that cannot be read or parsed is left out, so callers cannot tell the source
// from the position.
std::vector<json::Value> claude_project_mcp_servers(std::filesystem::path const& folder) {
    std::vector<json::Value> out;
    if (auto text = platform::read_file(folder / ".mcp.json"); text) {
        auto parsed = json::read_strict(*text);
        if (parsed) out.push_back(std::move(*parsed));
    }
    auto config = claude_config_path();
    if (!config) return out;
    out.push_back(*config);
    auto const name = text::decode_utf8_lossy(folder.string());
    if (config->is_object()) {
        auto projects = config->find("projects");
        if (projects != config->end() && projects->is_object()) {
            // The project is found by the exact text of the folder path; another spelling of the
            // same folder finds nothing.
            auto member = projects->find(name);
            if (member != projects->end()) out.push_back(*member);
        }
    }
    return out;
}

void mark_host_stopped(AgentState& state) { state.host_stopped.store(true); }

bool adapters_stopped(AgentState const& state) { return state.host_stopped.load(); }

}  // namespace palvenor::agent
