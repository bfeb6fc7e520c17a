// ctest-label: host relay agent
// Two of a person's computers, each running the whole agent host, against one fake workspace: a
// message the person writes in a chat reaches the hosts only through the realtime feed, exactly one
// of them takes it and runs the turn on the SDK test agent, and its answer and the chat's title reach
// the workspace's records.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "test_support/processes.h"
#include "tests/agent/host/computer.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
using test::Computer;

Value J(char const* text) { return Value::parse(text); }

bool wait_until(std::function<bool()> const& ready, std::chrono::milliseconds limit = 60'000ms) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

std::optional<Value> record_of(fakes::RecordsApi const& api, std::string const& collection, std::string const& id) {
    return api.record(collection, id);
}

std::vector<Value> assistant_records(fakes::RecordsApi const& api) {
    std::vector<Value> out;
    for (auto& r : api.records("ai_chat_messages"))
        if (json::text_or_empty(r, "role") == "assistant") out.push_back(r);
    return out;
}

// Whether every realtime stream of the fake follows the chat messages (each host has subscribed).
bool both_subscribed(fakes::RecordsApi const& api) {
    auto const ids = api.client_ids();
    if (ids.size() != 2) return false;
    for (auto const& id : ids) {
        auto const topics = api.subscriptions(id);
        if (std::find(topics.begin(), topics.end(), "ai_chat_messages") == topics.end()) return false;
    }
    return true;
}

// Whether the person's presence entries name both devices.
bool both_present(fakes::RecordsApi const& api) {
    for (auto const& r : api.records("preferences")) {
        auto const& presence = json::member_or_null(r, "desktop_presence");
        if (presence.is_object() && presence.contains("d1") && presence.contains("d2")) return true;
    }
    return false;
}

// The person's workspace: the agent "agent-1" that runs on their computers, their presence record and
// the chat "chat1", pinned to "d1" with a fresh liveness stamp when asked; the port it listens on.
int workspace_with_chat(fakes::RecordsApi& api, bool pinned_to_first) {
    int const port = api.start();
    api.set_user_agents("user-1", J(R"([{"id":"agent-1","name":"Builder","agent_local_access":true}])"));
    api.put("preferences", J(R"({"id":"prefs1","user":"user-1","desktop_presence":{}})"));
    auto chat = J(R"({"id":"chat1","user":"user-1","title":"","backend":{"kind":"acp","agent":"agent-1"}})");
    if (pinned_to_first) {
        chat["backend"]["device"] = "d1";
        chat["relay_seen"] = iso_timestamp_ms(now_ms());
    }
    api.put("ai_chat_sessions", chat);
    return port;
}

TEST(HostEndToEnd, OfTwoComputersExactlyOneAnswersAPersonsMessageThroughTheRealtimeFeed) {
    struct Case {
        char const* name;
        std::chrono::milliseconds place_wait;  // per place in the device order
        bool served_by_first;                  // the chat's thread was served by "d1" a moment ago
    };
    // The first in the order claims at once: well within a place's wait, which is longer here than the
    // relay's 3 s so that a loaded machine's delays cannot pass for it.
    constexpr auto kAtOnce = 5000ms;
    Case const cases[] = {
        // A new chat: the device order and its wait decide ("d1" goes first).
        {"a new chat, a wait per place", 8000ms, false},
        // A chat "d1" serves: its pin decides, with the wait or without.
        {"a served chat, a wait per place", 8000ms, true},
        {"a served chat, no wait", 0ms, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);

        fakes::RecordsApi api;
        int const port = workspace_with_chat(api, c.served_by_first);

        std::vector<pid_t> pids;
        {
            Computer first(api, "d1");
            Computer second(api, "d2");
            for (auto* computer : {&first, &second}) computer->limits.flow.place_wait = c.place_wait;
            test::HostLogs::get().take();
            first.start();
            second.start();
            ASSERT_TRUE(wait_until([&] { return both_subscribed(api) && both_present(api); }));

            // The person writes a message, as the workspace's page does.
            test::TempDir scratch;
            auto const gate = scratch.path() / "gate";
            auto const text = "gated " + gate.string();
            httplib::Client page("127.0.0.1", port);
            Value message{{"session", "chat1"}, {"role", "user"}, {"content", text}, {"seq", 1}, {"extra", Value::object()}};
            auto const token = api.mint_token("user-1", std::chrono::seconds(3600));
            auto const posted = std::chrono::steady_clock::now();
            auto written = page.Post("/api/collections/ai_chat_messages/records", {{"Authorization", token}},
                                     message.dump(), "application/json");
            ASSERT_TRUE(written && written->status == 200);
            auto const message_id = std::string(json::text_or_empty(Value::parse(written->body), "id"));

            auto prompts = [&] {
                return first.agent_requests("session/prompt").size() + second.agent_requests("session/prompt").size();
            };
            // The answer streams: the assistant's record holds the first part while the turn still runs.
            ASSERT_TRUE(wait_until([&] {
                auto const answers = assistant_records(api);
                return prompts() == 1 && answers.size() == 1 &&
                       json::text_or_empty(answers[0], "content").find("part one.") != std::string_view::npos;
            })) << prompts() << " " << json::Value(api.records("ai_chat_messages")).dump() << "\n"
                << first.threads_now() << second.threads_now() << first.relay_states() << second.relay_states()
                << json::Value(test::HostLogs::get().take()).dump();
            auto streaming = [](Value const& record) {
                return json::is_set(json::member_or_null(json::member_or_null(record, "extra"), "streaming"));
            };
            auto answer_is = [&](std::string_view content, bool still_streaming) {
                auto const answers = assistant_records(api);
                return answers.size() == 1 && json::text_or_empty(answers[0], "content") == content &&
                       streaming(answers[0]) == still_streaming;
            };
            ASSERT_TRUE(answer_is("part one. ", true)) << json::Value(assistant_records(api)).dump();
            // ... is updated while it streams (the tool call's end wakes the chat's sync at once) ...
            { std::ofstream{gate}; }
            ASSERT_TRUE(wait_until([&] { return answer_is("part one. part two. ", true); }))
                << json::Value(assistant_records(api)).dump() << "\n" << first.threads_now() << second.threads_now();
            // ... and ends with the whole answer.
            { std::ofstream{gate.string() + ".end"}; }
            ASSERT_TRUE(wait_until([&] { return answer_is("part one. part two. \n\npart three.", false); }))
                << json::Value(assistant_records(api)).dump();
            // The chat gets its title from the person's words.
            ASSERT_TRUE(wait_until([&] {
                auto const chat = record_of(api, "ai_chat_sessions", "chat1");
                return chat && json::text_or_empty(*chat, "title") == text;
            })) << record_of(api, "ai_chat_sessions", "chat1")->dump();

            // Exactly one computer claimed the message and ran the turn.
            auto const stored = record_of(api, "ai_chat_messages", message_id);
            ASSERT_TRUE(stored);
            auto const claimer = std::string(
                json::text_or_empty(json::member_or_null(json::member_or_null(*stored, "extra"), "relay_claim"), "device"));
            ASSERT_EQ(claimer, "d1") << stored->dump();
            auto& taker = first;
            auto& other = second;
            EXPECT_EQ(taker.agent_requests("session/prompt").size(), 1u);
            EXPECT_EQ(other.agent_requests("session/prompt").size(), 0u);
            EXPECT_EQ(prompts(), 1u);
            auto const prompt = taker.agent_requests("session/prompt").at(0);
            EXPECT_NE(prompt.dump().find(text), std::string::npos) << prompt.dump();
            // First in the order, it wrote its claim into the stored message at once and read it back
            // after the settle period, and nothing more was waited for in between.
            std::optional<fakes::LoggedRequest> claim_write, read_back;
            for (auto const& r : taker.requests_sent()) {
                if (r.path != "/api/collections/ai_chat_messages/records/" + message_id) continue;
                if (!claim_write && r.method == "PATCH") {
                    claim_write = r;
                } else if (claim_write && r.method == "GET") {
                    read_back = r;
                    break;
                }
            }
            ASSERT_TRUE(claim_write && read_back);
            auto const settle = taker.limits.flow.claim_settle;
            EXPECT_EQ(settle, 1000ms);
            EXPECT_LT(claim_write->at - posted, kAtOnce);
            EXPECT_GE(read_back->at - claim_write->at, settle);
            EXPECT_LT(read_back->at - claim_write->at, settle + 1500ms);

            // The other computer held the new chat, waited its turn and let it go; a served chat it never
            // opened.
            auto const held = other.held_chats();
            ASSERT_EQ(held.size(), c.served_by_first ? 0u : 1u);
            for (auto const& chat : held) {
                EXPECT_TRUE(wait_until([&] {
                    std::lock_guard lock(chat->state_mutex);
                    return !chat->claim_running.load() && chat->state.claims.running_cids().empty();
                }));
                EXPECT_NE(other.threads_now().find(R"("relay_claim":{"device":"d1")"), std::string::npos)
                    << other.threads_now();
            }
            // It ran no turn and wrote no reply: no message record of its own.
            for (auto const& r : other.requests_sent()) {
                bool const message_write = r.path.starts_with("/api/collections/ai_chat_messages/records") &&
                                           r.method != "GET";
                EXPECT_FALSE(message_write) << other.device_id << " " << r.method << " " << r.path << " " << r.body;
            }
            for (auto const& r : api.records("ai_chat_messages"))
                EXPECT_NE(json::text_or_empty(r, "device"), other.device_id) << r.dump();

            pids = first.adapter_pids();
            auto more = second.adapter_pids();
            pids.insert(pids.end(), more.begin(), more.end());
            first.stop();
            second.stop();
        }
        for (auto const pid : pids) EXPECT_TRUE(test::process_gone(pid)) << pid;
    }
}

// One write of chat messages a request carried (a batch carries several): its method, the record it
// changes ("" for a create) and its body.
struct MessageWrite {
    std::string method;
    std::string record_id;
    Value body;
};

std::vector<MessageWrite> message_writes(fakes::LoggedRequest const& r) {
    std::string const records_path = "/api/collections/ai_chat_messages/records";
    std::vector<MessageWrite> out;
    auto add = [&](std::string method, std::string const& url, Value body) {
        if (method == "GET" || !url.starts_with(records_path)) return;
        auto id = url.size() > records_path.size() ? url.substr(records_path.size() + 1) : std::string();
        out.push_back(MessageWrite{std::move(method), std::move(id), std::move(body)});
    };
    if (r.path == "/api/batch") {
        auto const batch = Value::parse(r.body, nullptr, false);
        for (auto const& op : json::member_or_null(batch, "requests"))
            add(std::string(json::text_or_empty(op, "method")), std::string(json::text_or_empty(op, "url")),
                json::member_or_null(op, "body"));
    } else {
        add(r.method, r.path, Value::parse(r.body, nullptr, false));
    }
    return out;
}

TEST(HostEndToEnd, WithNoWaitAndBothComputersFirstInTheirOrderEachMessageGetsOneAnswer) {
    fakes::RecordsApi api;
    api.start();
    api.set_user_agents("user-1", J(R"([{"id":"agent-1","name":"Builder","agent_local_access":true}])"));
    api.put("preferences", J(R"({"id":"prefs1","user":"user-1","desktop_presence":{}})"));

    std::vector<pid_t> pids;
    {
        Computer first(api, "d1");
        Computer second(api, "d2");
        // Stale presence: neither sees the other among the live devices, so each comes first in its order.
        // A claim's write lands within the settle period even on a loaded machine, so each message is
        // answered once (a slower write could make two answers, never none).
        for (auto* c : {&first, &second}) {
            c->limits.publisher.live_ms = -1;
            c->limits.flow.place_wait = 0ms;
            c->limits.flow.claim_settle = 2000ms;
        }
        test::HostLogs::get().take();
        first.start();
        second.start();
        ASSERT_TRUE(wait_until([&] { return both_subscribed(api); }));

        struct Round {
            std::string text, chat, message;
            Computer* taker = nullptr;
        };
        std::vector<Round> rounds;
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            // A new chat that names no computer, and the person's message in it, as the page writes them.
            Round round{fmt::format("stream 1 round {:02}", i), "", "", nullptr};
            round.chat = std::string(json::text_or_empty(
                api.write("ai_chat_sessions", std::nullopt,
                          J(R"({"user":"user-1","title":"","backend":{"kind":"acp","agent":"agent-1"}})"))
                    .value(),
                "id"));
            Value message{{"session", round.chat}, {"role", "user"}, {"content", round.text}, {"seq", 1},
                          {"extra", Value::object()}};
            // In the first round the claim that comes first is held on its way until the other computer's
            // has landed: both claims cross whatever the machine's load, and one of them loses.
            bool const crossing = i == 0;
            if (crossing) {
                message["id"] = "crossedclaim000";
                api.gate("PATCH", "/api/collections/ai_chat_messages/records/crossedclaim000");
            }
            round.message = std::string(json::text_or_empty(api.write("ai_chat_messages", std::nullopt, message).value(), "id"));
            if (crossing) {
                ASSERT_TRUE(wait_until([&] { return api.at_gate(); }));
                ASSERT_TRUE(wait_until([&] {
                    auto const stored = record_of(api, "ai_chat_messages", round.message);
                    return stored && json::is_set(json::member_or_null(json::member_or_null(*stored, "extra"), "relay_claim"));
                }));
                api.open_gate();
            }
            auto prompts = [&](Computer& c) {
                std::size_t n = 0;
                for (auto const& p : c.agent_requests("session/prompt")) n += p.dump().find(round.text) != std::string::npos;
                return n;
            };
            // One computer prompts its agent; the other's copy of the message shows that one's claim (one
            // that heard of the message only once the chat was pinned to the taker holds none), and no
            // claim runs on either any more.
            auto claimed_by = [&](Computer& c, Computer& by) {
                auto const copy = c.message_copy("r_" + round.message);
                return copy.is_null() ||
                       json::text_or_empty(json::member_or_null(copy, "relay_claim"), "device") == by.device_id;
            };
            ASSERT_TRUE(wait_until([&] {
                if (prompts(first) + prompts(second) != 1) return false;
                auto& taker = prompts(first) == 1 ? first : second;
                auto& other = &taker == &first ? second : first;
                return claimed_by(other, taker) && first.settled() && second.settled();
            })) << prompts(first) << " " << prompts(second) << "\n" << first.threads_now() << second.threads_now()
                << first.relay_states() << second.relay_states() << json::Value(test::HostLogs::get().take()).dump();
            round.taker = prompts(first) == 1 ? &first : &second;
            rounds.push_back(std::move(round));
        }

        // Every answer reaches the workspace, from the computer that took the message, which the stored
        // message names; the other prompted nothing for it, then or since.
        ASSERT_TRUE(wait_until([&] {
            return std::ranges::all_of(rounds, [&](Round const& r) {
                for (auto const& a : assistant_records(api))
                    if (json::text_or_empty(a, "session") == r.chat && json::text_or_empty(a, "content") == "chunk 1" &&
                        !json::is_set(json::member_or_null(json::member_or_null(a, "extra"), "streaming")))
                        return true;
                return false;
            });
        })) << json::Value(assistant_records(api)).dump();
        std::map<std::string, std::string> session_of;  // message record id -> chat
        for (auto const& r : api.records("ai_chat_messages"))
            session_of[std::string(json::text_or_empty(r, "id"))] = json::text_or_empty(r, "session");
        std::map<std::string, Round const*> round_of;  // chat -> round
        for (auto const& r : rounds) round_of[r.chat] = &r;
        for (auto const& r : rounds) {
            SCOPED_TRACE(r.text);
            auto& other = r.taker == &first ? second : first;
            std::size_t answers = 0;
            for (auto const& a : assistant_records(api)) {
                if (json::text_or_empty(a, "session") != r.chat) continue;
                ++answers;
                EXPECT_EQ(json::text_or_empty(a, "device"), r.taker->device_id);
            }
            EXPECT_EQ(answers, 1u);
            auto const stored = record_of(api, "ai_chat_messages", r.message);
            ASSERT_TRUE(stored);
            EXPECT_EQ(json::text_or_empty(json::member_or_null(json::member_or_null(*stored, "extra"), "relay_claim"), "device"),
                      r.taker->device_id)
                << stored->dump();
            std::size_t prompted = 0;
            for (auto const& p : r.taker->agent_requests("session/prompt")) prompted += p.dump().find(r.text) != std::string::npos;
            EXPECT_EQ(prompted, 1u);
            for (auto const& p : other.agent_requests("session/prompt"))
                EXPECT_EQ(p.dump().find(r.text), std::string::npos) << other.device_id;
        }

        // In the chats it did not take, a computer wrote nothing but, at most, its claim on the person's
        // message; in the first round (and maybe others) both claims crossed, so that one of them lost.
        std::size_t lost_claims = 0;
        for (auto* c : {&first, &second}) {
            for (auto const& request : c->requests_sent()) {
                for (auto const& w : message_writes(request)) {
                    auto const chat = w.record_id.empty() ? std::string(json::text_or_empty(w.body, "session"))
                                                          : session_of[w.record_id];
                    auto const it = round_of.find(chat);
                    ASSERT_NE(it, round_of.end()) << w.method << " " << w.record_id << " " << w.body.dump();
                    if (it->second->taker == c) continue;
                    bool const its_claim =
                        w.method == "PATCH" && w.record_id == it->second->message &&
                        json::text_or_empty(json::member_or_null(json::member_or_null(w.body, "extra"), "relay_claim"), "device") ==
                            c->device_id;
                    EXPECT_TRUE(its_claim) << c->device_id << " " << w.method << " " << w.record_id << " " << w.body.dump();
                    lost_claims += its_claim;
                }
            }
        }
        EXPECT_LE(lost_claims, rounds.size());
        EXPECT_GE(lost_claims, 1u);

        pids = first.adapter_pids();
        auto more = second.adapter_pids();
        pids.insert(pids.end(), more.begin(), more.end());
        first.stop();
        second.stop();
    }
    for (auto const pid : pids) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

// The person "user-1" with the agent "Builder" and one chat with it, "chat1", that names no computer.
void hold_one_chat(fakes::RecordsApi& api) {
    api.set_user_agents("user-1", J(R"([{"id":"agent-1","name":"Builder","agent_local_access":true}])"));
    api.put("preferences", J(R"({"id":"prefs1","user":"user-1","desktop_presence":{}})"));
    api.put("ai_chat_sessions", J(R"({"id":"chat1","user":"user-1","title":"","backend":{"kind":"acp","agent":"agent-1"}})"));
}

// Whether the one computer's realtime stream follows something.
bool one_subscribed(fakes::RecordsApi const& api) {
    auto const ids = api.client_ids();
    return ids.size() == 1 && !api.subscriptions(ids[0]).empty();
}

// The adapter processes the two computers started.
std::vector<pid_t> adapter_pids_of(Computer const& first, Computer const& second) {
    auto pids = first.adapter_pids();
    auto more = second.adapter_pids();
    pids.insert(pids.end(), more.begin(), more.end());
    return pids;
}

// Ends those of them a computer dropped dead left running.
void kill_left(std::vector<pid_t> const& pids) {
    for (auto const pid : pids) {
        if (!test::process_gone(pid)) ::kill(pid, SIGKILL);
    }
}

// The person's message `id` in "chat1": the first computer's claim write of it is held at the
// workspace, and the computer goes as a kill leaves it (nothing more runs there; its host is kept in
// `gone`) before the write lands; then the write lands, and the claim names the first computer. The
// instant of the claim; none when it did not come so.
std::optional<std::chrono::steady_clock::time_point> claimed_then_gone(fakes::RecordsApi& api, Computer& first,
                                                                       std::optional<HostHandle>& gone,
                                                                       std::string const& id, std::string const& text,
                                                                       int seq) {
    api.gate("PATCH", "/api/collections/ai_chat_messages/records/" + id);
    if (!api.write("ai_chat_messages", std::nullopt,
                   Value{{"id", id}, {"session", "chat1"}, {"role", "user"}, {"content", text}, {"seq", seq},
                         {"extra", Value::object()}}))
        return std::nullopt;
    if (!wait_until([&] { return api.at_gate(); })) return std::nullopt;
    first.io.stop();
    gone.emplace(std::move(*first.handle));
    first.handle.reset();
    auto const claimed = std::chrono::steady_clock::now();
    api.open_gate();
    bool const landed = wait_until([&] {
        auto const stored = record_of(api, "ai_chat_messages", id).value_or(Value());
        return json::text_or_empty(json::member_or_null(stored["extra"], "relay_claim"), "device") == "d1";
    });
    if (!landed) return std::nullopt;
    return claimed;
}

TEST(HostEndToEnd, AComputerGoneRightAfterItsClaimLeavesTheMessageToTheOtherOnceItsPresenceLapses) {
    fakes::RecordsApi api;
    workspace_with_chat(api, false);
    constexpr auto kLapse = 3000ms;

    std::vector<pid_t> pids;
    {
        Computer first(api, "d1");
        Computer second(api, "d2");
        std::optional<HostHandle> gone;  // the first computer's host, dropped while its stopped runtime is there
        for (auto* c : {&first, &second}) {
            c->limits.flow.place_wait = 8000ms;  // "d1" claims first; "d2" waits its place
            c->limits.flow.claim_lapse = kLapse;
            c->limits.catch_up = 500ms;
            c->limits.presence.period = 300ms;  // each computer's presence is written afresh ...
            c->limits.publisher.skip = 300ms;   // ... well within the lapse period
        }
        test::HostLogs::get().take();
        first.start();
        second.start();
        ASSERT_TRUE(wait_until([&] { return both_subscribed(api) && both_present(api); }));

        // The person's message; the first computer goes right after its claim write.
        std::string const id = "msgdeadclaim001";
        auto const was_claimed = claimed_then_gone(api, first, gone, id, "answer me once", 1);
        ASSERT_TRUE(was_claimed);
        auto const claimed = *was_claimed;
        auto const stored = [&] { return record_of(api, "ai_chat_messages", id).value_or(Value()); };

        // The second computer answers it, once the first one's claim and presence are older than the
        // lapse period.
        auto answered = [&] {
            auto const answers = assistant_records(api);
            return std::ranges::count_if(answers, [](Value const& a) {
                return json::text_or_empty(a, "device") == "d2" &&
                       !json::is_set(json::member_or_null(json::member_or_null(a, "extra"), "streaming"));
            });
        };
        ASSERT_TRUE(wait_until([&] { return answered() == 1; }, 90'000ms))
            << json::Value(api.records("ai_chat_messages")).dump() << "\n" << second.threads_now()
            << json::Value(test::HostLogs::get().take()).dump();
        auto const took = std::chrono::steady_clock::now() - claimed;
        std::cout << fmt::format("a claim whose computer went: answered by the other {} ms after the claim, lapse {} ms\n",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), kLapse.count());
        EXPECT_GE(took, kLapse);
        EXPECT_EQ(second.agent_requests("session/prompt").size(), 1u);
        EXPECT_EQ(json::text_or_empty(json::member_or_null(stored()["extra"], "relay_claim"), "device"), "d2");
        // The record's writer stayed the person's: no computer's claim wrote its `device`.
        EXPECT_EQ(json::text_or_empty(stored(), "device"), "");
        ASSERT_TRUE(wait_until([&] { return second.settled(); }));
        EXPECT_EQ(answered(), 1);

        pids = adapter_pids_of(first, second);
        second.stop();
    }
    kill_left(pids);
}

// The thread record of the chat as a computer's held chat keeps it (null when it holds none).
Task<Value> held_record(HeldChatHandle chat) {
    auto locked = co_await lock_thread(chat->thread);
    co_return locked->session_record ? *locked->session_record : Value();
}

TEST(HostEndToEnd, AThreadPinnedToAComputerGoneRightAfterItsClaimIsAnsweredByTheOtherOnceThePinAndTheClaimLapse) {
    struct Case {
        char const* name;
        bool other_holds;  // the other computer holds the chat (it raced for the thread's first message)
    };
    Case const cases[] = {
        // The first computer answered the thread's first message, which pinned the thread to it.
        {"the other holds the chat", true},
        // The thread was pinned to the first computer a moment ago; the other never opened it.
        {"the other never opened the chat", false},
    };
    constexpr auto kLapse = 3000ms;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::RecordsApi api;
        int const port = workspace_with_chat(api, !c.other_holds);

        std::vector<pid_t> pids;
        {
            Computer first(api, "d1");
            Computer second(api, "d2");
            std::optional<HostHandle> gone;  // the first computer's host, dropped while its stopped runtime is there
            for (auto* computer : {&first, &second}) {
                auto& limits = computer->limits;
                limits.flow.place_wait = 8000ms;  // "d1" claims first; "d2" waits its place
                limits.flow.claim_lapse = kLapse;
                limits.flow.pin_lapse = kLapse;
                limits.heartbeat.period = 300ms;  // the pinned computer stamps its threads ...
                limits.heartbeat.quiet = 200ms;   // ... well within the lapse period, as its presence
                limits.catch_up = 500ms;
                limits.presence.period = 300ms;
                limits.publisher.skip = 300ms;
            }
            test::HostLogs::get().take();
            first.start();
            second.start();
            ASSERT_TRUE(wait_until([&] { return both_subscribed(api) && both_present(api); }));

            auto answers_by = [&](std::string const& device) {
                return std::ranges::count_if(assistant_records(api), [&](Value const& a) {
                    return json::text_or_empty(a, "device") == device &&
                           !json::is_set(json::member_or_null(json::member_or_null(a, "extra"), "streaming"));
                });
            };
            auto const token = api.mint_token("user-1", std::chrono::seconds(3600));
            httplib::Client page("127.0.0.1", port);
            auto post = [&](std::string const& text, int seq) {
                Value message{{"session", "chat1"}, {"role", "user"}, {"content", text}, {"seq", seq},
                              {"extra", Value::object()}};
                auto written = page.Post("/api/collections/ai_chat_messages/records", {{"Authorization", token}},
                                         message.dump(), "application/json");
                EXPECT_TRUE(written && written->status == 200);
                return written ? std::string(json::text_or_empty(Value::parse(written->body), "id")) : std::string();
            };
            if (c.other_holds) {
                // The first message: the first computer answers it, and the other, which waited its place,
                // holds the chat and keeps the thread's record as the realtime feed brings it: pinned to
                // the first computer.
                post("the first question", 1);
                ASSERT_TRUE(wait_until([&] { return answers_by("d1") == 1 && first.settled() && second.settled(); }))
                    << json::Value(api.records("ai_chat_messages")).dump();
                ASSERT_TRUE(wait_until([&] {
                    auto const held = second.held_chats();
                    return held.size() == 1 &&
                           json::text_or_empty(second.run(held_record(held[0]))["backend"], "device") == "d1";
                })) << second.threads_now();
            }

            // The person's next message; the first computer goes right after its claim write.
            std::string const id = "msgpinnedgone01";
            auto const was_claimed = claimed_then_gone(api, first, gone, id, "answer me, someone", 2);
            ASSERT_TRUE(was_claimed);
            auto const claimed = *was_claimed;
            auto claimer = [&] {
                auto const stored = record_of(api, "ai_chat_messages", id).value_or(Value());
                return std::string(json::text_or_empty(json::member_or_null(stored["extra"], "relay_claim"), "device"));
            };

            // The other computer answers it, once the thread's stamp, the claim and the first computer's
            // presence have stood still for the lapse period; the workspace never moved the thread's
            // `last_active` meanwhile.
            auto const active = json::text_or_empty(*record_of(api, "ai_chat_sessions", "chat1"), "last_active");
            ASSERT_TRUE(wait_until([&] { return answers_by("d2") == 1; }, 90'000ms))
                << json::Value(api.records("ai_chat_messages")).dump() << "\n" << second.threads_now()
                << json::Value(test::HostLogs::get().take()).dump();
            auto const took = std::chrono::steady_clock::now() - claimed;
            std::cout << fmt::format("a thread pinned to a computer gone right after its claim ({}): answered by the "
                                     "other {} ms after the claim, lapse {} ms\n",
                                     c.name, std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                                     kLapse.count());
            EXPECT_GE(took, kLapse);
            EXPECT_EQ(claimer(), "d2");
            EXPECT_EQ(json::text_or_empty(*record_of(api, "ai_chat_sessions", "chat1"), "last_active"), active);
            ASSERT_TRUE(wait_until([&] { return second.settled(); }));
            EXPECT_EQ(answers_by("d2"), 1);
            EXPECT_EQ(second.agent_requests("session/prompt").size(), 1u);

            pids = adapter_pids_of(first, second);
            second.stop();
        }
        kill_left(pids);
    }
}

TEST(HostEndToEnd, ALinkedToolWhoseProgramWasRemovedAnswersWithTheSetupFailureNotice) {
    fakes::RecordsApi api;
    api.start();
    hold_one_chat(api);
    Computer only(api, "d1");
    only.limits.flow.claim_settle = 300ms;
    test::HostLogs::get().take();
    only.start();
    ASSERT_TRUE(wait_until([&] { return one_subscribed(api); }));
    // The tool stays linked; its program is gone.
    ASSERT_TRUE(std::filesystem::remove(only.context->settings.programs.claude_acp));

    Value message{{"session", "chat1"}, {"role", "user"}, {"content", "hello"}, {"seq", 1}, {"extra", Value::object()}};
    auto const message_id = std::string(json::text_or_empty(api.write("ai_chat_messages", std::nullopt, message).value(), "id"));
    auto const notice = translate("en", "card_chat.setup_failed");
    auto notices = [&] {
        std::vector<Value> out;
        for (auto const& r : api.records("ai_chat_messages"))
            if (json::text_or_empty(r, "role") == "notice") out.push_back(r);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return !notices().empty() && only.settled(); }))
        << json::Value(api.records("ai_chat_messages")).dump() << "\n"
        << only.threads_now() << json::Value(test::HostLogs::get().take()).dump();
    // The notice follows the person's message in the chat, which this computer claimed and answered so.
    auto const found = notices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(json::text_or_empty(found[0], "session"), "chat1");
    EXPECT_EQ(json::text_or_empty(found[0], "content"), notice);
    EXPECT_EQ(json::text_or_empty(found[0], "device"), "d1");
    auto const stored = record_of(api, "ai_chat_messages", message_id);
    ASSERT_TRUE(stored);
    EXPECT_GT(json::member_or_null(found[0], "seq").get<std::int64_t>(), json::member_or_null(*stored, "seq").get<std::int64_t>());
    EXPECT_EQ(json::text_or_empty(json::member_or_null(json::member_or_null(*stored, "extra"), "relay_claim"), "device"), "d1");
    EXPECT_TRUE(assistant_records(api).empty());
    auto const logs = test::HostLogs::get().take();
    EXPECT_TRUE(std::ranges::any_of(logs, [](std::string const& l) {
        return l.find("agent host: a relayed session would not open: ") != std::string::npos;
    })) << json::Value(logs).dump();
    only.stop();
}

// An adapter started by a wrapper that leaves a process of its own running, which holds the adapter's
// output, dies in the middle of a turn: the turn ends with the error answer soon after (not when the
// leftover process ends), the leftover goes with the adapter, and the next message is answered.
TEST(HostEndToEnd, AnAdapterThatDiesWhileItsLeftoverHoldsItsOutputEndsTheTurnAndTheNextMessageIsAnswered) {
    fakes::RecordsApi api;
    api.start();
    hold_one_chat(api);
    test::TempDir scratch;
    auto const leftovers = scratch.path() / "leftover.pids";
    // The leftover would hold the output for five minutes.
    test::ComputerAdapter adapter;
    adapter.prelude = "sleep 300 &\necho $! >> '" + leftovers.string() + "'\n";
    Computer only(api, "d1", adapter);
    only.limits.flow.claim_settle = 3000ms;  // met by every claim write, even on a loaded machine
    test::HostLogs::get().take();
    only.start();
    ASSERT_TRUE(wait_until([&] { return one_subscribed(api); }));
    // A person's message after everything the chat holds, as the page writes it.
    auto write_message = [&](std::string text) {
        std::int64_t seq = 0;
        for (auto const& r : api.records("ai_chat_messages"))
            if (auto const* n = json::member(r, "seq"); n && n->is_number_integer()) seq = std::max(seq, n->get<std::int64_t>());
        Value message{{"session", "chat1"}, {"role", "user"}, {"content", std::move(text)}, {"seq", seq + 1},
                      {"extra", Value::object()}};
        ASSERT_TRUE(api.write("ai_chat_messages", std::nullopt, message));
    };
    auto streaming = [](Value const& record) {
        return json::is_set(json::member_or_null(json::member_or_null(record, "extra"), "streaming"));
    };
    auto contents = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (auto const& r : assistant_records(api)) out.emplace_back(json::text_or_empty(r, "content"), streaming(r));
        return out;
    };

    write_message("gated " + (scratch.path() / "gate").string());
    ASSERT_TRUE(wait_until([&] { return contents() == std::vector<std::pair<std::string, bool>>{{"part one. ", true}}; }))
        << Value(api.records("ai_chat_messages")).dump() << "\n" << Value(test::HostLogs::get().take()).dump();
    auto const adapters = only.adapter_pids();
    ASSERT_EQ(adapters.size(), 1u);
    std::vector<pid_t> leftover;
    {
        std::ifstream in(leftovers);
        for (pid_t pid = 0; in >> pid;) leftover.push_back(pid);
    }
    ASSERT_EQ(leftover.size(), 1u);
    ASSERT_FALSE(test::process_gone(leftover[0]));

    ASSERT_EQ(::kill(adapters[0], SIGKILL), 0);
    auto const killed = std::chrono::steady_clock::now();
    auto const error_answer = translate("en", "wardhold2.pulse.error");
    ASSERT_TRUE(wait_until([&] {
        return contents() == std::vector<std::pair<std::string, bool>>{{"part one. ", false}, {error_answer, false}};
    }, 120'000ms)) << Value(api.records("ai_chat_messages")).dump() << "\n" << Value(test::HostLogs::get().take()).dump();
    auto const took = std::chrono::steady_clock::now() - killed;
    std::cout << "the turn ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the adapter was killed\n";
    EXPECT_LT(took, 60s);  // well before the leftover would have let the output go
    EXPECT_TRUE(test::process_ended(leftover[0], 30'000ms)) << "the leftover outlived its adapter";

    // The next message is answered, by a new adapter (its prompt carries the replayed turns first).
    write_message("stream 2");
    auto prompted = [&] {
        auto const prompts = only.agent_requests("session/prompt");
        if (prompts.size() != 2) return false;
        auto const& text = json::member_or_null(json::member_or_null(prompts[1], "params"), "prompt")[0];
        return json::text_or_empty(text, "text").ends_with("stream 2");
    };
    ASSERT_TRUE(wait_until([&] {
        auto const now = contents();
        return prompted() && now.size() == 3 && !now[2].second;
    })) << Value(api.records("ai_chat_messages")).dump() << "\n" << Value(test::HostLogs::get().take()).dump() << "\n"
        << Value(only.agent_requests("session/prompt")).dump();
    EXPECT_EQ(only.adapter_pids().size(), 2u);
    only.stop();
}

}  // namespace PALVENOR_TEST_UNIT
