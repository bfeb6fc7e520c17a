#include "helper/agent-host/src/relay/rules.h"

#include "helper/agent-host/src/brands.h"

namespace palvenor::agent {
namespace {
bool switched_off(json::Value const& switches, std::string const& brand) {
    auto it = switches.find(brand);
    return it != switches.end() && it->is_boolean() && !it->get<bool>();
}
}  // namespace

bool agent_brand_allowed(json::Value const& member, json::Value const& brand_switches) {
    if (!brand_switches.is_object()) return true;
    auto const brands = agent_acp_brands(member);
    if (brands.empty()) return !switched_off(brand_switches, "claude");
    for (auto const& b : brands)
        if (!switched_off(brand_switches, b)) return true;
    return false;
}

}  // namespace palvenor::agent
