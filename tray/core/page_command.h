#pragma once
// One page command as the dispatch lists it, and the serving of a call from a list of them: a call's
// name picks its command, its arguments are read by key and checked by kind in the command's order
// (the first bad one is the answer and no body runs), a sync command answers before the dispatch
// returns, an async one from a task of the runtime. Every call gets exactly one answer.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "tray/core/runtime.h"
#include "tray/shell/shell.h"

namespace palvenor::tray {

enum class ArgKind {
    Text,          // a JSON string, present
    OptionalText,  // a JSON string, null or absent
    Flag,          // JSON true or false, present
    Texts,         // a JSON array of strings, present
};

struct PageParam {
    std::string_view key;
    ArgKind kind;
};

// The page arguments of one call, read and checked, in the command's order.
struct PageArgs {
    std::vector<json::Value> values;

    std::string text(std::size_t i) const;
    std::optional<std::string> optional_text(std::size_t i) const;   // none for null or absent
    bool flag(std::size_t i) const;
    std::vector<std::string> texts(std::size_t i) const;
};

// What a command answers when an exception ends its work: its failure "The background work stopped:
// {}", an empty list, or null.
enum class WhenStopped { Fail, EmptyList, Null };

using SyncBody = std::function<PageAnswer(App&, PageArgs const&)>;
using AsyncBody = std::function<Task<PageAnswer>(App&, PageArgs)>;

// One command: a sync body runs on the thread that delivers the call; an async body runs as a task on
// the runtime. Exactly one of the two is set.
struct PageCommand {
    std::string_view name;
    std::vector<PageParam> params;
    SyncBody sync;
    AsyncBody async;
    WhenStopped stopped = WhenStopped::Fail;
};

// Reads the command's page arguments from the call's object; extra keys are ignored. The failure is
// "invalid args `{key}` for command `{command}`: {reason}".
std::expected<PageArgs, std::string> read_page_args(PageCommand const& command, json::Value const& args);

// Serves a call whose name is in `commands` and answers true; any other name answers false and leaves
// the call unanswered. The commands must outlive the call's task.
bool command_dispatch(App& app, PageCall& call, std::span<PageCommand const> commands);

// A command's failure: the text as a JSON string.
PageAnswer page_failure(std::string text);

}  // namespace palvenor::tray
