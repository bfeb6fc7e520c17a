/*
 * Asks systemctl for the unit's load state, with a time limit, and compares the trimmed answer.
 */
#include "helper/src/service.h"

#include <string>

#include "platform/process.h"

namespace palvenor::helper {

bool service_installed() {
    auto systemctl = platform::find_program("systemctl");
    if (!systemctl) return false;
    platform::ProcessSpec spec;
    spec.argv = {systemctl->string(), "show", "--property=LoadState", "--value", "palvenor-helper.service"};
    auto result = platform::run(spec, "", kServiceQueryLimit);
    if (!result || result->timed_out || !result->status.success()) return false;
    auto out = result->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    // The exit status alone does not decide: systemctl show also succeeds for an unknown unit and
    // prints "not-found".
    return out == "loaded";
}

}  // namespace palvenor::helper
