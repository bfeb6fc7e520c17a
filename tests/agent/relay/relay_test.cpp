// ctest-label: relay agent
#include "helper/agent-host/src/relay/relay.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "helper/agent-host/src/relay/records.h"
#include "helper/agent-host/src/relay/threads.h"
#include "test_support/host_jobs.h"
#include "test_support/run_async.h"

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

Value J(char const* text) { return Value::parse(text); }

struct Fixture {
    // Declared first and so destroyed last: the turns hold its executor, and tasks left in its
    // queue may hold a chat.
    asio::io_context io;
    // Shared with the relay, so a test can change switches, models or agents after construction
    // and the relay sees the change on its next call.
    std::shared_ptr<test::PbHostJobs> jobs = std::make_shared<test::PbHostJobs>();
    RelayHandle relay;

    explicit Fixture(std::string locale = "en") {
        relay = relay_new("dev1", "box", "u1", std::move(locale), jobs, status_hub_new(nullptr));
    }
    // A chat whose session holds the given fields (set one by one: the session's fields grow).
    HeldChatHandle chat(ChatKey key, std::function<void(SessionState&)> const& fill = {}) {
        auto session = std::make_shared<AgentSession>();
        // An empty std::function would throw if called, hence the check. The fields are filled
        // before the turn and the held chat are built on the session.
        if (fill) fill(session->state);
        auto thread = std::make_shared<ChatThread>();
        auto turn = new_turn(NewTurn{.chat = thread, .session = session, .workspace = nullptr, .executor = io.get_executor()});
        return held_chat_new(HeldChatParts{std::move(key), relay, thread, session, turn});
    }
};


TEST(Relay, StartsEmptyAndReadsItsAgentsCache) {
    Fixture f;
    EXPECT_EQ(f.relay->device, "dev1");
    EXPECT_EQ(f.relay->machine, "box");
    // nullopt means that no list was ever stored, which differs from a stored empty list; the
    // refresh test below relies on the difference.
    EXPECT_EQ(cached_agents(*f.relay), std::nullopt);
    EXPECT_EQ(local_agent_ids(*f.relay), std::nullopt);
    EXPECT_EQ(agent_display_name(*f.relay, "a1"), "");

    f.jobs->switches = J(R"({"claude":true,"codex":false,"antigravity":true,"cursor":true,"grok":true})");
    f.relay->store_agents(Clock::now(), {
        J(R"({"id":"a1","name":"Ada","agent_local_access":false,"has_token":true})"),
        J(R"({"id":"a2","name":"","username":"bob","has_token":true,"agent_acp_brands":["codex","grok"]})"),
        J(R"({"id":"a3","username":5,"agent_local_access":true,"agent_acp_brands":["codex"]})"),
        J(R"({"id":"a4","has_token":false})"),
        J(R"({"id":7,"agent_local_access":true})"),
        J(R"({"id":"a6","agent_local_access":"yes","has_token":1})"),
    });
    // a1 is out because local access is false, in spite of its token. a2 has no access field but
    // has a token, and grok is on though codex is off. a3 has only codex, which is off. a4 has no
    // token, and the id 7 is not a text. a6 gets in although its flags are "yes" and 1 rather than
    // booleans.
    EXPECT_EQ(local_agent_ids(*f.relay), (Strings{"a2", "a6"}));
    EXPECT_EQ(agent_display_name(*f.relay, "a1"), "Ada");
    // An empty name falls back to the username. For a3 below, the username is the number 5 and not
    // a text, so the result is empty, as it is for an unknown id.
    EXPECT_EQ(agent_display_name(*f.relay, "a2"), "bob");
    EXPECT_EQ(agent_display_name(*f.relay, "a3"), "");
    EXPECT_EQ(agent_display_name(*f.relay, "zz"), "");
    EXPECT_EQ(cached_agent(*f.relay, "a4"), J(R"({"id":"a4","has_token":false})"));

    // The list is worked out anew from the current switches, without storing the agents again. A
    // brand missing from the switches counts as on, so a3 with codex comes in, while a6, which
    // names no brand, depends on claude and drops out.
    f.jobs->switches = J(R"({"claude":false})");
    EXPECT_EQ(local_agent_ids(*f.relay), (Strings{"a2", "a3"}));  // "claude" off: agents without brands stay out

    auto chat = f.chat(PlainChat{"s1"}, [](SessionState& s) { s.agent_id = "a2"; });
    EXPECT_EQ(session_agent_brands(*chat), (Strings{"codex", "grok"}));
    // A model list held by the jobs is used for its brand. Without one the brand table answers,
    // and a brand unknown to both gives an empty list.
    f.jobs->models["codex"] = {"gpt-x"};
    EXPECT_EQ(brand_models(*chat, "codex"), (Strings{"gpt-x"}));
    EXPECT_FALSE(brand_models(*chat, "claude").empty());  // the brand table's list
    EXPECT_TRUE(brand_models(*chat, "nobody").empty());
}

