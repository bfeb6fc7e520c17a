/*
 * Turns facts the caller has already gathered into JSON checklist rows; sizes and sign-in states
 * come in as arguments and nothing is probed or downloaded for them. Small row builders keep the
 * shape the same across the three checklists. The skill lookup stands apart: it reads HOME and the
 * disk, and its result is meant to be passed in as `skill_present`.
 */
#include "helper/agent-host/src/tools/readiness.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace palvenor::agent {

namespace {

using json::Value;

// In MiB, equal to `kAgyServerSize` in prepare.h (300 << 20 bytes). The two constants are
// separate, so change them together.
constexpr std::uint64_t kServerDownloadMb = 300;

// `ok` is a JSON value and not a bool because a row can also say null, for "could not tell".
Value row(std::string_view key, Value ok, std::string_view code) {
    Value r = Value::object();
    r["key"] = std::string(key);
    r["ok"] = std::move(ok);
    r["code"] = std::string(code);
    return r;
}

Value cli_row(bool found) { return row("cli", found, found ? "found" : "not_found"); }

Value auth_row(SigninState state) {
    auto const flag = signin_flag(state);
    return row("auth", flag ? Value(*flag) : Value(nullptr), signin_state_text(state));
}

// `ok` is true although nothing is installed yet: a pending download does not block the person.
Value download_row(std::string_view key, std::uint64_t size_mb) {
    Value r = row(key, true, "will_download");
    r["size_mb"] = size_mb;
    return r;
}

}  // namespace

Value cli_checklist(bool cli_found, SigninState auth) { return Value::array({cli_row(cli_found), auth_row(auth)}); }

Value readiness_checklist(bool cli_found, SigninState auth, bool adapter_ready, bool can_download,
                          std::uint64_t download_bytes, bool skill_present) {
    // A ready adapter wins over a possible download. The shift rounds down: 52,953,088 bytes (50.5
    // MiB) shows as 50, and less than 1 MiB as 0.
    Value runtime = adapter_ready  ? row("runtime", true, "installed")
                    : can_download ? download_row("runtime", download_bytes >> 20)
                                   : row("runtime", false, "node_missing");
    return Value::array({cli_row(cli_found), auth_row(auth), std::move(runtime),
                         row("skill", skill_present, skill_present ? "installed" : "missing")});
}

Value server_checklist(bool can_download, bool installed, SigninState key) {
    Value server = installed      ? row("server", true, "installed")
                   : can_download ? download_row("server", kServerDownloadMb)
                                  : row("server", false, "unsupported");
    // An unknown key state gives a null `ok`, as in the auth row, so it is not shown as a missing
    // key.
    Value key_row = key == SigninState::SignedIn    ? row("key", true, "set")
                    : key == SigninState::SignedOut ? row("key", false, "missing")
                                                    : row("key", nullptr, "unknown");
    return Value::array({std::move(server), std::move(key_row)});
}

bool skill_installed(std::string_view brand) {
    char const* home = std::getenv("HOME");
    if (!home || !*home) return false;
    std::filesystem::path const profile(home);
    auto const claude = ".claude/skills/palvenor/SKILL.md", shared = ".agents/skills/palvenor/SKILL.md",
               codex = ".codex/skills/palvenor/SKILL.md";
    // Stays empty for other brands, so the loop is skipped and the answer is false.
    std::vector<char const*> candidates;
    if (brand == "claude") candidates = {claude, shared};
    else if (brand == "codex") candidates = {shared, codex};
    for (auto const* candidate : candidates) {
        std::error_code ec;
        // The `error_code` form keeps a path that cannot be read from throwing. `status` follows
        // symbolic links, so a link to nothing counts as absent.
        if (std::filesystem::exists(std::filesystem::status(profile / candidate, ec))) return true;
    }
    return false;
}

}  // namespace palvenor::agent
