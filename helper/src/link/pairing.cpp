#include "helper/src/link/pairing.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "helper/src/agents/tokens.h"
#include "helper/src/home/held.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/secret.h"
#include "platform/opener.h"
#include "platform/system.h"
#include "platform/text.h"
#include "workspace-paths/open_link.h"
#include "workspace-paths/url.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

// Recording an approval and giving up a pairing touch the same files; a cancel from another thread
// must not write back a config.json read before the approval was recorded.
std::recursive_mutex& pairing_files_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// How long a write a run began before its pairing went may take to land.
constexpr auto kRunWriteLimit = std::chrono::seconds(2);

// The files a run writes in its workspace folder: its status, its held jobs, and their temporary files.
bool written_by_runs(std::string_view name) {
    if (name == kStatusFile || name == kStatusTemp || is_held_file_name(name)) return true;
    return name.starts_with(".held-") && name.ends_with(".tmp");
}

// Removes those files; true when the folder held nothing else.
bool remove_files_of_runs(fs::path const& dir) {
    std::error_code ec;
    bool only_theirs = true;
    for (auto const& entry : fs::directory_iterator(dir, ec)) {
        if (written_by_runs(entry.path().filename().string())) fs::remove(entry.path(), ec);
        else only_theirs = false;
    }
    return only_theirs;
}

}  // namespace

std::expected<PendingPairing, Error> pair(fs::path const& home, std::string_view address,
                                          std::optional<std::string_view> name, std::string_view mode,
                                          ApiLimits const& limits) {
    // 1-2. The address and its folder.
    std::string const workspace = TRY(normalize_workspace_url(address));
    WorkspaceDir const folder = workspace_dir(home, workspace);
    Config config = TRY(load_config(folder.dir));

    // 3. An existing pairing stays unless the workspace no longer knows it.
    if (!config.helper_id.empty()) {
        std::string const refusal = fmt::format(
            "This computer is already paired with {} as {}. Unpair it from there first to pair it again.",
            config.workspace, config.name);
        auto old_secret = read_secret(folder, config);
        if (!old_secret || old_secret->empty()) return fail(refusal);
        auto old_client = api_client(config.workspace, *old_secret, limits);
        if (!old_client) return fail(refusal);
        auto self = old_client->fetch_self();
        if (self || self.error().kind != ApiError::Kind::Removed) return fail(refusal);
        delete_secret(folder, config);
        config.helper_id.clear();
        config.name.clear();
        config.mode.clear();
    }

    // 4-7. A new secret, kept, and the pending config.json.
    std::string const secret = TRY(new_secret());
    config.workspace = workspace;
    auto kept = keep_secret(folder, workspace, secret);
    if (!kept) return fail(fmt::format("Could not keep the helper's secret: {}", kept.error().text));
    config.secret_store = kept->store;
    TRY_VOID(save_config(folder.dir, config));

    // 8. The fallback notice.
    std::optional<std::string> notice;
    if (kept->reason)
        notice = fmt::format("The keychain did not answer ({}), so the helper's secret is kept in {}, readable only by you.",
                             *kept->reason, (folder.dir / kSecretFile).string());

    // 9-10. Ask the workspace.
    auto client = TRY(api_client(workspace, secret, limits));
    std::string given = name ? std::string(text::trim_white_space(*name)) : std::string();
    std::string const hostname = computer_name();
    if (given.empty()) given = hostname;
    json::Value request = json::Value::object();
    request["secret_hash"] = secret_hash(secret);
    request["name"] = given;
    request["hostname"] = hostname;
    request["os"] = std::string(platform::system_key());
    request["arch"] = std::string(platform::arch_key());
    request["version"] = std::string(kHelperVersion);
    request["mode"] = mode == "shared" ? "shared" : "personal";
    auto answer = client.start_pairing(request);

    // 11. A failed request leaves nothing behind.
    if (!answer) {
        forget_pairing(folder);
        if (answer.error().kind == ApiError::Kind::Answered && answer.error().status == 404)
            return fail(fmt::format("No Palvenor workspace answers at {}. Check the address.", workspace));
        return fail(fmt::format("Could not start pairing with {}: {}", workspace, api_error_text(answer.error())));
    }

    // 12. The pending pairing.
    json::Value const pairing = answer->is_object() && answer->contains("pairing") ? (*answer)["pairing"] : json::Value();
    PendingPairing pending;
    pending.workspace = workspace;
    pending.pairing_id = json::string_or_empty(pairing, "id");
    pending.code = json::string_or_empty(pairing, "code");
    pending.approve_url = fmt::format("{}/?integrations=helpers&code={}", workspace, pending.code);
    pending.folder = folder;
    pending.secret = secret;
    pending.client = std::make_shared<ApiClient const>(std::move(client));
    pending.notice = std::move(notice);
    return pending;
}