TEST(Relay, SetupFailureTextsInTheRelaysLanguage) {
    struct Case { char const* locale; char const* code; char const* message; char const* text; };
    // For "signed_out" the brand is the trimmed part of the message before a colon, or the whole
    // message without one: "codex: not signed in" gives codex and " claude " gives claude.
    // antigravity has no login text and gets the general one. "es-MX" is served by the Spanish
    // texts.
    Case const cases[] = {
        {"en", "signed_out", "codex: not signed in",
         "Codex is not signed in on this computer. Run codex login in your terminal, then try again."},
        {"en", "signed_out", " claude ",
         "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try again."},
        {"es-MX", "signed_out", "cursor:x",
         "Cursor CLI no tiene sesión iniciada en este ordenador. Ejecuta agent login en tu terminal y vuelve a intentarlo."},
        {"en", "signed_out", "antigravity: out", "Could not reach your agent. Check that your computer is online and try again."},
        {"es", "signed_out", "antigravity: out",
         "No se pudo contactar con tu agente. Comprueba que tu ordenador esté en línea e inténtalo de nuevo."},
        {"en", "tools_unreachable", "",
         "Your agent could not reach this workspace's tools just now, so it did not start. Try again in a moment."},
        {"es", "tools_unreachable", "",
         "Tu agente no pudo acceder a las herramientas de este espacio de trabajo, así que no se inició. Inténtalo de nuevo en un momento."},
        {"en", "spawn_failed", "codex: boom", "Could not reach your agent. Check that your computer is online and try again."},
    };
    for (auto const& c : cases) {
        // The language is fixed when the relay is made, so each case needs its own fixture.
        Fixture f(c.locale);
        auto chat = f.chat(PlainChat{"s1"});
        EXPECT_EQ(setup_failure(*chat, SetupFailure{c.code, c.message}), c.text) << c.locale << " " << c.message;
    }
}

TEST(Relay, ReadsAPersonsAnswersIntoPendingAnswers) {
    // `keep` is the expected return value and `answers` what is appended to the list. They are
    // independent: a request can be kept without yielding an answer.
    struct Case { char const* request; char const* message; bool keep; std::vector<PendingAnswer> answers; };
    // To be kept, a message must be an ask or approval with a set `acp` (true or 1) and a request
    // id in its state. It yields an answer if it is not decided yet and the request carries one.
    // An empty `remote_answer` object still counts as an answer, with no value, whereas an empty
    // `remote_choice` does not. "reject_once" is shortened to "reject".
    Case const cases[] = {
        {R"({"remote_answer":{"answers":{"q":"yes"}}})", R"({"cid":"c1","kind":"ask","acp":true,"state":{"request_id":"r"}})",
         true, {AskAnswer{"c1", J(R"({"q":"yes"})")}}},
        {R"({"remote_answer":{"answers":null}})", R"({"kind":"ask","acp":true,"state":{"request_id":"r"}})",
         true, {AskAnswer{"", std::nullopt}}},
        {R"({"remote_answer":{}})", R"({"cid":"c1","kind":"ask","acp":true,"state":{"request_id":"r"}})",
         true, {AskAnswer{"c1", std::nullopt}}},  // an empty object is set
        {R"({})", R"({"cid":"c1","kind":"ask","acp":true,"state":{"request_id":"r"}})", true, {}},
        {R"({"remote_answer":{"answers":{}}})", R"({"cid":"c1","kind":"ask","acp":true,"decided":true,"state":{"request_id":"r"}})", true, {}},
        {R"({"remote_answer":{"answers":{}}})", R"({"cid":"c1","kind":"ask","acp":true,"state":{}})", false, {}},
        {R"({"remote_choice":"reject_once"})", R"({"cid":"p1","kind":"approval","acp":1,"state":{"request_id":"r"}})",
         true, {ApprovalAnswer{"p1", "reject"}}},
        {R"({"remote_choice":"allow_always"})", R"({"cid":"p1","kind":"approval","acp":1,"state":{"request_id":"r"}})",
         true, {ApprovalAnswer{"p1", "allow_always"}}},
        {R"({"remote_choice":"allow_once"})", R"({"cid":"p1","kind":"approval","acp":1,"decided":"x","state":{"request_id":"r"}})", true, {}},
        {R"({"remote_choice":""})", R"({"cid":"p1","kind":"approval","acp":1,"state":{"request_id":"r"}})", true, {}},
        {R"({"remote_choice":"allow_once"})", R"({"cid":"p1","kind":"approval","state":{"request_id":"r"}})", false, {}},
        {R"({"remote_choice":"allow_once"})", R"({"cid":"m","role":"user","state":{"request_id":"r"},"acp":true})", false, {}},
    };
    for (auto const& c : cases) {
        std::vector<PendingAnswer> got;
        EXPECT_EQ(read_change_request(J(c.request), J(c.message), got), c.keep) << c.request << " " << c.message;
        EXPECT_EQ(got, c.answers) << c.request << " " << c.message;
    }
    EXPECT_EQ(answer_word("allow_once"), "allow_once");
    // The match is case-sensitive, and a word that is not recognised becomes a rejection, never a
    // permission.
    EXPECT_EQ(answer_word("Allow_once"), "reject");
}

