#pragma once
// The built-in brand table ("acp-brands.json", compiled in and parsed once at first use) and the
// lookups over it: brands, names, efforts, which brand a model belongs to, which brand a person's chat
// runs with, the ids of an adapter's model list, and the adapter key with its canonical form.
// Every lookup answers a missing or mistyped table entry with the empty value; only parse_brand and
// normalize_agent_spec fail.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/base/helper_services.h"
#include "platform/json.h"

namespace palvenor::agent {

// The parsed table, shared and never changed. Concurrent first callers wait for one parse.
json::Value const& brands_table();

std::vector<std::string> brand_list();
bool is_brand(std::string_view brand);
// The display name; "Claude Code" for a brand the table does not name.
std::string brand_name(std::string_view brand);
std::vector<std::string> brand_efforts(std::string_view brand);
bool brand_levels_by_client(std::string_view brand);

// The brands a person enabled (their `agent_acp_brands`, else `agent_acp_brand`), in their order.
std::vector<std::string> agent_acp_brands(json::Value const& choices);
// Which of `candidates` the model belongs to; empty for none.
std::string brand_for_model(std::string_view model, std::vector<std::string> const& candidates);
// The brand a chat or task runs with; empty for none.
std::string resolve_brand(json::Value const& choices, std::string_view model);
// The distinct model ids of an adapter's model list, bracketed tags cut off.
std::vector<std::string> model_ids(json::Value const& models);

// The canonical brand id; the error "unsupported agent brand `{}`".
std::expected<std::string, Error> parse_brand(std::string_view brand);

// The key of one resident adapter: two specs name the same adapter when all three texts are equal.
struct AgentSpec {
    std::string brand;
    std::string model;
    std::string effort;
    bool operator==(AgentSpec const&) const = default;
    auto operator<=>(AgentSpec const&) const = default;
};

// Canonical brand, and "fable" for a Claude spec without a model; the spec is unchanged on error.
std::expected<void, Error> normalize_agent_spec(AgentSpec& spec);

// The four tools' default command names in place of blank paths; the adapter paths pass through.
Programs fill_program_defaults(Programs programs);

}  // namespace palvenor::agent
