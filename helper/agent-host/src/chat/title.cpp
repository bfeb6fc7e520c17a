#include "helper/agent-host/src/chat/title.h"

#include "platform/text.h"

namespace palvenor::agent {

std::optional<std::string> next_chat_title(std::string_view current, std::vector<json::Value> const& messages) {
    for (auto const& m : messages) {
        if (json::text_or_empty(m, "role") != "user") continue;
        auto text = std::string(text::trim_white_space(json::text_or_empty(m, "content")));
        if (text.empty()) continue;
        auto title = std::string(text::trim_white_space(text::cut_utf16(text, kTitleCapUtf16)));
        if (!current.empty() || title == current) return std::nullopt;
        return title;
    }
    return std::nullopt;
}

}  // namespace palvenor::agent
