#pragma once
// Small builders over the workspace's answers that task setup and the session preamble use: the
// user's agents marked with whether this computer keeps a token for them, records of cut text fields,
// one piece of a query string, and the workspace's setting on keeping task branches.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/base/helper_services.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

// A copy of the agent record with "has_token" (appended, or replaced where it stands): whether a token
// is saved for it under `workspace`. None for a record whose "id" is not a text.
std::optional<json::Value> agent_with_token_flag(json::Value const& record, HelperServices& services,
                                                 std::string const& workspace);
// The answer's "agents" list (none or not a list: empty), mapped with agent_with_token_flag.
std::vector<json::Value> agents_with_token_flags(json::Value const& answer, HelperServices& services,
                                                 std::string const& workspace);

// A field's name and its most UTF-16 code units.
using TextField = std::pair<std::string_view, std::size_t>;
// {field: the item's text, trimmed and cut, else ""} for every field in order; none when the key
// field comes out empty.
std::optional<json::Value> text_field_record(json::Value const& item, std::vector<TextField> const& fields,
                                             std::string_view key_field);
// text_field_record over the items of a list (anything else: none), at most `most` kept.
json::Value text_field_records(json::Value const& items, std::vector<TextField> const& fields,
                               std::string_view key_field, std::size_t most);

// "{name}={value}" with the value percent-encoded, for a non-empty text under `name`; else none.
std::optional<std::string> query_pair(json::Value const& params, std::string_view name);

// The workspace's "git_keep_task_branches": a boolean of its first settings record; none when the
// read failed, there is no record, or the value is not a boolean. Never logs.
Task<std::optional<bool>> read_agent_settings(PbClient& records);

}  // namespace palvenor::agent
