/*
 * Keeps each workspace folder's unfinished jobs in memory and mirrors them to a JSON file named
 * after this process's id. `HeldFile::of` hands out one shared object per folder from a
 * process-wide registry; methods that change the jobs do so under `m_mutex` and call `write`
 * before they release it. `take_earlier_runs` brings in what gone processes left: it reads their
 * files, ends the recorded groups and adopts the jobs, which `take_left` then hands to whoever
 * will report them. Adoption must come before the old files are removed, or for a moment the jobs
 * would be in no file.
 */
#include "helper/src/home/held.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "helper/src/home/config.h"
#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace fs = std::filesystem;
using json::Value;

namespace {

// Used both to build a name and to recognise one, so `held_path` and `named_pid` stay in step.
constexpr std::string_view kPrefix = "held-";
constexpr std::string_view kSuffix = ".json";

// Built from the inside out: group, result, job, then the whole file. `result` may be null for a
// job that has none yet, and `status` is checked only as a string, leaving `read_held_text` to
// refuse unknown words.
json::Shape const& held_shape() {
    static auto const s = [] {
        auto group = json::record("HeldGroup", {json::required("pid", json::u32()), json::required("started", json::u64())},
                                  false);
        auto result = json::record("HeldResult",
                                   {json::required("status", json::string()), json::with_default("outputs", json::any(), nullptr),
                                    json::with_default("error", json::string(), "")},
                                   false);
        auto job = json::record("HeldJob",
                                {json::required("id", json::string()),
                                 json::with_default("groups", json::sequence(group), Value::array()),
                                 json::with_default("result", json::nullable(result), nullptr)},
                                false);
        return json::record("Held",
                            {json::required("pid", json::u32()), json::required("started", json::u64()),
                             json::required("boot", json::string()), json::required("jobs", json::sequence(job))},
                            false);
    }();
    return *s;
}

// Taken once and kept, so the file name and the owner written inside it agree through the whole
// run. When the system gives no mark, only the pid is filled in; the boot stays empty, and
// `take_earlier_runs` then does nothing.
platform::ProcessMark const& own_mark() {
    static platform::ProcessMark const mark = [] {
        auto const pid = ::getpid();
        return platform::process_mark(pid).value_or(platform::ProcessMark{.pid = pid});
    }();
    return mark;
}

// Works on the path text, so "a/b" and "a/./b" give one key and the folder need not exist. If no
// absolute path can be formed, the normalised path as given serves as the key.
std::string folder_key(fs::path const& dir) {
    std::error_code ec;
    auto key = fs::absolute(dir, ec).lexically_normal().string();
    return ec ? dir.lexically_normal().string() : key;
}

// The map owns a reference to each file object and nothing here erases one, so an object outlives
// the runners and workers that used it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<HeldFile>> files;
};

Registry& registry() {
    static auto* r = new Registry;   // never destroyed: workers let go at the process's end may use it
    return *r;
}

// The process id a held file's name carries; 0 for another name.
std::int64_t named_pid(std::string_view name) {
    // For "held-4321.json" the length is 14, and 14 - 5 - 5 leaves the four digits "4321". Prefix
    // and suffix cannot overlap, as one ends in "-" and the other starts with ".", so the
    // subtraction does not wrap.
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return 0;
    auto digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // Ten digits cover every 32-bit id, up to 4294967295, and any ten-digit number fits the 64-bit
    // result, so the loop below cannot overflow.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::int64_t pid = 0;
    for (char c : digits) pid = pid * 10 + (c - '0');
    return pid;
}

}  // namespace

fs::path held_path(fs::path const& workspace_dir, std::int64_t pid) {
    return workspace_dir / fmt::format("{}{}{}", kPrefix, pid, kSuffix);
}

// "held-0.json" has the right form but yields 0, so it counts as another name.
bool is_held_file_name(std::string_view name) { return named_pid(name) > 0; }