PairingCheck check_pairing(PendingPairing const& pending) {
    auto poll = pending.client->get_pairing(pending.pairing_id);
    if (!poll) return {PairingCheck::State::Failed, nullptr, api_error_text(poll.error())};
    switch (poll->state) {
    case PairingPoll::State::Expired: return {PairingCheck::State::Expired, nullptr, {}};
    case PairingPoll::State::Approved: return {PairingCheck::State::Approved, poll->helper, {}};
    case PairingPoll::State::Pending: break;
    }
    return {PairingCheck::State::Waiting, nullptr, {}};
}

std::expected<Config, Error> set_mode(PendingPairing const& pending, json::Value const& helper) {
    std::lock_guard lock(pairing_files_lock());
    Config config = TRY(load_config(pending.folder.dir));
    config.workspace = pending.workspace;
    config.helper_id = json::string_or_empty(helper, "id");
    config.name = json::string_or_empty(helper, "name");
    bool const has_mode = helper.is_object() && helper.contains("mode") && helper["mode"].is_string();
    config.mode = has_mode ? helper["mode"].get<std::string>() : std::string("personal");
    TRY_VOID(save_config(pending.folder.dir, config));
    if (config.mode == "shared" && config.secret_store != kStoreFile)
        TRY_VOID(move_secret_to_file(pending.folder, config, pending.secret));
    // The folder the person is told to put the actions in is there from now on, run or not.
    TRY(make_actions_folder(pending.folder, config));
    return config;
}

void forget_pairing(WorkspaceDir const& folder) {
    std::lock_guard lock(pairing_files_lock());
    auto config = load_config(folder.dir);
    if (!config || !config->helper_id.empty()) return;
    delete_secret(folder, *config);
    config->secret_store.clear();
    (void)save_config(folder.dir, *config);
    remove_pairing_files(folder);
}

void remove_pairing_files(WorkspaceDir const& folder) {
    std::lock_guard lock(pairing_files_lock());
    auto config = load_config(folder.dir);
    if (!config || !config->helper_id.empty()) return;
    std::error_code ec;
    fs::path const actions = folder.dir / "actions";
    if (fs::is_directory(actions, ec)) {
        fs::directory_iterator it(actions, ec);
        if (!ec && it != fs::directory_iterator()) return;  // someone's scripts: keep everything
    }
    // Only an empty folder of that name goes; a file or a link named so is someone's and stays (and
    // then keeps the workspace folder too).
    if (fs::symlink_status(actions, ec).type() == fs::file_type::directory) fs::remove(actions, ec);
    for (char const* name : {kConfigFile, kSecretFile}) fs::remove(folder.dir / name, ec);
    // The runs' status and held jobs go with it (no later run could report them). A run writes them only
    // while "config.json" is there, but a write it began just before may land after their removal: such
    // files go again, and then the folder.
    auto const deadline = std::chrono::steady_clock::now() + kRunWriteLimit;
    for (;;) {
        bool const only_theirs = remove_files_of_runs(folder.dir);
        ec.clear();
        fs::remove(folder.dir, ec);
        if (ec != std::errc::directory_not_empty || !only_theirs || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));   // the write in flight ends
    }
    if (ec) {
        (void)save_config(folder.dir, *config);  // a folder that stays shows no pairing
        return;
    }
    // The runner lock beside the folder goes with it, unless a runner still holds it (that runner
    // removes it as it ends).
    remove_runner_lock_unless_held(folder.dir);
    // The home's folder of workspaces goes with its last one: a pairing that failed on a new home
    // leaves the home as it found it.
    fs::remove(folder.home / "workspaces", ec);
}

