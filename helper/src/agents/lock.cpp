/*
 * Keeps one JSON record per workspace that names the process hosting its agents. Taking and
 * freeing first lock the home folder, then read the record, decide, and replace or delete it, so
 * the decision cannot rest on a record another taker has just changed. Plain reads skip the folder
 * lock. Liveness comes from the record's age alone, so a holder must take the lock again before
 * the limit passes.
 */
#include "helper/src/agents/lock.h"

#include <system_error>

#include <fmt/format.h>

#include "helper/src/agents/agent_files.h"
#include "helper/src/home/home.h"
#include "helper/src/home/live_status.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> now_of(LockOptions const& options) {
    return options.now ? options.now() : system_seconds();
}

json::Shape const& holder_shape() {
    // Built on the first call and shared by later ones.
    static auto const shape = json::record(
        "Holder",
        {json::required("app", json::string()), json::required("pid", json::u32()), json::required("at", json::u64())},
        /*positional=*/false);
    return *shape;
}

// Any record in the file, live or not.
std::optional<Holder> read_record(fs::path const& path) {
    auto bytes = platform::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    // Text that does not fit the shape counts as no record, so the field reads below can rely on
    // names and types.
    auto value = json::read_shaped(std::string_view(*bytes), holder_shape());
    if (!value) return std::nullopt;
    return Holder{(*value)["app"].get<std::string>(), (*value)["pid"].get<std::uint32_t>(),
                  (*value)["at"].get<std::uint64_t>()};
}

std::optional<Holder> live_record(fs::path const& path, LockOptions const& options) {
    auto record = read_record(path);
    if (!record) return std::nullopt;
    auto const now = now_of(options);
    // Without a clock the age cannot be judged, so the record counts as live and still blocks
    // other processes.
    if (!now) return record;
    // A time ahead of the clock gives age 0, as the unsigned subtraction would wrap to a huge age.
    // With the default limit and a record at 1000, it is live at 1045 and lapsed at 1046.
    std::uint64_t const age = record->at > *now ? 0 : *now - record->at;
    if (age > static_cast<std::uint64_t>(options.live.count())) return std::nullopt;
    return record;
}

// An empty home means the current directory, matching the relative path that agents_lock_path then
// builds.
fs::path folder_of(fs::path const& home) { return home.empty() ? fs::path(".") : home; }

}  // namespace

fs::path agents_lock_path(fs::path const& home, std::string_view workspace) {
    return home / fmt::format("lock-{}", workspace_slug(workspace));
}

std::string holder_text(Holder const& holder) {
    json::Value v = {{"app", holder.app}, {"pid", holder.pid}, {"at", holder.at}};
    return json::write_compact(v);
}

std::optional<Holder> read_agents_lock(fs::path const& home, std::string_view workspace, LockOptions const& options) {
    return live_record(agents_lock_path(home, workspace), options);
}

std::expected<std::optional<Holder>, Error> take_agents_lock(fs::path const& home, std::string_view workspace,
                                                             std::string_view app, LockOptions const& options) {
    auto const refused = [](std::string_view why) {
        return fail(fmt::format("could not take the agents lock: {}", why));
    };
    std::error_code ec;
    fs::create_directories(folder_of(home), ec);
    if (ec) return refused(fmt::format("could not create {}: {}", folder_of(home).string(), platform::os_error_text(ec.value())));
    // Held until the function returns, so it covers the read, the decision and the replacement.
    auto folder = platform::FileLock::on_folder(folder_of(home), options.folder_lock);
    if (!folder) return refused(folder.error().text);
    auto const path = agents_lock_path(home, workspace);
    // A live record with this process's own id does not block: the code goes on and rewrites it,
    // which is how a holder renews its time.
    if (auto current = live_record(path, options); current && current->pid != platform::current_process_id())
        return current;
    // Without a clock the time is stored as 0, which a reader with a working clock will take as
    // lapsed.
    Holder const mine{std::string(app), platform::current_process_id(), now_of(options).value_or(0)};
    // The process id keeps two processes' temporary files apart, as in ".lock-x.77". The leading
    // dot keeps the name outside the "lock-" prefix that release_agent_locks looks for.
    auto const temp = home / fmt::format(".{}.{}", path.filename().string(), platform::current_process_id());
    if (auto written = platform::replace_file(path, temp, holder_text(mine)); !written) return refused(written.error().text);
    return std::optional<Holder>{};
}

void free_agents_lock(fs::path const& home, std::string_view workspace, LockOptions const& options) {
    auto folder = platform::FileLock::on_folder(folder_of(home), options.folder_lock);
    // Without the folder lock nothing is deleted; the record stays until it lapses or is replaced.
    if (!folder) return;
    auto const path = agents_lock_path(home, workspace);
    if (auto current = live_record(path, options);
        current && current->pid == platform::current_process_id()) {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

void release_agent_locks() { release_agent_locks(agent_host_home()); }

void release_agent_locks(fs::path const& home) {
    std::error_code ec;
    fs::directory_iterator it(folder_of(home), ec);
    if (ec) return;
    // Held while deleting, so that no other process's take falls between a read and its delete.
    auto folder = platform::FileLock::on_folder(folder_of(home), LockOptions{}.folder_lock);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The decoded name serves only the prefix test; reading and deleting use the original
        // path.
        auto const name = text::decode_utf8_lossy(it->path().filename().string());
        if (!name.starts_with("lock-")) continue;
        // Uses read_record rather than live_record, because a lapsed record of this process must
        // go too.
        auto record = read_record(it->path());
        if (!record || record->pid != platform::current_process_id()) continue;
        // A failed delete is passed over and the remaining files are still tried.
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

}  // namespace palvenor::helper