// The boot is written once, for the owner. Groups are stored without theirs, so they must belong
// to the owner's boot, which is what `read_held_text` gives back to them.
std::string held_text(HeldRecord const& record) {
    Value v = Value::object();
    v["pid"] = record.owner.pid;
    v["started"] = record.owner.started;
    v["boot"] = record.owner.boot;
    Value jobs = Value::array();
    for (auto const& entry : record.jobs) {
        // The reference points into the array and is used only until the next element is added,
        // since growth may move the elements.
        Value& job = jobs.emplace_back(Value::object());
        job["id"] = entry.id;
        Value groups = Value::array();
        for (auto const& g : entry.groups) groups.push_back(Value{{"pid", g.pid}, {"started", g.started}});
        job["groups"] = std::move(groups);
        // Null stands for "no result yet" and reads back as an empty optional. Otherwise only the
        // member that fits the status is written: outputs for done, error for failed.
        if (!entry.result) job["result"] = nullptr;
        else if (entry.result->done) job["result"] = Value{{"status", "done"}, {"outputs", entry.result->outputs}};
        else job["result"] = Value{{"status", "failed"}, {"error", entry.result->error}};
    }
    v["jobs"] = std::move(jobs);
    return json::write_pretty(v);
}

std::expected<HeldRecord, Error> read_held_text(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // The unchecked lookups below rely on this check.
    auto const v = TRY(json::read_shaped(text, held_shape()));
    HeldRecord record;
    record.owner = platform::ProcessMark{.pid = v.at("pid").get<std::uint32_t>(),
                                         .started = v.at("started").get<std::uint64_t>(),
                                         .boot = json::string_field(v, "boot")};
    for (auto const& job : v.at("jobs")) {
        HeldEntry entry;
        entry.id = json::string_field(job, "id");
        for (auto const& g : job.at("groups"))
            entry.groups.push_back(platform::ProcessMark{.pid = g.at("pid").get<std::uint32_t>(),
                                                         .started = g.at("started").get<std::uint64_t>(),
                                                         .boot = record.owner.boot});
        if (auto const& r = job.at("result"); !r.is_null()) {
            auto const status = json::string_field(r, "status");
            // An unknown status rejects the whole file, not only this job.
            if (status == "done") entry.result = HeldResult{.done = true, .outputs = r.at("outputs")};
            else if (status == "failed") entry.result = HeldResult{.done = false, .error = json::string_field(r, "error")};
            else return fail(fmt::format("invalid value: {}, expected \"done\" or \"failed\"", Value(status).dump()));
        }
        record.jobs.push_back(std::move(entry));
    }
    return record;
}

HeldFile::HeldFile(fs::path workspace_dir) : m_folder(std::move(workspace_dir)) {}

// Lookup and creation share one lock, so two threads asking for the same folder get the same
// object. Making it writes no file; the first change does.
std::shared_ptr<HeldFile> HeldFile::of(fs::path const& workspace_dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.files[folder_key(workspace_dir)];
    if (!slot) slot = std::make_shared<HeldFile>(workspace_dir);
    return slot;
}

// Returns copies of the pointers, so the caller can work on the files without holding the
// registry's lock.
std::vector<std::shared_ptr<HeldFile>> HeldFile::all() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::shared_ptr<HeldFile>> out;
    for (auto const& [key, file] : r.files) out.push_back(file);
    return out;
}

fs::path HeldFile::path() const { return held_path(m_folder, own_mark().pid); }

// Call with `m_mutex` held. The pointer is good only until `m_jobs` gains or loses an element.
HeldFile::Held* HeldFile::find(std::string_view id) {
    auto it = std::find_if(m_jobs.begin(), m_jobs.end(), [&](Held const& h) { return h.entry.id == id; });
    return it == m_jobs.end() ? nullptr : &*it;
}

// Rewrites the file from the whole of `m_jobs`. A failed write is not reported: the list in memory
// stays as changed, and the next change writes all of it again.
void HeldFile::write() {
    auto const target = path();
    std::error_code ec;
    // An unpaired folder is left to its removal.
    if (!fs::exists(m_folder / kConfigFile, ec)) return;
    // Holding nothing is shown by having no file. Removing one that is not there is no error.
    if (m_jobs.empty()) {
        fs::remove(target, ec);
        return;
    }
    HeldRecord record{.owner = own_mark()};
    for (auto const& held : m_jobs) record.jobs.push_back(held.entry);
    (void)platform::replace_file(target, platform::unique_temp_path(target), held_text(record));
}

// An id already held is left as it is, even an adopted one with its flag and result, so ids stay
// unique in `m_jobs`.
void HeldFile::hold(std::string_view id) {
    std::lock_guard lock(m_mutex);
    if (find(id)) return;
    m_jobs.push_back(Held{HeldEntry{.id = std::string(id)}});
    write();
}