TEST(Relay, HoldsChatsForItsTasksAndKnowsWhenTheAgentIsBusy) {
    Fixture f;
    auto chat = f.chat(CardChat{"card1", "board1"});
    EXPECT_EQ(chat->card_binding(), (CardChat{"card1", "board1"}));
    EXPECT_EQ(f.chat(PlainChat{"s"})->card_binding(), std::nullopt);
    // Holding a chat gives back the same shared object, not a copy.
    EXPECT_EQ(hold_chat(*chat), chat);
    EXPECT_FALSE(agent_is_busy(*chat));
    // Either flag is enough for busy: a claim running on the chat, or the session itself at work.
    // They are tested one at a time.
    chat->claim_running = true;
    EXPECT_TRUE(agent_is_busy(*chat));
    chat->claim_running = false;
    chat->session->state.busy = true;
    EXPECT_TRUE(agent_is_busy(*chat));

    // A spawned task keeps the chat alive after the host let go; the hook of a gone chat does nothing.
    std::weak_ptr<HeldChat> weak = chat;
    // The hook is built from a weak pointer, so keeping it does not keep the chat alive.
    auto hook = publication_hook(weak);
    // The task is only queued here and does its work in `io.run()` below. Until then it owns the
    // chat, which is why the weak pointer is still valid after the reset.
    spawn_with_chat(*chat, J(R"({"cid":"m1","role":"user"})"), std::nullopt);
    chat.reset();
    EXPECT_FALSE(weak.expired());
    f.io.run();
    // Once the task has finished, nothing may hold the chat any more; a reference cycle between
    // chat, turn and session would show up here.
    EXPECT_TRUE(weak.expired());
    hook();
    EXPECT_EQ(f.io.poll(), 0u);

    // This chat is a plain local that no shared pointer owns, so there is no handle to share and
    // holding it must throw.
    HeldChat loose;
    EXPECT_THROW(hold_chat(loose), std::logic_error);
}

