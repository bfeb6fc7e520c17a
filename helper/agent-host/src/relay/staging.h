#pragma once
// Staging a workspace file for an agent: the file is downloaded from the workspace and written into
// the "attachments" folder of the session's working folder as "attachments/{record}-{name}", a name
// safe here and the same for the same stored record and name.
//
// The download carries the session token only to the workspace itself: redirects are followed here,
// at most five, never from https to http, and a hop to another origin goes without the token.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"

namespace palvenor::agent {

struct StagingLimits {
    std::chrono::milliseconds whole{120'000};  // the whole download, redirects included
    std::size_t max_bytes = 104'857'600;       // larger files are refused
    int max_redirects = 5;
    std::size_t max_name_bytes = 150;
};

// "attachments/{record}-{safe name}" for a workspace file path ("/api/files/{collection}/{record}/
// {stored name}") and the name a person sees; none when the path or the name gives no safe name.
std::optional<std::string> attachment_path(std::string_view file_path, std::string_view file_name,
                                           StagingLimits const& limits = {});

// The name a person sees made safe: mapped by `file_safe_name`, white space at its ends and its
// leading dots taken off (however they alternate); none when nothing is left or it is longer than
// the limit's bytes.
std::optional<std::string> attachment_file_name(std::string_view file_name, StagingLimits const& limits = {});

// ASCII letters and digits, blanks, "-", "." and "_" stay; every other character becomes one "_".
std::string file_safe_name(std::string_view text);

// Downloads the file and writes it into the session's folder; the staged name relative to that
// folder, or the error text.
Task<std::expected<std::string, Error>> stage_attachments(PbClient& client, AgentState& agents,
                                                                 std::string session_id, std::string file_path,
                                                                 std::string file_name, StagingLimits limits = {});

}  // namespace palvenor::agent
