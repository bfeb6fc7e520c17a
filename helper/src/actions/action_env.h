#pragma once
// The environment of every process the helper starts for a job or to read an actions folder: a few
// kept system variables, the platform's PATH, the computer's own additions, the job's PALVENOR_
// variables and a PYTHONPATH led by the helper's Python package. Nothing else of the helper's own
// environment reaches such a process.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/actions/action_records.h"
#include "platform/json.h"

namespace palvenor::helper {

struct Computer;

// The system variables clean_env copies from the helper's environment, in order.
std::vector<std::string> const& kept_variables();
// The PATH every such process gets.
std::string platform_path();

EnvMap clean_env();
// Puts name = value when value is a non-empty JSON string (NUL characters removed).
void set_env_text(EnvMap& env, std::string const& name, json::Value const& value);
// The environment of a process started for a job; `further` is applied after the computer's own.
EnvMap action_env(json::Value const& job, ActionContext const& context, EnvMap const* further = nullptr);
// Puts the package folder first on PYTHONPATH; an entry that cannot be joined (it holds ":") leaves
// the map as it was.
void python_path(EnvMap& env, std::filesystem::path const& package_folder);
// The environment of the process that reads the actions folder.
EnvMap manifest_env(ActionsSetup const& setup, EnvMap const& computer_env);
// Reads the actions folder under that environment.
ActionScan script_env(ActionsSetup const& setup, Computer const& computer);

// "NAME=value" entries for starting a process.
std::vector<std::string> env_entries(EnvMap const& env);

}  // namespace palvenor::helper