TEST(RelayRecords, SessionBackendsAndTheirMerge) {
    Fixture f;
    // The agent's brand is codex while the session below says claude. The backend must report
    // codex, so the cached agent record wins over the session.
    f.relay->store_agents(Clock::now(), {J(R"({"id":"a1","name":"Ada","agent_acp_brand":"codex"})")});
    auto card = f.chat(CardChat{"c9", "b1"}, [](SessionState& s) {
        s.agent_id = "a1";
        s.brand = "claude";
        s.model = "gpt-5";
        s.permission_level = "autonomous";
        s.effort = "high";
    });
    // Comparing the written text also fixes the order of the keys. `card` appears only for a card
    // chat.
    EXPECT_EQ(json::write_compact(session_backend(*card)),
              R"({"kind":"acp","card":"c9","brand":"codex","agent":"a1","agent_name":"Ada","device":"dev1","model":"gpt-5","effort":"high","level":"autonomous"})");
    // The agent zz is not in the cache, so the session's brand is used and the name is empty. An
    // empty permission level drops the `level` key, while empty model and effort stay as empty
    // texts.
    auto plain = f.chat(PlainChat{"s1"}, [](SessionState& s) {
        s.agent_id = "zz";
        s.brand = "grok";
        s.permission_level = "";
    });
    EXPECT_EQ(json::write_compact(session_backend(*plain)),
              R"({"kind":"acp","brand":"grok","agent":"zz","agent_name":"","device":"dev1","model":"","effort":""})");

    auto const ours = J(R"({"kind":"acp","brand":"claude","agent":"a1","agent_name":"Ada","device":"d","model":"m","effort":"e","level":"ask"})");
    struct Case { char const* name; char const* stored; Value session; char const* merged; };
    // For the same agent our fields win, and the stored `computer` and `picked` are added at the
    // end. For another agent the stored non-empty texts win: brand codex, model m2 and level
    // autonomous are taken, but the empty name and the number 5 as effort give way to "Ada" and
    // "e". Our own `computer` stays if it is a text, even an empty one; the number 3 is replaced
    // by "pc". A `picked` that is not an object is dropped.
    Case const cases[] = {
        {"server kept whole", R"({"kind":"server","agent":"x"})", ours, R"({"kind":"server","agent":"x"})"},
        {"stored not an object", "null", ours, nullptr},
        {"same agent: ours win",
         R"({"kind":"acp","agent":"a1","brand":"codex","model":"m2","effort":"e2","level":"autonomous","computer":"pc","picked":{"p":1}})",
         ours, R"({"kind":"acp","brand":"claude","agent":"a1","agent_name":"Ada","device":"d","model":"m","effort":"e","level":"ask","computer":"pc","picked":{"p":1}})"},
        {"another agent: stored strings win",
         R"({"agent":"a2","agent_name":"","brand":"codex","model":"m2","effort":5,"level":"autonomous"})",
         ours, R"({"kind":"acp","brand":"codex","agent":"a2","agent_name":"Ada","device":"d","model":"m2","effort":"e","level":"autonomous"})"},
        {"our computer kept", R"({"computer":"pc","picked":"no"})", J(R"({"kind":"acp","computer":""})"), R"({"kind":"acp","computer":""})"},
        {"stored computer taken", R"({"computer":"pc"})", J(R"({"kind":"acp","computer":3})"), R"({"kind":"acp","computer":"pc"})"},
    };
    for (auto const& c : cases) {
        auto const merged = merge_backend(J(c.stored), c.session);
        // A null `merged` stands for the session's backend coming back unchanged.
        EXPECT_EQ(json::write_compact(merged), c.merged ? c.merged : json::write_compact(c.session)) << c.name;
    }
}

