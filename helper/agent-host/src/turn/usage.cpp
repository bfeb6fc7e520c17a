/*
 * Gathers what a turn consumed and turns it into the values its records show. parse_usage_meta
 * takes the reports that arrive during a round (context, model, cost), parse_token_usage the token
 * report at its end. Until tokens are reported, the total is estimated from context peaks, and a
 * token report clears those peaks. The JSON functions only read the result. There is no locking
 * here, so callers must hold the lock that guards the TurnUsage.
 */
#include "helper/agent-host/src/turn/usage.h"

#include <algorithm>
#include <cmath>

#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/turn/text_caps.h"


namespace palvenor::agent {
namespace {

// Limits only the output; parse_token_usage keeps totals for further models too.
constexpr std::size_t kModelsShown = 12;

using json::member;

// Stops with null at the first key that is missing, so callers can ask for a deep path without
// checking each level.
json::Value const* path_member(json::Value const& object, std::initializer_list<std::string_view> keys) {
    json::Value const* at = &object;
    for (auto key : keys) {
        at = member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<double> number_at(json::Value const* value) {
    return value ? json::number(*value) : std::nullopt;
}

std::optional<std::uint64_t> count_at(json::Value const* value) {
    return value ? json::usable_count(*value) : std::nullopt;
}

// The reported tokens replace the estimate, so both peaks are dropped; otherwise tokens_json would
// count the same work twice.
void close_token_report(TurnUsage& usage) {
    usage.tokens_reported = true;
    usage.new_segment = false;
    usage.context_peaks = 0;
    usage.context_peak = 0;
}

}  // namespace

void parse_usage_meta(TurnUsage& usage, json::Value const& update, std::optional<double>& last_cost) {
    auto const used = number_at(member(update, "used"));
    auto const size = number_at(member(update, "size"));
    // A reading without a finite "used" and a positive "size" leaves the last good pair in place.
    if (used && std::isfinite(*used) && size && std::isfinite(*size) && *size > 0.0)
        usage.context = std::pair{json::rounded_i64(*used), json::rounded_i64(*size)};

    if (auto const peak = count_at(member(update, "used"))) {
        // Within a segment only the highest count matters. Counts 100 and 300, a finished tool,
        // then 50 and 80 give context_peaks 300 and context_peak 80, together 380.
        if (usage.new_segment) {
            usage.context_peaks += usage.context_peak;
            usage.context_peak = 0;
        }
        usage.new_segment = false;
        usage.context_peak = std::max(usage.context_peak, *peak);
    }

    if (auto const* meta = member(update, "_meta")) {
        auto const model = json::text_or_empty(*meta, "_claude/model");
        if (!model.empty()) usage.model = std::string(model);
    }

    if (auto const amount = number_at(path_member(update, {"cost", "amount"}));
        amount && std::isfinite(*amount) && *amount >= 0.0) {
        // The agent reports a running cost, so only the growth is added: after 0.50, a report of
        // 0.75 adds 0.25. A lower amount, such as 0.20, is taken as a count begun anew and added
        // whole, as is the first one.
        double const base = last_cost && *last_cost <= *amount ? *last_cost : 0.0;
        usage.cost_total += *amount - base;
        usage.cost_known = true;
        last_cost = *amount;
    }
}

std::uint64_t read_token_fields(TokenCounters counters, json::Value const& object, std::string_view cached_read_key) {
    auto count = [&](std::string_view key) { return count_at(member(object, key)).value_or(0); };
    std::uint64_t const input = count("inputTokens");
    std::uint64_t const output = count("outputTokens");
    std::uint64_t const cache_read = count(cached_read_key);
    // The two keys are alternative names for one count, so the larger is taken and not their sum.
    std::uint64_t const cache_write = std::max(count("cachedWriteTokens"), count("cacheWriteInputTokens"));
    auto const* total_field = member(object, "totalTokens");
    // A numeric "totalTokens" wins over the sum, and counts as 0 when it is no usable count.
    // Without it, input 100, output 20 and cache read 30 give 150.
    std::uint64_t const total = total_field && total_field->is_number()
                                    ? count_at(total_field).value_or(0)
                                    : input + output + cache_read + cache_write;
    *counters.input += input;
    *counters.output += output;
    *counters.cache_read += cache_read;
    *counters.cache_write += cache_write;
    *counters.total += total;
    // The total of this object alone, which the caller adds to its model.
    return total;
}

// Per-model figures are preferred and "usage" is read only without them, so one result is not
// counted twice.
bool parse_token_usage(TurnUsage& usage, json::Value const& result) {
    TokenCounters const counters{&usage.input, &usage.output, &usage.cache_read, &usage.cache_write, &usage.total};
    auto const* model_usage = path_member(result, {"_meta", "quota", "model_usage"});
    if (model_usage && model_usage->is_array() && !model_usage->empty()) {
        static json::Value const empty = json::Value::object();
        for (auto const& element : *model_usage) {
            std::string const name(json::text_or_empty(element, "model"));
            auto const* token_count = member(element, "token_count");
            // An element without "token_count" adds zeros but still gets its place in the list.
            auto const total = read_token_fields(counters, token_count ? *token_count : empty, "cachedInputTokens");
            auto it = std::find_if(usage.models.begin(), usage.models.end(),
                                   [&](auto const& entry) { return entry.first == name; });
            if (it == usage.models.end())
                usage.models.emplace_back(name, total);
            else
                it->second += total;
        }
        close_token_report(usage);
        return true;
    }
    if (auto const* totals = member(result, "usage"); totals && totals->is_object()) {
        read_token_fields(counters, *totals, "cachedReadTokens");
        close_token_report(usage);
        return true;
    }
    // A round without a report ends the context segment, so the next round's peak is added to this
    // one's.
    usage.new_segment = true;
    return false;
}

json::Value tokens_json(TurnUsage const& usage) {
    json::Value tokens = json::Value::object();
    tokens["input"] = usage.input;
    tokens["output"] = usage.output;
    tokens["cache_read"] = usage.cache_read;
    tokens["cache_write"] = usage.cache_write;
    // Peaks seen since the last token report are included, so the total can drop when the next
    // report clears them.
    tokens["total"] = usage.total + usage.context_peaks + usage.context_peak;
    return tokens;
}

json::Value models_json(TurnUsage const& usage) {
    json::Value models = json::Value::array();
    for (std::size_t i = 0; i < usage.models.size() && i < kModelsShown; ++i) {
        json::Value entry = json::Value::object();
        entry["model"] = truncate_chars(usage.models[i].first, kStatusTextCap);
        entry["total"] = usage.models[i].second;
        models.push_back(std::move(entry));
    }
    return models;
}

std::optional<double> shown_cost_usd(TurnUsage const& usage, std::string_view billing) {
    if (!usage.cost_known || billing != "api") return std::nullopt;
    // For example, 0.123456 becomes 1234.56, rounds to 1235 and is shown as 0.1235.
    return std::round(usage.cost_total * 10000.0) / 10000.0;
}

}  // namespace palvenor::agent
