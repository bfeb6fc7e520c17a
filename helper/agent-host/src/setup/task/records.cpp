/*
 * Reshapes workspace answers for task setup and the preamble, where unfit input gives none, an
 * empty list or an empty text instead of an error. The list functions apply their single-record
 * counterparts and leave out the records those refuse. Only read_agent_settings sends a request
 * itself.
 */
#include "helper/agent-host/src/setup/task/records.h"

#include "helper/agent-host/src/base/values.h"
#include "platform/text.h"

namespace palvenor::agent {

std::optional<json::Value> agent_with_token_flag(json::Value const& record, HelperServices& services,
                                                 std::string const& workspace) {
    // The token is looked up by workspace and id, so a record without a text id cannot be flagged.
    auto const* id = json::member(record, "id");
    if (!id || !id->is_string()) return std::nullopt;
    bool const has = services.agent_token(workspace, id->get<std::string>()).has_value();
    json::Value out = record;
    out["has_token"] = has;  // an ordered object keeps an existing key where it is
    return out;
}

std::vector<json::Value> agents_with_token_flags(json::Value const& answer, HelperServices& services,
                                                 std::string const& workspace) {
    std::vector<json::Value> out;
    auto const& list = json::member_or_null(answer, "agents");
    if (!list.is_array()) return out;
    for (auto const& record : list)
        if (auto flagged = agent_with_token_flag(record, services, workspace)) out.push_back(std::move(*flagged));
    return out;
}

std::optional<json::Value> text_field_record(json::Value const& item, std::vector<TextField> const& fields,
                                             std::string_view key_field) {
    json::Value out = json::Value::object();
    for (auto const& [name, most] : fields) {
        auto const& value = json::member_or_null(item, name);
        std::string text;
        // Trimming comes before cutting, so leading spaces do not use up the field's allowance.
        if (value.is_string()) text = truncate_chars(text::trim_white_space(value.get_ref<std::string const&>()), most);
        out[std::string(name)] = std::move(text);
    }
    // `key_field` must be one of `fields`: the loop above is what gives it the text referenced
    // here.
    if (out[std::string(key_field)].get_ref<std::string const&>().empty()) return std::nullopt;
    return out;
}

json::Value text_field_records(json::Value const& items, std::vector<TextField> const& fields,
                               std::string_view key_field, std::size_t most) {
    json::Value out = json::Value::array();
    if (!items.is_array()) return out;
    for (auto const& item : items) {
        // Counts the records kept, not the items read: with `most` at 2 and a refused first item,
        // the second and third are kept.
        if (out.size() >= most) break;
        if (auto record = text_field_record(item, fields, key_field)) out.push_back(std::move(*record));
    }
    return out;
}

std::optional<std::string> query_pair(json::Value const& params, std::string_view name) {
    auto const text = json::text_or_empty(params, name);
    if (text.empty()) return std::nullopt;
    // Only the value is encoded, so `name` must already be fit for a query.
    return std::string(name) + "=" + pb_encode(text);
}

Task<std::optional<bool>> read_agent_settings(PbClient& records) {
    ListQuery query;
    query.fields = "git_keep_task_branches";
    auto items = co_await pb_list(records, std::string("settings"), std::move(query), 1, 1);
    if (!items || items->empty()) co_return std::nullopt;
    auto const* keep = json::member(items->front(), "git_keep_task_branches");
    // None lets the caller tell a missing setting from one that is false.
    if (!keep || !keep->is_boolean()) co_return std::nullopt;
    co_return keep->get<bool>();
}

}  // namespace palvenor::agent