std::expected<std::optional<std::string>, Error> unpair_workspace(WorkspaceDir const& folder, ApiLimits const& limits) {
    Config config = TRY(load_config(folder.dir));
    if (config.helper_id.empty()) return fail("This computer is not paired.");

    // Tell the workspace; one that already forgot this helper counts as told.
    std::optional<std::string> warning;
    auto warn = [&](std::string const& why) {
        warning = fmt::format("Could not tell the workspace ({}). Remove {} under Integrations > Palvenor Helper.", why,
                              config.name);
    };
    if (auto secret = read_secret(folder, config); secret && !secret->empty()) {
        if (auto client = api_client(config.workspace, *secret, limits); !client) {
            warn(client.error().text);
        } else if (auto gone = client->delete_self(); !gone && gone.error().kind != ApiError::Kind::Removed) {
            warn(api_error_text(gone.error()));
        }
    }

    std::lock_guard lock(pairing_files_lock());  // not across the call above
    delete_secret(folder, config);
    drop_agent_token(token_place(folder.home, config));
    config.helper_id.clear();
    config.name.clear();
    config.mode.clear();
    config.secret_store.clear();
    TRY_VOID(save_config(folder.dir, config));
    remove_pairing_files(folder);
    return warning;
}

std::expected<std::string, Error> parse_deep_link(std::string_view link) {
    std::string const not_ours = fmt::format("{} is not a Palvenor Helper link", link);
    auto url = paths::parse_url(text::trim_white_space(link));
    if (!url || url->scheme() != "palvenor-helper") return fail(not_ours);

    std::string const host = url->hostname();
    std::string const request = text::ascii_lower(!host.empty() ? std::string_view(host) : paths::trim_slashes(url->pathname()));
    if (!request.empty() && request != "pair")
        return fail(fmt::format("Palvenor Helper does not know what {} asks for", link));

    std::string workspace;
    for (auto const& [key, value] : paths::parse_form_urlencoded(url->query().value_or(""))) {
        if (key == "workspace") {
            workspace = value;
            break;
        }
    }
    if (text::trim_white_space(workspace).empty()) return fail(fmt::format("{} names no workspace", link));
    return normalize_workspace_url(workspace);
}

bool is_helper_link(std::string_view text) { return text.starts_with("palvenor-helper:"); }

PairingOutcome wait_for_pairing(PendingPairing const& pending, std::atomic<bool> const& cancel,
                                std::function<void(PairingCheck const&)> const& on_look,
                                PairingTimings const& timings) {
    using Clock = std::chrono::steady_clock;
    auto const began = Clock::now();
    for (;;) {
        // Sleep one poll period, waking early only to see a cancel.
        auto const wake = Clock::now() + timings.poll;
        while (!cancel && Clock::now() < wake)
            std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(50)));
        if (cancel) return {.end = PairingOutcome::End::Cancelled};
        auto check = check_pairing(pending);
        switch (check.state) {
        case PairingCheck::State::Approved: {
            auto config = set_mode(pending, check.helper);
            if (!config) return {.end = PairingOutcome::End::Failed, .error = config.error().text};
            return {.end = PairingOutcome::End::Approved, .config = std::move(*config), .helper = check.helper};
        }
        case PairingCheck::State::Expired:
            forget_pairing(pending.folder);
            return {.end = PairingOutcome::End::Expired};
        case PairingCheck::State::Failed:
        case PairingCheck::State::Waiting:
            if (on_look) on_look(check);
            break;
        }
        if (Clock::now() - began >= timings.give_up) {
            forget_pairing(pending.folder);
            return {.end = PairingOutcome::End::Expired};
        }
    }
}

std::expected<void, Error> open_approval_page(PendingPairing const& pending) {
    return platform::open_url(pending.approve_url);
}

}  // namespace palvenor::helper
