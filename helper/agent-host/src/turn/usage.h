#pragma once
// Usage and cost of a turn: the context window as last reported, the model the agent names, token
// counts summed over the turn's prompt rounds, per-model totals and the money spent. Agents that never
// report tokens get an estimate from the peaks of their context use, one peak per segment (a segment
// ends at every prompt round without a token report and at every finished tool call).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// The usage fields of the turn state; read and written only under the turn state's lock.
struct TurnUsage {
    std::optional<std::pair<std::int64_t, std::int64_t>> context;  // (used, size)
    std::vector<std::pair<std::string, std::uint64_t>> models;      // in order of first appearance
    std::string model;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t total = 0;
    double cost_total = 0.0;
    std::uint64_t context_peaks = 0;
    std::uint64_t context_peak = 0;
    bool cost_known = false;
    bool tokens_reported = false;
    bool new_segment = false;
};

// The five token counters that one report adds to.
struct TokenCounters {
    std::uint64_t* input;
    std::uint64_t* output;
    std::uint64_t* cache_read;
    std::uint64_t* cache_write;
    std::uint64_t* total;
};

// Applies the "update" object of one "usage_update" notification. `last_cost` is the agent session's
// running cost as last reported (kept across turns); it is read and replaced here.
void parse_usage_meta(TurnUsage& usage, json::Value const& update, std::optional<double>& last_cost);

// Applies the token report of one "session/prompt" result; true when a report was applied.
bool parse_token_usage(TurnUsage& usage, json::Value const& result);

// Reads one token object, adds it to the counters and gives its total.
std::uint64_t read_token_fields(TokenCounters counters, json::Value const& object, std::string_view cached_read_key);

// The "tokens" value of the turn's records: input, output, cache_read, cache_write, total (the total
// with the context peaks added).
json::Value tokens_json(TurnUsage const& usage);

// The "models" value of the turn result: the first 12 entries, names cut to 120 UTF-16 code units.
json::Value models_json(TurnUsage const& usage);

// The "cost_usd" the records show: the cost rounded to four decimals, only when a cost was seen and
// the turn's billing kind is "api".
std::optional<double> shown_cost_usd(TurnUsage const& usage, std::string_view billing);

}  // namespace palvenor::agent