TEST(RelayRecords, ModesNoticesAndLocators) {
    Fixture f;
    f.jobs->models["codex"] = {"gpt-5", "o3"};
    // Only the bound brand is set, and it is enough to decide the brand and the model list
    // reported with the modes.
    auto chat = f.chat(PlainChat{"s1"}, [](SessionState& s) { s.bound_brand = "codex"; });
    chat->session->state.modes = {J(R"({"id":"read-only","name":"Read"})"), J(R"({"id":"auto"})")};
    chat->session->state.current_mode = "auto";
    EXPECT_EQ(json::write_compact(session_modes_json(*chat)),
              R"({"modes":[{"id":"read-only","name":"Read"},{"id":"auto"}],"mode_current":"auto","brand":"codex","models":["gpt-5","o3"]})");
    auto bare = f.chat(PlainChat{"s2"});
    // Without any brand the result says claude. Its models are empty because the jobs hold no list
    // for it, even though `brand_models` falls back to the brand table.
    EXPECT_EQ(json::write_compact(session_modes_json(*bare)), R"({"modes":[],"mode_current":"","brand":"claude","models":[]})");

    EXPECT_EQ(json::write_compact(fresh_context_notice()),
              R"({"role":"notice","notice_kind":"fresh_context","content":"Started fresh. The agent keeps a summary of this conversation."})");
    auto msgs = [](char const* text) {
        std::vector<Value> out;
        for (auto const& m : J(text)) out.push_back(m);
        return out;
    };
    // The later of the last assistant message and the last fresh-context notice decides: notice
    // last gives true, assistant last gives false. User messages and other notices are passed
    // over, and with neither present the result is nullopt.
    EXPECT_EQ(fresh_context_marked(msgs(R"([{"role":"assistant"},{"role":"notice","notice_kind":"fresh_context"},{"role":"user"}])")), true);
    EXPECT_EQ(fresh_context_marked(msgs(R"([{"role":"notice","notice_kind":"fresh_context"},{"role":"assistant"}])")), false);
    EXPECT_EQ(fresh_context_marked(msgs(R"([{"role":"notice","notice_kind":"other"},{"role":"user"}])")), std::nullopt);

    // The double quote in the id checks the quoting: the filter puts values in single quotes and
    // leaves the double quote as it is.
    ThreadLocator const by_id{PlainChat{"s\"1"}};
    ThreadLocator const by_card{CardChat{"c1", "b1"}};
    EXPECT_EQ(by_id.filter("u1"), R"(user = 'u1' && id = 's"1')");
    EXPECT_EQ(by_card.filter("u1"), R"(user = 'u1' && backend.card = 'c1')");
    // The body for a plain chat does not carry the id; a card chat adds its card, by which the
    // thread can be found again.
    EXPECT_EQ(json::write_compact(by_id.create_body()), R"({"backend":{"kind":"acp"}})");
    EXPECT_EQ(json::write_compact(by_card.create_body()), R"({"backend":{"kind":"acp","card":"c1"}})");
    // The first three records have no backend, a null one and one without a card, and the search
    // must pass over each. The last two share card c1, so finding it shows that the first match
    // wins.
    auto const page = msgs(R"([{"id":"r0"},{"id":"r1","backend":null},{"id":"r2","backend":{"kind":"acp"}},
        {"id":"s\"1","backend":{"card":"c1"}},{"id":"r4","backend":{"card":"c1"}}])");
    EXPECT_EQ(by_card.find(page), page[3]);
    EXPECT_EQ(by_id.find(page), page[3]);
    ThreadLocator const other_card{CardChat{"c2", ""}};
    EXPECT_EQ(other_card.find(page), std::nullopt);
    // A card id is found only as a text.
    ThreadLocator const numbered{CardChat{"7", ""}};
    EXPECT_EQ(numbered.find(msgs(R"([{"id":"r5","backend":{"card":7}}])")), std::nullopt);
    ThreadLocator const missing{PlainChat{"r9"}};
    EXPECT_EQ(missing.find(page), std::nullopt);
}

TEST(Relay, RefreshesItsAgentsOnlyForAnUnknownAgentWhenTheCacheIsStale) {
    Fixture f;
    // This is what a fetch would deliver. The cache size therefore tells whether one took place: 0
    // means the stored empty list is still there, 1 means it was replaced.
    f.jobs->agents = {J(R"({"id":"a1","has_token":true})")};
    auto ours = [&](char const* backend) { return test::run_async(f.io, relay_thread_if_ours(*f.relay, J(backend))); };
    // Not loaded: an agent's thread counts as ours without a fetch.
    EXPECT_TRUE(ours(R"({"kind":"acp","agent":"a1"})"));
    EXPECT_EQ(cached_agents(*f.relay), std::nullopt);

    // A list 3 seconds old still counts as fresh and one 5 seconds old as stale, so the limit lies
    // between them.
    f.relay->store_agents(Clock::now() - 3s, {});
    EXPECT_FALSE(ours(R"({"kind":"acp","agent":"a1"})"));  // fresh: no fetch
    EXPECT_EQ(cached_agents(*f.relay)->size(), 0u);

    f.relay->store_agents(Clock::now() - 5s, {});
    EXPECT_TRUE(ours(R"({"kind":"acp","agent":""})"));  // no agent named: ours, and no reason to fetch
    EXPECT_EQ(cached_agents(*f.relay)->size(), 0u);
    EXPECT_TRUE(ours(R"({"kind":"acp","agent":"a1"})"));  // stale: fetched, then ours
    EXPECT_EQ(cached_agents(*f.relay)->size(), 1u);

    f.jobs->agents_fail = true;
    // The list is stale and lacks a1, so a fetch is attempted and fails. The answer then comes
    // from the old list, which must still hold a9.
    f.relay->store_agents(Clock::now() - 5s, {J(R"({"id":"a9","has_token":true})")});
    EXPECT_FALSE(ours(R"({"kind":"acp","agent":"a1"})"));  // a failed fetch keeps the old list
    EXPECT_EQ(cached_agents(*f.relay)->at(0)["id"], "a9");
}
}  // namespace
