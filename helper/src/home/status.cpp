/*
 * Turns a Status into JSON text and back, and keeps it as a file in a given folder. Writing goes
 * from status_to_value through status_text to a locked replacement of the file; reading checks the
 * bytes as UTF-8, then against status_shape, and only then fills the struct in status_of. That
 * order matters, because status_of takes members without checking them. A new field of Status
 * therefore needs its place in the shape, in status_of and in status_to_value. The conversions for
 * tools and agent sessions stand apart from the status file.
 */
#include "helper/src/home/status.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::helper {

namespace {

namespace fs = std::filesystem;
using json::string_field;
using json::strings_value;
using json::Value;

// How long a write waits for another writer of the same folder.
constexpr std::chrono::milliseconds kWriteLockLimit{5000};

// Built on the first call and kept for the process. Members with a default are those a file may
// lack; status_of still reads them with at(), so it counts on json::read_shaped having filled the
// defaults in.
json::Shape const& status_shape() {
    static auto const s = [] {
        auto str = json::string();
        auto strings = json::sequence(str);
        auto app = json::record("StatusApp",
                                {json::required("id", str), json::required("name", str), json::required("path", str),
                                 json::required("source", str), json::with_default("icon", str, "")},
                                false);
        auto job = json::record("Job",
                                {json::required("id", str), json::required("title", str), json::required("status", str),
                                 json::required("asked_by", str), json::required("at", json::u64()),
                                 json::with_default("error", str, "")},
                                false);
        auto agents = json::record("AgentsStatus",
                                   {json::required("state", str), json::with_default("reason", str, ""),
                                    json::with_default("message", str, ""), json::with_default("tasks", json::u32(), 0),
                                    json::with_default("device", str, "")},
                                   false);
        // An "agents" member that is missing and one that is null mean the same: no agents status.
        return json::record("Status",
                            {json::required("state", str), json::required("name", str), json::required("mode", str),
                             json::required("workspace", str), json::required("version", str),
                             json::required("apps", strings),
                             json::with_default("app_list", json::sequence(app), Value::array()),
                             json::required("actions", strings), json::required("roots", strings),
                             json::required("jobs", json::sequence(job)), json::required("message", str),
                             json::with_default("agents", json::nullable(agents), nullptr),
                             json::required("pid", json::u32()), json::required("updated", json::u64())},
                            false);
    }();
    return *s;
}

// Expects a value that passed status_shape: at() throws on a missing member and get on one of the
// wrong type.
Status status_of(Value const& v) {
    Status s;
    s.state = string_field(v, "state");
    s.name = string_field(v, "name");
    s.mode = string_field(v, "mode");
    s.workspace = string_field(v, "workspace");
    s.version = string_field(v, "version");
    s.apps = v.at("apps").get<std::vector<std::string>>();
    for (auto const& a : v.at("app_list"))
        s.app_list.push_back(StatusApp{string_field(a, "id"), string_field(a, "name"),
                                       string_field(a, "path"), string_field(a, "source"),
                                       string_field(a, "icon")});
    s.actions = v.at("actions").get<std::vector<std::string>>();
    s.roots = v.at("roots").get<std::vector<std::string>>();
    for (auto const& j : v.at("jobs")) {
        s.jobs.push_back(Job{string_field(j, "id"), string_field(j, "title"), string_field(j, "status"),
                             string_field(j, "asked_by"), j.at("at").get<std::uint64_t>(),
                             string_field(j, "error")});
    }
    s.message = string_field(v, "message");
    // Null leaves the optional empty, which keeps "no agents status" apart from one whose texts
    // are all empty.
    if (auto const& a = v.at("agents"); !a.is_null()) {
        s.agents = AgentsStatus{string_field(a, "state"), string_field(a, "reason"),
                                string_field(a, "message"), a.at("tasks").get<std::uint32_t>(),
                                string_field(a, "device")};
    }
    s.pid = v.at("pid").get<std::uint32_t>();
    s.updated = v.at("updated").get<std::uint64_t>();
    return s;
}

// One mutex per workspace folder, so that threads of this process wait on each other cheaply; the
// file lock inside replace_file_locked keeps other processes apart.
std::mutex& folder_mutex(fs::path const& dir) {
    // Guards the map alone and is released on return, so a slow write in one folder does not hold
    // up a lookup for another.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::error_code ec;
    // Different spellings of one folder should share a mutex: with /home/u as the working
    // directory, "a/./b" and "/home/u/a/b" both give "/home/u/a/b". If the absolute path cannot be
    // had, the path as given is the key.
    auto key = fs::absolute(dir, ec).lexically_normal().string();
    if (ec) key = dir.lexically_normal().string();
    std::lock_guard lock(guard);
    auto& slot = mutexes[key];
    // Entries are not removed, so the reference returned stays valid after the guard is released.
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

// The state is "waiting" for every reason but "off". A reason not listed below is still passed on
// in `reason`, with an empty message, so a caller that needs words for it has to set them.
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

json::Value status_to_value(Status const& s) {
    Value v = Value::object();
    v["state"] = s.state;
    v["name"] = s.name;
    v["mode"] = s.mode;
    v["workspace"] = s.workspace;
    v["version"] = s.version;
    v["apps"] = strings_value(s.apps);
    Value apps = Value::array();
    for (auto const& a : s.app_list) {
        // The reference points into the array and may dangle after the next emplace_back, so it
        // must not outlive this turn of the loop.
        Value& app = apps.emplace_back(Value::object());
        app["id"] = a.id;
        app["name"] = a.name;
        app["path"] = a.path;
        app["source"] = a.source;
        // An empty icon is left out and comes back as "" through the shape's default, so writing
        // and reading again gives the same Status. The same holds for a job's error below.
        if (!a.icon.empty()) app["icon"] = a.icon;
    }
    v["app_list"] = std::move(apps);
    v["actions"] = strings_value(s.actions);
    v["roots"] = strings_value(s.roots);
    Value jobs = Value::array();
    for (auto const& j : s.jobs) {   // member by member: an initializer list would copy each value twice
        Value& job = jobs.emplace_back(Value::object());
        job["id"] = j.id;
        job["title"] = j.title;
        job["status"] = j.status;
        job["asked_by"] = j.asked_by;
        job["at"] = j.at;
        if (!j.error.empty()) job["error"] = j.error;
    }
    v["jobs"] = std::move(jobs);
    v["message"] = s.message;
    // Without an agents status the member is left out altogether; with one, its five members are
    // written even when empty.
    if (s.agents) {
        auto const& a = *s.agents;
        v["agents"] = Value::object(
            {{"state", a.state}, {"reason", a.reason}, {"message", a.message}, {"tasks", a.tasks}, {"device", a.device}});
    }
    v["pid"] = s.pid;
    // Written as the caller set it; no clock is read here, so a caller that wants a fresh time
    // must set it before writing.
    v["updated"] = s.updated;
    return v;
}

json::Value tool_status_to_value(ToolStatus const& t) {
    // "signed_in" has three outcomes: true, false, or null when the optional is empty. Both arms
    // are wrapped in Value because a conditional expression needs one common type.
    return Value::object({{"brand", t.brand},
                          {"name", t.name},
                          {"installed", t.installed},
                          {"signed_in", t.signed_in ? Value(*t.signed_in) : Value(nullptr)},
                          {"linked", t.linked},
                          {"signin", t.signin}});
}

json::Value agent_session_row_to_value(AgentSessionRow const& r) {
    auto out = Value::object({{"workspace", r.workspace}, {"workspace_id", r.workspace_id}});
    // Held in a named variable because items() refers to the object it is called on, and a
    // temporary could be gone before the loop runs.
    auto const session = agent::live_session_row_json(r);
    // Copied in after the two workspace members, so a session member of the same name would
    // replace them.
    for (auto const& member : session.items()) out[member.key()] = member.value();
    return out;
}

std::string status_text(Status const& status) { return json::write_pretty(status_to_value(status)); }

std::optional<Status> read_status(fs::path const& dir) {
    auto bytes = platform::read_file_or_missing(dir / kStatusFile);
    // Three cases end here: the read failed, the file is missing, or its bytes are not UTF-8. Like
    // a shape that does not match, they all give nullopt, so a caller cannot tell a missing status
    // from a damaged one.
    if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::nullopt;
    auto value = json::read_shaped(std::string_view(**bytes), status_shape());
    if (!value) return std::nullopt;
    return status_of(*value);
}

bool write_status(fs::path const& dir, Status const& status, MissingFolder missing) {
    // Made before the lock is taken, so the mutex is held for the file work alone.
    auto const text = status_text(status);
    // Threads of this process queue here before they try for the file lock. The five seconds are
    // handed to the file replacement below; the wait for this mutex has no limit.
    std::lock_guard lock(folder_mutex(dir));
    // The result is ignored because a folder that could not be created shows up as a failed write
    // in the next step.
    if (missing == MissingFolder::Create) (void)platform::create_dirs(dir);   // else a missing folder fails the write
    // The error is reduced to false, so callers learn that the write failed but not why.
    return platform::replace_file_locked(dir / kStatusFile, dir / kStatusTemp, text, kWriteLockLimit).has_value();
}

}  // namespace palvenor::helper
