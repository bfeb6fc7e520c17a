// The unified-diff reader: the diff cut into pieces of any size gives the kept text and the files
// that the whole diff gives. Also: every line that starts "diff --git " begins one file; the kept text
// stays within its limit; a diff of which nothing was cut is kept as it came from its first file on.
// The first byte chooses the limits (small ones, so that sections are cut, or the real ones); the
// next byte says how many piece sizes follow, and those bytes are the sizes, used in turn (0: an
// empty piece); the rest is the diff.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helper/agent-host/src/changes/diff.h"

namespace agent = palvenor::agent;

namespace {

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The lines of `text` that start with "diff --git ".
std::size_t section_starts(std::string_view text) {
    constexpr std::string_view kStart = "diff --git ";
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(kStart)) ++count;
        auto const nl = text.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return count;
}

// Where the first line that starts with "diff --git " begins, or npos.
std::size_t first_section(std::string_view text) {
    constexpr std::string_view kStart = "diff --git ";
    if (text.starts_with(kStart)) return 0;
    auto const at = text.find("\ndiff --git ");
    return at == std::string_view::npos ? at : at + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    agent::DiffLimits limits;
    if ((data[0] & 0x80) == 0) {
        limits.section = 16 + std::size_t(data[0] & 0x0f) * 24;
        limits.kept = limits.section * (1 + std::size_t((data[0] >> 4) & 0x07));
        limits.reserve = limits.kept;
    }
    std::size_t const count = std::min<std::size_t>(data[1] % 16, size - 2);
    std::vector<std::size_t> sizes(data + 2, data + 2 + count);
    std::string_view const diff(reinterpret_cast<char const*>(data) + 2 + count, size - 2 - count);

    auto const whole = agent::parse_unified_diff("worktree", "b", "main", "x", "", diff, limits);

    agent::DiffParser parser(limits);
    std::size_t at = 0;
    for (std::size_t i = 0; at < diff.size(); ++i) {
        // Without sizes, or when a whole round of them took nothing, the rest goes at once.
        std::size_t n = diff.size() - at;
        if (!sizes.empty() && i < 64 * sizes.size()) n = sizes[i % sizes.size()];
        auto const piece = diff.substr(at, n);
        parser.feed(piece);
        at += piece.size();
    }
    parser.finish();
    auto const kept = parser.take_diff();
    auto const files = parser.take_files();
    if (kept != whole.diff) fail("the pieces kept another text than the whole diff");
    if (files != whole.files) fail("the pieces listed other files than the whole diff");

    if (files.size() != section_starts(diff)) fail("a \"diff --git \" line did not begin exactly one file");
    if (kept.size() > limits.kept + 1) fail("the kept text is past its limit");
    bool cut = false;
    for (auto const& file : files) cut = cut || file.cut;
    if (!cut) {
        std::string expected;
        if (auto const start = first_section(diff); start != std::string_view::npos) {
            expected = diff.substr(start);
            if (!expected.ends_with('\n')) expected.push_back('\n');
        }
        if (kept != expected) fail("a diff of which nothing was cut was not kept as it came");
    }
    return 0;
}