// The job must have been held first; a group for an unknown id is not recorded.
void HeldFile::add_group(std::string_view id, platform::ProcessMark const& leader) {
    std::lock_guard lock(m_mutex);
    auto* held = find(id);
    if (!held) return;
    held->entry.groups.push_back(leader);
    write();
}

void HeldFile::set_result(std::string_view id, HeldResult result) {
    std::lock_guard lock(m_mutex);
    auto* held = find(id);
    if (!held) return;
    // Clearing the groups and storing the result reach the file in one write, so a later run finds
    // either groups to end or a result to report.
    held->entry.groups.clear();
    held->entry.result = std::move(result);
    write();
}

void HeldFile::drop(std::string_view id) {
    std::lock_guard lock(m_mutex);
    auto const before = m_jobs.size();
    std::erase_if(m_jobs, [&](Held const& h) { return h.entry.id == id; });
    // Dropping an unknown id does not touch the disk; dropping the last job makes `write` remove
    // the file.
    if (m_jobs.size() != before) write();
}

// Nothing is written because the flag is not part of the file: a later process adopts entries as
// let go anyway.
void HeldFile::let_go(std::string_view id) {
    std::lock_guard lock(m_mutex);
    if (auto* held = find(id)) held->reported_here = false;
}

// When an id is already here, the present entry wins and the adopted copy is discarded.
void HeldFile::adopt(std::vector<HeldEntry> entries) {
    if (entries.empty()) return;
    std::lock_guard lock(m_mutex);
    for (auto& entry : entries) {
        if (find(entry.id)) continue;
        m_jobs.push_back(Held{std::move(entry), false});
    }
    write();
}

// The flag is tested and set under one lock, so two callers cannot both take an entry. With A in
// work and B let go, the first call returns B and a second returns nothing until B is let go
// again.
std::vector<HeldEntry> HeldFile::take_left() {
    std::lock_guard lock(m_mutex);
    std::vector<HeldEntry> out;
    for (auto& held : m_jobs) {
        if (held.reported_here) continue;
        held.reported_here = true;
        out.push_back(held.entry);
    }
    return out;
}

std::vector<HeldEntry> HeldFile::entries() const {
    std::lock_guard lock(m_mutex);
    std::vector<HeldEntry> out;
    for (auto const& held : m_jobs) out.push_back(held.entry);
    return out;
}

EarlierRuns take_earlier_runs(HeldFile& into) {
    EarlierRuns found;
    if (own_mark().boot.empty()) return found;   // no way to tell which runs are gone
    std::vector<fs::path> taken;
    auto const own = into.path();
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(into.folder(), ec)) {
        auto const name = e.path().filename().string();
        if (!is_held_file_name(name)) continue;
        auto const bytes = platform::read_file_or_missing(e.path());
        // A file that could not be read, or that vanished after it was listed, is not added to
        // `taken` and so is not removed.
        if (!bytes || !*bytes) continue;
        auto record = read_held_text(**bytes);
        if (!record) {
            // This process's own file is rewritten whole at its next change.
            if (e.path() == own && !into.entries().empty()) continue;
            found.unreadable.push_back(fmt::format("{}: {}", e.path().string(), record.error().text));
            taken.push_back(e.path());
            continue;
        }
        // The whole mark is compared, not only the pid. If the file says pid 812 started at 100
        // and process 812 now started at 900, the id was reused and the recorded run is gone.
        if (record->owner == own_mark() || platform::process_mark(static_cast<pid_t>(record->owner.pid)) == record->owner)
            continue;   // a run that still goes on: its own workers finish its jobs
        for (auto& entry : record->jobs) {
            // Groups are ended before the job is passed on, so its old actions do not run beside
            // whatever finishes it.
            for (auto const& leader : entry.groups)
                if (platform::kill_group_led_by(leader)) ++found.groups_ended;
            entry.groups.clear();
            found.jobs.push_back(std::move(entry));
        }
        taken.push_back(e.path());
    }
    // Passes a copy, so `found.jobs` is still there for the caller.
    into.adopt(found.jobs);
    // This process's own path can be in `taken` when an earlier process had the same id. With no
    // jobs held, `adopt` wrote nothing over it, so it is removed here.
    for (auto const& path : taken)
        if (path != own || into.entries().empty()) fs::remove(path, ec);   // a reused id's file now holds ours
    return found;
}

}  // namespace palvenor::helper
