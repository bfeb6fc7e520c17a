// palvenor-bench-relay-heartbeat: times one pass of the relay's heartbeat over many held chats whose
// threads are served here and whose stamp, backend and relay state were written just before, so the
// pass makes every decision (serving and acting tests over the thread's messages, back-off, backend
// merge, relay state text, quiet period) and writes nothing. Prints on one line: the number of chats,
// the messages per chat, and the best and the median milliseconds of one pass over the rounds.
// Used by bench/relay_heartbeat; a measurement, not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/relay/heartbeat.h"
#include "helper/agent-host/src/relay/records.h"
#include "helper/agent-host/src/relay/relay.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace {

// Answers the lookups a pass makes; a pass that tries to write is a fault of the set-up.
class LookupJobs final : public HostJobs {
public:
    Task<PbResult> thread_record(std::string) override { co_return fail(); }
    Task<PbResult> message_record(std::string) override { co_return fail(); }
    Task<std::expected<void, PbError>> patch_thread(std::string, json::Value) override {
        std::fprintf(stderr, "the pass wrote a record\n");
        std::exit(1);
    }
    Task<PbResult> card_record(std::string) override { co_return fail(); }
    Task<std::string> board_repo_remote(std::string) override { co_return std::string(); }
    Task<PbResult> claim_kickoff(std::string, std::string) override { co_return fail(); }
    Task<std::expected<void, PbError>> defer_kickoff(std::string, std::string) override { co_return std::unexpected(fail().error()); }
    Task<std::expected<Records, PbError>> my_kickoffs() override { co_return std::unexpected(fail().error()); }
    Task<std::expected<ThreadList, PbError>> recent_threads(std::string) override { co_return std::unexpected(fail().error()); }
    Task<std::expected<Records, PbError>> recent_messages(std::string, std::string) override {
        co_return std::unexpected(fail().error());
    }
    Task<std::expected<Records, Error>> user_agents() override { co_return Records{}; }
    Task<Records> live_desktops() override { co_return Records{}; }
    Task<Records> listed_desktops() override { co_return Records{}; }
    json::Value brand_switches() override { return json::Value{{"claude", true}, {"codex", true}}; }
    std::string own_helper_id() override { return "h1"; }
    std::vector<std::string> models_of_brand(std::string) override { return {"gpt-5", "gpt-5-mini", "o3", "o4-mini"}; }
    Task<std::expected<std::string, Error>> stage_attachments(std::string, std::string, std::string) override {
        co_return std::unexpected(Error{"unused"});
    }
    Task<std::optional<std::filesystem::path>> task_folder(std::string, std::string) override { co_return std::nullopt; }
    Task<std::expected<void, PbError>> answer_change(std::string, json::Value) override { co_return std::unexpected(fail().error()); }
    Task<std::expected<void, PbError>> patch_message(std::string, json::Value) override { co_return std::unexpected(fail().error()); }
    Task<std::expected<void, PbError>> patch_messages(std::vector<std::pair<std::string, json::Value>>) override {
        co_return std::unexpected(fail().error());
    }

private:
    static PbResult fail() { return std::unexpected(PbError{"unused", 0, {}}); }
};

json::Value message(int i, int chat) {
    bool const user = i % 2 == 0;
    json::Value m{{"cid", "m" + std::to_string(chat) + "_" + std::to_string(i)},
                  {"role", user ? "user" : "assistant"},
                  {"content", std::string(400, user ? 'q' : 'a')},
                  {"device", "dev1"}};
    if (user) m["relay_claim"] = json::Value{{"device", "dev1"}, {"at", "2026-01-01T00:00:00.000Z"}};
    return m;
}

Task<void> prepare(HeldChatHandle chat, std::string id, int index, int messages) {
    auto locked = co_await lock_thread(chat->thread);
    locked->session_id = std::move(id);
    for (int i = 0; i < messages; ++i) locked->messages.push_back(message(i, index));
    // The record holds what the heartbeat would publish: it was written before.
    locked->session_record = json::Value{{"id", locked->session_id}, {"backend", session_backend(*chat)}, {"relay_seen", now_iso()}};
    locked.release();
    auto state = session_modes_json(*chat);
    state["turn"] = nullptr;
    std::lock_guard lock(chat->state_mutex);
    chat->state.last_state_text = json::write_compact(state);
    chat->state.last_write_at = Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
    int const chats = argc > 1 ? std::atoi(argv[1]) : 500;
    int const messages = argc > 2 ? std::atoi(argv[2]) : 50;
    int const rounds = argc > 3 ? std::atoi(argv[3]) : 20;
    asio::io_context io;
    auto relay = relay_new("dev1", "box", "u1", "en", std::make_shared<LookupJobs>(), status_hub_new(nullptr));
    std::vector<HeldChatHandle> held;
    for (int c = 0; c < chats; ++c) {
        auto session = std::make_shared<AgentSession>();
        session->state.agent_id = "a1";
        session->state.bound_brand = "codex";
        session->state.model = "gpt-5";
        session->state.modes = {json::Value{{"id", "read-only"}, {"name", "Read only"}}, json::Value{{"id", "auto"}, {"name", "Auto"}}};
        session->state.current_mode = "auto";
        auto thread = std::make_shared<ChatThread>();
        auto turn = new_turn(NewTurn{.chat = thread, .session = session, .workspace = nullptr, .executor = io.get_executor()});
        auto chat = held_chat_new(HeldChatParts{PlainChat{"t" + std::to_string(c)}, relay, thread, session, turn});
        asio::co_spawn(io, prepare(chat, "t" + std::to_string(c), c, messages), asio::detached);
        held.push_back(std::move(chat));
    }
    io.run();

    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        io.restart();
        auto const start = std::chrono::steady_clock::now();
        asio::co_spawn(io, relay_heartbeat_pass(held), asio::detached);
        io.run();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    std::printf("%d %d %.3f %.3f\n", chats, messages, times.front(), times[times.size() / 2]);
}
