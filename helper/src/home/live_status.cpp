#include "helper/src/home/live_status.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "helper/src/home/config.h"
#include "helper/src/home/home.h"
#include "helper/src/home/version.h"
#include "platform/process.h"

namespace palvenor::helper {

std::optional<std::uint64_t> system_seconds() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return system_seconds().value_or(0); }

bool status_is_live_at(Status const& status, std::optional<std::uint64_t> now) {
    if (status.state != "starting" && status.state != "online" && status.state != "offline") return false;
    if (!now) return true;
    std::uint64_t const age = *now > status.updated ? *now - status.updated : 0;
    return age < kLiveSeconds;
}

bool status_is_live(Status const& status) { return status_is_live_at(status, system_seconds()); }

namespace {
// Once the process marks the status files of a home stopped on its way out, no runner thread may write
// "online" over them: the writes of every LiveStatus share this lock, the final marking takes it alone
// and records the home.
std::shared_mutex g_status_writes;
std::vector<std::filesystem::path> g_stopped_homes;  // guarded by g_status_writes

std::filesystem::path comparable(std::filesystem::path const& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

// Whether the folder lies in a home whose status files were marked stopped; under g_status_writes.
bool in_stopped_home(std::filesystem::path const& folder) {
    if (g_stopped_homes.empty()) return false;
    auto const at = comparable(folder);
    return std::ranges::any_of(g_stopped_homes, [&](std::filesystem::path const& home) {
        auto const left = std::mismatch(home.begin(), home.end(), at.begin(), at.end()).first;
        return left == home.end() || (std::next(left) == home.end() && left->empty());   // "home/" too
    });
}
}  // namespace

LiveStatus::LiveStatus(std::filesystem::path folder, Status record, std::shared_ptr<std::atomic<bool> const> stop,
                       LiveStatusTimings timings, std::weak_ptr<platform::FileLock const> runner_lock)
    : m_folder(std::move(folder)),
      m_record(std::move(record)),
      m_last_write(std::chrono::steady_clock::now()),
      m_stop(std::move(stop)),
      m_timings(timings),
      m_runner_lock(std::move(runner_lock)) {
    std::error_code ec;
    m_paired_folder = std::filesystem::is_regular_file(m_folder / kConfigFile, ec);
}

namespace {
// The newest status of each folder in this process.
std::mutex g_newest_lock;
std::map<std::filesystem::path, std::weak_ptr<LiveStatus>> g_newest;
}  // namespace

std::shared_ptr<LiveStatus> status_begin(std::filesystem::path const& folder, Status initial,
                                         std::shared_ptr<std::atomic<bool> const> stop, LiveStatusTimings timings,
                                         std::weak_ptr<platform::FileLock const> runner_lock) {
    initial.pid = platform::current_process_id();
    initial.version = std::string(kHelperVersion);
    auto live = std::make_shared<LiveStatus>(folder, std::move(initial), std::move(stop), timings, std::move(runner_lock));
    {
        std::lock_guard lock(g_newest_lock);
        std::erase_if(g_newest, [](auto const& entry) { return entry.second.expired(); });
        auto& newest = g_newest[folder];
        if (auto older = newest.lock()) older->give_way_to(live);
        newest = live;
    }
    live->change_status();
    return live;
}

void LiveStatus::give_way_to(std::shared_ptr<LiveStatus> const& newer) {
    // `newer` is not published yet: nothing else changes its record or publishes it meanwhile.
    std::lock_guard lock(m_status_lock);
    newer->m_record.jobs = m_record.jobs;
    newer->m_publish_lock = m_publish_lock;
    m_newer = newer;
}

void LiveStatus::change_status() {
    // The folder's publish lock first: a publish that found no newer status writes before the newer
    // one's first publish, which then writes over it.
    auto const publish_lock = m_publish_lock;
    std::lock_guard publish(*publish_lock);
    Status copy;
    {
        std::lock_guard lock(m_status_lock);
        if (m_newer) return;
        copy = m_record;
    }
    if (m_stop && m_stop->load() && copy.state != "stopped") return;
    if (auto current = read_status(m_folder); current && current->pid != platform::current_process_id() &&
                                               status_is_live(*current) && m_runner_lock.expired())
        return;
    if (m_stop && m_stop->load() && copy.state != "stopped") return;
    std::shared_lock writes(g_status_writes);
    if (copy.state != "stopped" && in_stopped_home(m_folder)) return;
    if (m_paired_folder) {
        std::error_code ec;
        if (!std::filesystem::exists(m_folder / kConfigFile, ec) && !ec) return;
    }
    copy.updated = unix_now();
    if (write_status(m_folder, copy, m_paired_folder ? MissingFolder::Leave : MissingFolder::Create)) {
        m_written = true;
        std::lock_guard lock(m_last_write_lock);
        m_last_write = std::chrono::steady_clock::now();
    }
}

void LiveStatus::heartbeat() {
    std::chrono::steady_clock::duration elapsed;
    {
        std::lock_guard lock(m_last_write_lock);
        elapsed = std::chrono::steady_clock::now() - m_last_write;
    }
    if (elapsed >= m_timings.heartbeat) change_status();
}

template <class F>
void LiveStatus::change(F&& f) {
    {
        std::lock_guard lock(m_status_lock);
        f(m_record);
    }
    change_status();
}

template <class F>
std::shared_ptr<LiveStatus> LiveStatus::change_or_newer(F&& f) {
    {
        std::lock_guard lock(m_status_lock);
        if (m_newer) return m_newer;
        f(m_record);
    }
    change_status();
    return nullptr;
}

void LiveStatus::set_identity(json::Value const& helper) {
    auto text = [&](char const* key) {
        if (!helper.is_object()) return std::string();
        auto it = helper.find(key);
        return it != helper.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    change([&](Status& s) {
        s.name = text("name");
        s.mode = text("mode");
    });
}

void LiveStatus::set_name(std::string_view name) {
    change([&](Status& s) { s.name = std::string(name); });
}

void LiveStatus::online(std::function<void(Status&)> const& fill_offers) {
    change([&](Status& s) {
        s.state = "online";
        s.message.clear();
        fill_offers(s);
    });
}

void LiveStatus::set_apps(std::function<void(Status&)> const& fill_offers) {
    change([&](Status& s) { fill_offers(s); });
}

void LiveStatus::set_state(std::string_view state, std::string_view message) {
    change([&](Status& s) {
        s.state = std::string(state);
        s.message = std::string(message);
    });
}

void LiveStatus::job_started(std::string_view id, std::string_view title, std::string_view asked_by) {
    auto const newer = change_or_newer([&](Status& s) {
        Job job;
        job.id = std::string(id);
        job.title = std::string(title);
        job.status = "running";
        job.asked_by = std::string(asked_by);
        job.at = unix_now();
        s.jobs.insert(s.jobs.begin(), std::move(job));
        if (s.jobs.size() > kMaxStatusJobs) s.jobs.resize(kMaxStatusJobs);
    });
    if (newer) newer->job_started(id, title, asked_by);
}

void LiveStatus::job_finished(std::string_view id, std::optional<std::string_view> error) {
    auto const newer = change_or_newer([&](Status& s) {
        for (auto& job : s.jobs) {
            if (job.id != id) continue;
            job.status = error ? "failed" : "done";
            job.error = error ? std::string(*error) : std::string();
            job.at = unix_now();
            break;
        }
    });
    if (newer) newer->job_finished(id, error);
}

void LiveStatus::agents_state(std::string_view reason, std::string_view device) {
    auto record = agents_state_text(reason, device);
    change([&](Status& s) { s.agents = record; });
}

void LiveStatus::agents_no_tools(std::string_view device) { agents_state("no_tools", device); }

void LiveStatus::agents_running(std::uint32_t tasks, std::string_view device) {
    AgentsStatus record;
    record.state = "running";
    record.tasks = tasks;
    record.device = std::string(device);
    change([&](Status& s) { s.agents = record; });
}

void LiveStatus::agents_error(std::string_view message, std::string_view device) {
    AgentsStatus record;
    record.state = "waiting";
    record.reason = "error";
    record.message = std::string(message);
    record.device = std::string(device);
    change([&](Status& s) { s.agents = record; });
}

Status LiveStatus::snapshot() const {
    std::lock_guard lock(m_status_lock);
    return m_record;
}

std::filesystem::path runner_lock_path(std::filesystem::path const& workspace_dir) {
    auto const dir = workspace_dir.filename().empty() ? workspace_dir.parent_path() : workspace_dir;
    return dir.parent_path() / fmt::format(".{}.runner.lock", dir.filename().string());
}

namespace {

// Whether the workspace folder holds no pairing any more: its "config.json" gone (with the folder,
// as unpairing leaves it) or naming no helper. A file that does not load is someone's pairing.
bool unpaired_folder(std::filesystem::path const& workspace_dir) {
    std::error_code ec;
    if (!std::filesystem::exists(workspace_dir / kConfigFile, ec)) return !ec;
    auto config = load_config(workspace_dir);
    return config && config->helper_id.empty();
}

// A runner's hold on the lock. Removing the lock file is safe only for its holder: every taker locks
// the file and then checks that the path still names the file it locked (or locks the new one), so a
// file removed while held keeps no one out. The hold that ends on an unpaired workspace therefore
// removes the file itself, as the unpairing could not while it was held; and since the unpairing may
// have looked at the lock just before it was let go, it looks once more after letting it go and
// removes the file then, unless another runner took it meanwhile. The home's folder of workspaces
// goes with its last workspace, as the unpairing's removal does.
struct RunnerLockHold {
    RunnerLockHold(std::filesystem::path workspace_dir, std::filesystem::path path, platform::FileLock held)
        : workspace_dir(std::move(workspace_dir)), path(std::move(path)), lock(std::move(held)) {}
    RunnerLockHold(RunnerLockHold const&) = delete;
    RunnerLockHold& operator=(RunnerLockHold const&) = delete;

    std::filesystem::path workspace_dir;
    std::filesystem::path path;
    std::optional<platform::FileLock> lock;

    ~RunnerLockHold() {
        if (unpaired_folder(workspace_dir)) lock->remove_and_release(path);
        lock.reset();
        if (!unpaired_folder(workspace_dir)) return;
        remove_runner_lock_unless_held(workspace_dir);
        std::error_code ec;
        if (path.parent_path().filename() == "workspaces") std::filesystem::remove(path.parent_path(), ec);
    }
};

}  // namespace

std::expected<std::shared_ptr<platform::FileLock const>, Error> take_runner_lock(std::filesystem::path const& workspace_dir) {
    auto const path = runner_lock_path(workspace_dir);
    auto held = TRY(platform::FileLock::on_file(path, std::chrono::milliseconds(0)));
    // The holder's id, for the refusal another runner shows; the lock does not depend on it.
    if (std::ofstream out(path, std::ios::trunc); out) out << platform::current_process_id() << '\n';
    auto hold = std::make_shared<RunnerLockHold>(workspace_dir, path, std::move(held));
    return std::shared_ptr<platform::FileLock const>(hold, &*hold->lock);
}

void remove_runner_lock_unless_held(std::filesystem::path const& workspace_dir) {
    auto const path = runner_lock_path(workspace_dir);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    if (auto lock = platform::FileLock::on_file(path, std::chrono::milliseconds(0))) lock->remove_and_release(path);
}

bool take_runner_lock_unless_held(std::filesystem::path const& workspace_dir,
                                  std::shared_ptr<platform::FileLock const>& lock) {
    auto taken = take_runner_lock(workspace_dir);
    if (taken) lock = std::move(*taken);
    return taken || !is(taken.error(), platform::FileLockFailure::busy);
}

std::uint32_t runner_lock_holder(std::filesystem::path const& workspace_dir) {
    std::ifstream in(runner_lock_path(workspace_dir));
    std::uint32_t pid = 0;
    if (!(in >> pid)) return 0;
    return pid;
}

void mark_stopped(std::filesystem::path const& folder) {
    auto record = read_status(folder);
    if (!record || record->pid != platform::current_process_id()) return;
    // An unpaired folder (its "config.json" gone) is left to its removal.
    std::error_code ec;
    if (!std::filesystem::exists(folder / kConfigFile, ec) && !ec) return;
    record->state = "stopped";
    record->updated = unix_now();
    (void)write_status(folder, *record, MissingFolder::Leave);   // over the record read: a folder removed meanwhile stays so
}

void mark_all_stopped(std::filesystem::path const& home) {
    std::unique_lock writes(g_status_writes);
    g_stopped_homes.push_back(comparable(home));
    for (auto const& workspace : list_workspaces(home)) mark_stopped(workspace.dir);
}

}  // namespace palvenor::helper
