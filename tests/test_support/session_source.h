#pragma once
// A records session source for tests, in the manner of the helper's: it keeps the last session,
// answers one ask at a time, and renews when it has none, when the refused token is the kept one,
// or when the kept one expires within 600 s. Sessions are minted by the fake records API.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"

namespace palvenor::test {

using namespace std::chrono_literals;

class TestSource : public agent::SessionSource {
public:
    explicit TestSource(fakes::RecordsApi& api) : m_api(api) {}

    asio::awaitable<std::expected<agent::PbSession, Error>> session(std::optional<agent::PbSession> stale) override {
        ++asks;
        stales.push_back(stale);
        while (m_busy) co_await pause(2ms);
        m_busy = true;
        struct Free {
            bool& busy;
            ~Free() { busy = false; }
        } free{m_busy};
        if (fail_with) co_return std::unexpected(*fail_with);
        bool const need = !kept || (stale && stale->token == kept->token) ||
                          (!stale && agent::token_expires_within(kept->token, 600s));
        if (need) {
            co_await pause(mint_delay);
            std::chrono::seconds ttl = 3600s;
            if (!ttls.empty()) {
                ttl = ttls.front();
                ttls.erase(ttls.begin());
            }
            kept = agent::PbSession{m_api.mint_token("user-1", ttl), "user-1"};
            ++mints;
        }
        co_return *kept;
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await agent::sleep_for(d); }

    int asks = 0;
    int mints = 0;
    std::vector<std::optional<agent::PbSession>> stales;
    std::vector<std::chrono::seconds> ttls;  // of the next mints (default an hour)
    std::optional<std::string> fail_with;
    std::optional<agent::PbSession> kept;
    std::chrono::milliseconds mint_delay{0};

private:
    fakes::RecordsApi& m_api;
    bool m_busy = false;
};

}  // namespace palvenor::test
