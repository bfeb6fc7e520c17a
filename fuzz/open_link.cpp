// Open links: whatever link is accepted holds only checked values, and the link written again from
// them reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace-paths/open_link.h"

namespace paths = palvenor::paths;

namespace {

// The optional parts appear only when the link has them, so an absent one is not turned into an
// empty value. Each value but the tool's id is percent-encoded, so that a "&" or "=" inside a
// branch cannot start another parameter.
std::string rebuilt(paths::OpenLink const& link) {
    auto const component = [](std::string const& value) {
        return paths::percent_encode(value, paths::EncodeSet::Component);
    };
    std::string out = "palvenor://open?tool=" + std::string(paths::tool_id(link.tool)) + "&repo=" + component(link.repo);
    if (link.branch) out += "&branch=" + component(*link.branch);
    if (link.sha) out += "&sha=" + component(*link.sha);
    if (link.prompt_id) out += "&prompt_id=" + component(*link.prompt_id);
    return out;
}

[[noreturn]] void fail(std::string_view input, std::string const& what) {
    // The input is printed by length because the fuzzer's bytes need not end in a NUL.
    std::fprintf(stderr, "%.*s: %s\n", int(input.size()), input.data(), what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto link = paths::parse_open_link(text);
    if (!link) {
        (void)link.error().text();
        return 0;
    }
    if (!paths::is_valid_repo(link->repo)) fail(text, "accepted repo " + link->repo);
    // The validator's result is compared with the stored branch, so a branch it refuses and one it
    // would change both fail: the link must already hold the checked form.
    if (link->branch && paths::validate_branch(*link->branch) != link->branch)
        fail(text, "accepted branch " + *link->branch);
    if (link->sha && paths::validate_sha(*link->sha) != link->sha) fail(text, "accepted sha " + *link->sha);
    if (link->prompt_id && paths::validate_prompt_id(*link->prompt_id) != link->prompt_id)
        fail(text, "accepted prompt id " + *link->prompt_id);
    // The second reading is compared as values, not as text, since the input may spell the same
    // link with other escapes.
    auto const again_text = rebuilt(*link);
    auto const again = paths::parse_open_link(again_text);
    if (!again) {
        // Percent-encoding writes one byte as three characters, so a link near the length limit
        // can pass it. No other error is excused.
        if (again.error().kind == paths::OpenLinkErrorKind::TooLong) return 0;  // the escapes made it longer
        fail(text, "written again as " + again_text + ": " + again.error().text());
    }
    if (*again != *link) fail(text, "written again as " + again_text + ", it reads differently");
    return 0;
}
