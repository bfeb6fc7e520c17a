// ctest-label: sessions agent
// The Antigravity adapter's authenticate method, from the Gemini key's source.
#include <cstdlib>

#include <gtest/gtest.h>

#include "helper/agent-host/src/tools/signin.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

TEST(GeminiAuth, AnApiKeyFromTheEnvironmentOrTheWorkspace) {
    struct Case { char const* gemini; char const* google; bool saved; bool api_key; };
    Case const cases[] = {
        {nullptr, nullptr, false, false}, {nullptr, nullptr, true, true},   {"k", nullptr, false, true},
        {nullptr, "k", false, true},      {" \t", nullptr, false, false},   {" \t", "k", false, true},
        {"", "", false, false},           {"\xff\xfe", nullptr, false, false},
    };
    for (auto const& c : cases) {
        if (c.gemini) setenv("GEMINI_API_KEY", c.gemini, 1); else unsetenv("GEMINI_API_KEY");
        if (c.google) setenv("GOOGLE_API_KEY", c.google, 1); else unsetenv("GOOGLE_API_KEY");
        auto const id = gemini_auth_method_id(c.saved);
        EXPECT_EQ(id.has_value(), c.api_key) << (c.gemini ? c.gemini : "-") << "/" << (c.google ? c.google : "-");
        EXPECT_EQ(id.value_or("gemini-api-key"), "gemini-api-key");
    }
}

}  // namespace
}  // namespace palvenor::agent
