#include "helper/src/home/migrate.h"

#include <system_error>

#include <fmt/format.h>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/secret.h"
#include "helper/src/home/status.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

namespace fs = std::filesystem;
using json::Value;

// The member as a trimmed text when it is a JSON string, else "".
std::string trimmed_member(Value const& v, char const* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return std::string(text::trim_white_space(it->get_ref<std::string const&>()));
}

StringMap roots_member(Value const& v) {
    StringMap out;
    auto it = v.find("roots");
    if (it == v.end() || !it->is_object()) return out;
    for (auto const& [key, value] : it->items()) {
        if (!value.is_string()) return {};
        out[key] = value.get<std::string>();
    }
    return out;
}

bool present(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::expected<void, Error> migrate_layout(fs::path const& home) {
    auto const path = home / kConfigFile;
    // 1-2: the old file as one JSON value (null when there is none).
    Value old;
    auto bytes = TRY(platform::read_file_or_missing(path));
    if (bytes) {
        if (!text::is_valid_utf8(*bytes))
            return fail(fmt::format("could not read {}: stream did not contain valid UTF-8", path.string()));
        auto parsed = json::read_strict(*bytes);
        if (!parsed) return fail(fmt::format("{} is not valid: {}", path.string(), parsed.error().text));
        old = std::move(*parsed);
    }
    // 3: is there a pairing in the home?
    auto const workspace = trimmed_member(old, "workspace");
    if (workspace.empty() && trimmed_member(old, "helper_id").empty()) return {};

    // 4: the workspace folder, unless it already holds a pairing.
    auto const dir = workspace_dir(home, workspace);
    auto const existing = TRY(load_config(dir.dir));
    if (!workspace.empty() && existing.helper_id.empty()) {
        // 5: the new pairing.
        Config config{workspace,
                      trimmed_member(old, "helper_id"),
                      trimmed_member(old, "name"),
                      trimmed_member(old, "mode"),
                      trimmed_member(old, "secret_store"),
                      trimmed_member(old, "actions"),
                      roots_member(old)};
        // 6: a secret kept in a file moves along.
        std::error_code ec;
        if (config.secret_store == kStoreFile && fs::is_regular_file(home / kSecretFile, ec) &&
            !present(dir.dir / kSecretFile)) {
            TRY_VOID(platform::create_dirs(dir.dir));
            fs::rename(home / kSecretFile, dir.dir / kSecretFile, ec);
            if (ec) return fail(fmt::format("could not move the secret: {}", platform::os_error_text(ec.value())));
        }
        // 7: the default actions folder moves along, or stays and is named.
        if (config.actions.empty() && fs::is_directory(home / "actions", ec)) {
            bool moved = false;
            if (platform::create_dirs(dir.dir) && !present(dir.dir / "actions")) {
                std::error_code rename_ec;
                fs::rename(home / "actions", dir.dir / "actions", rename_ec);
                moved = !rename_ec;
            }
            if (!moved) {
                std::error_code abs_ec;
                auto full = fs::absolute(home / "actions", abs_ec);
                config.actions = (abs_ec ? home / "actions" : full).string();
            }
        }
        // 8
        TRY_VOID(save_config(dir.dir, config));
    }
    // 9
    std::error_code ec;
    fs::remove(home / kStatusFile, ec);
    // 10-11: the home keeps the computer's settings only. Settings that cannot be read are not
    // replaced by defaults: the file stays as it is and the reason is reported.
    auto computer = computer_from_value(old);
    if (!computer) return fail(fmt::format("{} is not valid: {}", path.string(), computer.error().text));
    TRY_VOID(save_computer(home, *computer));
    return {};
}

}  // namespace palvenor::helper
