#pragma once
// What a run holds for a workspace, kept in a file of its own in the workspace folder,
// "held-{pid}.json": the jobs it claimed and has not finished, the process groups of their running
// actions, and the results that wait to be reported. A later run of the workspace reads the files of
// runs that are gone before it takes jobs: it ends what they left running and finishes each of
// their jobs once. The file is written whole or not at all, and removed when nothing is held.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/process.h"

namespace palvenor::helper {

// A job's result as it will be reported: outputs when it is done, else the error text.
struct HeldResult {
    bool done = false;
    json::Value outputs;
    std::string error;
    bool operator==(HeldResult const&) const = default;
};

// One claimed job: the groups its actions run in (their leaders, in this boot), and its result once
// the job has one.
struct HeldEntry {
    std::string id;
    std::vector<platform::ProcessMark> groups;
    std::optional<HeldResult> result;
    bool operator==(HeldEntry const&) const = default;
};

// A file's whole content: the process that wrote it and what it holds.
struct HeldRecord {
    platform::ProcessMark owner;
    std::vector<HeldEntry> jobs;
    bool operator==(HeldRecord const&) const = default;
};

// "held-{pid}.json" in the workspace folder.
std::filesystem::path held_path(std::filesystem::path const& workspace_dir, std::int64_t pid);
// Whether a file name is one of those.
bool is_held_file_name(std::string_view name);
// The file's text (pretty, as the state files are written).
std::string held_text(HeldRecord const& record);
// A file's text read back. Errors: the reader's text with its line and column, or
// "invalid value: ..., expected ..." for a result whose status is neither "done" nor "failed".
std::expected<HeldRecord, Error> read_held_text(std::string_view text);

// The file of this process for one workspace folder, shared by the runners of that folder and their
// job workers. An entry is reported here (by the worker that holds the job) until it is let go;
// then the next runner of the folder in this process, or the next run, reports it. Every change
// rewrites the file; nothing is written into a folder without a "config.json".
class HeldFile {
public:
    explicit HeldFile(std::filesystem::path workspace_dir);
    HeldFile(HeldFile const&) = delete;
    HeldFile& operator=(HeldFile const&) = delete;

    // The one of this process for the folder.
    static std::shared_ptr<HeldFile> of(std::filesystem::path const& workspace_dir);
    // Every one this process made.
    static std::vector<std::shared_ptr<HeldFile>> all();

    std::filesystem::path const& folder() const { return m_folder; }
    std::filesystem::path path() const;

    void hold(std::string_view id);
    // An action's process group, while it runs.
    void add_group(std::string_view id, platform::ProcessMark const& leader);
    // The job's result, its groups gone; a job no longer held stays so.
    void set_result(std::string_view id, HeldResult result);
    // The job is finished or not owed a finish.
    void drop(std::string_view id);
    // No worker of this process reports the job any more.
    void let_go(std::string_view id);
    // Entries of earlier runs, let go.
    void adopt(std::vector<HeldEntry> entries);
    // The entries let go, taken up to be reported by the caller (who drops or lets go each again).
    std::vector<HeldEntry> take_left();
    // What the file holds now.
    std::vector<HeldEntry> entries() const;

private:
    struct Held {
        HeldEntry entry;
        bool reported_here = true;
    };
    Held* find(std::string_view id);
    void write();   // under m_mutex

    std::filesystem::path m_folder;
    mutable std::mutex m_mutex;
    std::vector<Held> m_jobs;
};

// What the files of earlier runs held.
struct EarlierRuns {
    std::vector<HeldEntry> jobs;             // their entries, now let go in this process's file
    std::vector<std::string> unreadable;     // one text per file that could not be read (then removed)
    std::size_t groups_ended = 0;
};
// Takes over the files of runs that are gone (the process that wrote each no longer runs): kills
// their actions' groups that still run (each only while its leader is still the process recorded),
// adopts their jobs into `into` and removes their files.
EarlierRuns take_earlier_runs(HeldFile& into);

}  // namespace palvenor::helper
