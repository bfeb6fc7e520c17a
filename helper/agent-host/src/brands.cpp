/*
 * Answers questions about brands and models from one JSON table that is parsed on first use and
 * then shared. The lookups reach it through two small helpers that give a null pointer for a
 * missing entry, which the list reader turns into an empty list. Choosing a brand builds on this
 * in steps: a person's choices become an ordered list of enabled brands, that list becomes the
 * candidates, and the model id picks among them. The canonical adapter key and the default program
 * names use fixed values in the code instead of the table.
 */
#include "helper/agent-host/src/brands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "acp_brands_json.h"
#include "platform/text.h"
#include "workspace-paths/unicode.h"

namespace palvenor::agent {
namespace {

// The pointer leads into the shared table, which is never freed or changed, so callers may keep it
// without copying.
json::Value const* table_key(std::string_view key) {
    auto const& t = brands_table();
    if (!t.is_object()) return nullptr;
    auto it = t.find(key);
    return it == t.end() ? nullptr : &*it;
}

// The entry of a per-brand object, or nullptr.
json::Value const* brand_entry(std::string_view key, std::string_view brand) {
    auto const* obj = table_key(key);
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(brand);
    return it == obj->end() ? nullptr : &*it;
}

// The text elements of a JSON list, in order; nothing when it is not a list.
std::vector<std::string> texts_of(json::Value const* v) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (auto const& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::string strip(std::string_view s) { return std::string(paths::trim_white_space(s)); }

}  // namespace

json::Value const& brands_table() {
    // The value is allocated and never deleted, so pointers into it stay valid even while other
    // statics are destroyed at exit.
    static json::Value const* table = [] {
        auto parsed = json::read_strict(kAcpBrandsJson);
        if (!parsed) {
            // The table is compiled in, so a parse failure is a defect of the build that no caller
            // could handle; the process stops.
            std::fputs("internal error: acp-brands.json is valid JSON\n", stderr);
            std::abort();
        }
        return new json::Value(std::move(*parsed));
    }();
    return *table;
}

std::vector<std::string> brand_list() { return texts_of(table_key("brands")); }

bool is_brand(std::string_view brand) { return text::contains(brand_list(), brand); }

std::string brand_name(std::string_view brand) {
    auto const* v = brand_entry("names", brand);
    if (v && v->is_string()) return v->get<std::string>();
    return "Claude Code";
}

std::vector<std::string> brand_efforts(std::string_view brand) { return texts_of(brand_entry("efforts", brand)); }

bool brand_levels_by_client(std::string_view brand) {
    return text::contains(texts_of(table_key("levels_by_client")), brand);
}

std::vector<std::string> agent_acp_brands(json::Value const& choices) {
    auto const known = brand_list();
    std::vector<std::string> out;
    if (choices.is_object()) {
        // The list keeps the person's order and drops brands the table does not know.
        auto it = choices.find("agent_acp_brands");
        if (it != choices.end())
            for (auto& b : texts_of(&*it))
                if (text::contains(known, b)) out.push_back(std::move(b));
    }
    // A list that is missing, or holds unknown brands only, falls through to the single choice.
    if (!out.empty()) return out;
    auto const single = json::string_or_empty(choices, "agent_acp_brand");
    if (text::contains(known, single)) out.push_back(single);
    return out;
}

std::string brand_for_model(std::string_view model, std::vector<std::string> const& candidates) {
    // The id is trimmed and lower-cased but the table's texts are compared as written, so an entry
    // with capitals would not match.
    auto const id = paths::lower_case_full(paths::trim_white_space(model));
    if (id.empty()) return {};
    auto const known = brand_list();
    std::vector<std::string> kept;
    for (auto const& c : candidates)
        if (text::contains(known, c)) kept.push_back(c);
    // Exact model lists come before patterns, and here the order of the candidates decides when
    // two brands list the same id.
    for (auto const& c : kept)
        if (text::contains(texts_of(brand_entry("models", c)), id)) return c;
    auto const* pairs = table_key("model_brands");
    if (!pairs || !pairs->is_array()) return {};
    // In this pass the table's order decides, not the candidates' order. A malformed pair leaves
    // the brand empty or the patterns missing and so matches nothing.
    for (auto const& pair : *pairs) {
        std::string brand;
        if (pair.is_array() && !pair.empty() && pair[0].is_string()) brand = pair[0].get<std::string>();
        if (!text::contains(kept, brand)) continue;
        auto const patterns = pair.size() > 1 ? texts_of(&pair[1]) : std::vector<std::string>{};
        for (auto const& p : patterns) {
            if (p == id) return brand;
            // A pattern ending in "-" is a prefix, any other must be the whole id: "abc-" takes
            // "abc-2", while "abc" takes only "abc".
            if (!p.empty() && p.back() == '-' && id.starts_with(p)) return brand;
        }
    }
    return {};
}

std::string resolve_brand(json::Value const& choices, std::string_view model) {
    auto const enabled = agent_acp_brands(choices);
    auto const preferred = json::string_or_empty(choices, "agent_acp_brand");
    std::vector<std::string> candidates;
    if (!enabled.empty()) {
        // The preferred brand goes first so that it wins a model listed under several enabled
        // brands.
        if (text::contains(enabled, preferred)) candidates.push_back(preferred);
        for (auto const& b : enabled)
            if (b != preferred) candidates.push_back(b);
    } else {
        // With nothing enabled, the model may choose among the table's brands.
        candidates = brand_list();
    }
    auto found = brand_for_model(model, candidates);
    if (!found.empty()) return found;
    // A model that matches none of the enabled brands still runs with one of them: the preferred
    // one if enabled, else the first.
    if (!enabled.empty()) return text::contains(enabled, preferred) ? preferred : enabled.front();
    return is_brand(preferred) ? preferred : std::string{};
}

std::vector<std::string> model_ids(json::Value const& models) {
    std::vector<std::string> out;
    if (!models.is_array()) return out;
    for (auto const& m : models) {
        json::Value const* v = nullptr;
        if (m.is_object()) {
            auto it = m.find("modelId");
            // "modelId" wins; "id" is read only where it is missing or null.
            if (it != m.end() && !it->is_null()) v = &*it;
            else if (auto jt = m.find("id"); jt != m.end()) v = &*jt;
        }
        std::string text;
        if (!v || v->is_null()) text.clear();
        else if (v->is_string()) text = v->get<std::string>();
        else text = v->dump();
        std::string id;
        // Only the last bracketed tag is cut: the search for "[" starts after the previous "]", so
        // "m[a][b]" gives "m[a]" and "m[b]" gives "m". Without a "[" there, the text stays whole.
        if (!text.empty() && text.back() == ']') {
            std::string_view const inner(text.data(), text.size() - 1);
            auto const last_close = inner.rfind(']');
            std::size_t const start = last_close == std::string_view::npos ? 0 : last_close + 1;
            auto const open = inner.find('[', start);
            id = open == std::string_view::npos ? strip(text) : strip(std::string_view(text).substr(0, open));
        } else {
            id = strip(text);
        }
        // Entries that differ only in the cut tag become one id, at the place of the first.
        if (id.empty() || text::contains(out, id)) continue;
        out.push_back(std::move(id));
    }
    return out;
}

std::expected<std::string, Error> parse_brand(std::string_view brand) {
    if (brand.empty()) return std::string("claude");
    // This list is separate from the table: a brand added only there is still refused here.
    for (std::string_view b : {"claude", "codex", "cursor", "grok", "antigravity"})
        if (brand == b) return std::string(b);
    return fail(fmt::format("unsupported agent brand `{}`", brand));
}

std::expected<void, Error> normalize_agent_spec(AgentSpec& spec) {
    auto brand = parse_brand(spec.brand);
    if (!brand) return std::unexpected(brand.error());
    spec.brand = std::move(*brand);
    // The test follows the canonical brand, so a wholly empty spec becomes "claude" with "fable"
    // and equals one that names both.
    if (spec.brand == "claude" && spec.model.empty()) spec.model = "fable";
    return {};
}

Programs fill_program_defaults(Programs programs) {
    auto fill = [](std::string& field, char const* name) {
        // Blanks count as empty, but a path with other text keeps its surrounding spaces.
        if (paths::trim_white_space(field).empty()) field = name;
    };
    fill(programs.claude_code, "claude");
    fill(programs.codex_cli, "codex");
    fill(programs.cursor_cli, "agent");
    fill(programs.grok_cli, "grok");
    return programs;
}

}  // namespace palvenor::agent
