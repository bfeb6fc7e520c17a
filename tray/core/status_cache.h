#pragma once
// The status files of the workspaces as the window's rows show them: each file read, parsed and put
// in its JSON form again only when it changed (a runner replaces it whole at every write), so that a
// row asked for once a second costs a look at the file's version, not a parse.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "helper/src/home/status.h"
#include "platform/file_version.h"
#include "platform/json.h"

namespace palvenor::tray {

class StatusCache {
public:
    // One version of a folder's status file: the record (none when there is no readable one) and its
    // JSON form (null then).
    struct Read {
        std::optional<helper::Status> status;
        json::Value value;
    };
    // The folder's status as its file stands now. Safe from any thread.
    std::shared_ptr<Read const> read(std::filesystem::path const& dir);

private:
    struct Kept {
        std::optional<platform::FileVersion> version;
        std::shared_ptr<Read const> read;
    };
    std::mutex m_lock;
    std::map<std::filesystem::path, Kept> m_kept;
};

}  // namespace palvenor::tray
