// ctest-label: relay agent
// The relay of the person's computers in a simulated world: one to three agent hosts, each with its
// chats of every thread, its catch-up and heartbeat, run on one thread under a simulated clock, against
// the fake workspace answering in that thread, with drawn latencies, refusals and late writes, kills,
// stops and restarts, and clocks up to two minutes apart. A seed gives the same run on any machine:
// each schedule prints what it did as a digest of its whole trace. Its check: each person's message is
// in exactly one answered prompt (a second only where the simulation saw one computer's claim land
// after the other read its own back), no person's record is written beyond the relay's fields, and
// every planned event happened.
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/host/host_task.h"
#include "helper/agent-host/src/host/requests.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/host/tasks/catch_up.h"
#include "helper/agent-host/src/host/tasks/heartbeat.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/session/record.h"
#include "helper/agent-host/src/turn/updates.h"
#include "test_support/relay_bench.h"
#include "test_support/sim_world.h"
#include "test_support/two_hosts.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace test::relay_names;
using test::RelayHost;
using test::SimPassage;
using test::SimWorld;
using ms = std::chrono::milliseconds;

// ---- What a schedule holds ----

enum class Trigger {
    At,      // at `at`
    Claim,   // `after` past the first claim of `computer` (-1: any) landing from `at` on
    Prompt,  // as the first prompt of `computer` (-1: any) from `at` on comes, before its reply
    Gone,    // `after` past the first going of `computer` (-1: any) from `at` on
    Request, // as `computer`'s `count`-th request to the workspace from `at` on reaches it
    Asked,   // as the first approval of `computer`'s agent from `at` on waits
};
struct When {
    Trigger trigger = Trigger::At;
    int computer = -1;
    ms at{0}, after{0};
    int count = 0;
};
struct PlannedThread {
    bool old = false;   // last active an hour before the schedule: no pass lists it by that
    int pinned = -1;    // the computer it is pinned to, from its start
    bool long_history = false;  // more than a page of records made within the look-back window
};
struct PlannedMessage {
    int thread = 0;
    When when;
    bool steer = false;  // to be steered into a turn that runs
};
struct PlannedGoing {
    int computer = 0;
    bool stop = false;  // else killed
    When when;
    std::optional<ms> back_after;  // started again this long after it went
};
struct Schedule {
    std::string label;
    std::vector<std::int64_t> clocks;  // each computer's clock, ms off the true time
    std::vector<PlannedThread> threads;
    std::vector<PlannedMessage> messages;
    std::vector<PlannedGoing> goings;
    ms most_latency{50};    // a write's, there and back
    int refused_percent = 0;  // of the requests, answered as a gateway's passing failure
    int late_percent = 0;     // of the message writes, answered as lost while they land later
    ms turn_most{0};          // the longest a turn works before its reply
    int approval_percent = 0;     // of the turns, those whose agent asks for an approval on the way
    int setup_fail_percent = 0;   // of the sessions a computer opens, those that fail to set up
};

std::string seconds_text(ms t) { return fmt::format("{:.2f} s", static_cast<double>(t.count()) / 1000); }
std::string computer_name(int k) { return k < 0 ? "any computer" : "d" + std::to_string(k + 1); }
std::string when_text(When const& w) {
    auto const from = w.at > 0ms ? " from " + seconds_text(w.at) + " on" : std::string();
    switch (w.trigger) {
        case Trigger::At: return "at " + seconds_text(w.at);
        case Trigger::Claim:
            return fmt::format("{} after the first claim of {} lands{}", seconds_text(w.after), computer_name(w.computer),
                               from);
        case Trigger::Prompt: return fmt::format("as the first prompt of {} comes{}", computer_name(w.computer), from);
        case Trigger::Gone:
            return fmt::format("{} after {} went{}", seconds_text(w.after), computer_name(w.computer), from);
        case Trigger::Request: return fmt::format("at its request {}{}", w.count, from);
        case Trigger::Asked: return fmt::format("{} after its agent's first approval waits{}", seconds_text(w.after), from);
    }
    return {};
}
std::string schedule_text(Schedule const& s) {
    std::string out = fmt::format("{}: {} computer(s), clocks", s.label, s.clocks.size());
    for (auto const c : s.clocks) out += fmt::format(" {:+.0f} s", static_cast<double>(c) / 1000);
    out += fmt::format("; writes 0-{} ms, {}% refused, {}% landing late; turns up to {}, {}% asking for an approval; "
                       "{}% of set-ups failing; threads:",
                       s.most_latency.count(), s.refused_percent, s.late_percent, seconds_text(s.turn_most),
                       s.approval_percent, s.setup_fail_percent);
    for (std::size_t t = 0; t < s.threads.size(); ++t) {
        auto const& th = s.threads[t];
        out += fmt::format(" t{}{}{}{}{}", t, th.old ? " (last active an hour ago)" : "",
                           th.pinned >= 0 ? " pinned to " + computer_name(th.pinned) : std::string(),
                           th.long_history ? " (more than a page of records lately)" : "",
                           t + 1 < s.threads.size() ? "," : ";");
    }
    out += " messages:";
    for (std::size_t i = 0; i < s.messages.size(); ++i)
        out += fmt::format(" {} t{} {}{}{}", i, s.messages[i].thread, when_text(s.messages[i].when),
                           s.messages[i].steer ? " (to steer)" : "", i + 1 < s.messages.size() ? "," : "");
    for (auto const& g : s.goings) {
        out += fmt::format("; {} {} {}", computer_name(g.computer), g.stop ? "stopped" : "killed", when_text(g.when));
        if (g.back_after) out += ", started again " + seconds_text(*g.back_after) + " later";
    }
    return out;
}

// A schedule drawn from the seed and its number.
Schedule draw_schedule(std::uint32_t seed, std::uint32_t number) {
    std::seed_seq seq{seed, number};
    std::mt19937 rng(seq);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](int percent) { return pick(0, 99) < percent; };
    Schedule s;
    s.label = fmt::format("seed {} schedule {}", seed, number);
    int const computers = pick(1, 3);
    bool const in_step = chance(35);
    int const lowest = -pick(0, 120'000);
    for (int k = 0; k < computers; ++k) s.clocks.push_back(in_step ? 0 : lowest + pick(0, 120'000));
    s.most_latency = ms(chance(50) ? 50 : pick(300, 2500));
    s.refused_percent = chance(25) ? pick(1, 10) : 0;
    s.late_percent = chance(20) ? pick(1, 10) : 0;
    // Now and then a turn that outlasts the look-back window.
    s.turn_most = ms(chance(45) ? 0 : chance(90) ? pick(500, 20'000) : pick(300'000, 420'000));
    s.approval_percent = chance(25) ? pick(20, 100) : 0;
    s.setup_fail_percent = chance(15) ? pick(10, 50) : 0;
    int const threads = pick(1, 3);
    for (int t = 0; t < threads; ++t)
        s.threads.push_back({chance(40), chance(35) ? pick(0, computers - 1) : -1, chance(10)});
    for (int t = 0; t < threads; ++t)
        for (int n = pick(1, 3); n > 0; --n)
            s.messages.push_back({t, When{Trigger::At, -1, ms(pick(0, 30'000))}, chance(25)});
    for (int k = 0; k < computers; ++k) {
        if (!chance(computers == 1 ? 70 : 45)) continue;
        PlannedGoing g{k, chance(30), {}, std::nullopt};
        switch (pick(0, s.approval_percent > 0 ? 4 : 3)) {
            case 0: g.when = When{Trigger::At, k, ms(pick(0, 30'000))}; break;
            case 1:
                g.when = When{Trigger::Claim, k, ms(pick(0, 25'000)), ms(pick(0, 100 + static_cast<int>(s.most_latency.count())))};
                break;
            case 2: g.when = When{Trigger::Prompt, k, ms(pick(0, 25'000))}; break;
            case 3: g.when = When{Trigger::Request, k, ms(pick(0, 25'000)), 0ms, pick(1, 40)}; break;
            default: g.when = When{Trigger::Asked, k, ms(pick(0, 25'000)), ms(pick(0, 3000))}; break;
        }
        if (computers == 1 || chance(50)) g.back_after = ms(pick(200, 150'000));
        s.goings.push_back(g);
        // Now and then a message while the computer is down, or while its claim would still bind.
        if (chance(50))
            s.messages.push_back({pick(0, threads - 1), When{Trigger::Gone, k, 0ms, ms(pick(50, 100'000))}, chance(25)});
    }
    // One computer at least stays, or comes back.
    if (std::ranges::count_if(s.goings, [](auto const& g) { return !g.back_after; }) == computers)
        s.goings.back().back_after = ms(pick(200, 150'000));
    return s;
}

// ---- The run ----

struct Figures {
    std::size_t messages = 0, prompts = 0, unanswered = 0, doubles = 0, traced_doubles = 0, skipping_prompts = 0,
                rewrites = 0, unfired = 0;
    std::vector<std::string> faults;
    std::uint64_t digest = 0;
    std::uint64_t handlers = 0;
};

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string claimer_in(Value const& body) {
    return std::string(
        json::text_or_empty(json::member_or_null(json::member_or_null(body, "extra"), "relay_claim"), "device"));
}

// A field of a stored record, at its top or in its `extra`.
Value const& stored_field(Value const& record, char const* key) {
    auto const& top = json::member_or_null(record, key);
    return top.is_null() ? json::member_or_null(json::member_or_null(record, "extra"), key) : top;
}
bool names(Value const& record, std::string const& id) {
    auto const& named = stored_field(record, "relay_reply_to");
    return named.is_array() && std::ranges::find(named, Value(id)) != named.end();
}

// Keeps `what` until the process ends, where the leak checker counts it and what it holds as in use.
template <class T>
void keep_for_good(std::unique_ptr<T> what) {
    auto* kept = what.release();
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    __lsan_ignore_object(kept);
#endif
#endif
    (void)kept;
}

// The world's start on the wall: a fixed day, so that a run's records are the same each time.
constexpr std::int64_t kWallStart = 1'800'000'000'000;

class SimRun {
public:
    SimRun(Schedule plan, std::uint32_t seed) : m_plan(std::move(plan)), m_world(kWallStart), m_rng(seed) {
        api.require_auth(false);
        for (std::size_t t = 0; t < m_plan.threads.size(); ++t) {
            auto const& th = m_plan.threads[t];
            m_threads.push_back("t" + std::to_string(t));
            Value record{{"id", m_threads.back()},
                         {"user", "user-1"},
                         {"last_active", window_start_text(kWallStart - (th.old ? 3'600'000 : 25'000))},
                         {"backend", {{"kind", "acp"}}}};
            if (th.pinned >= 0) {
                record["backend"]["device"] = computer_name(th.pinned);
                record["relay_seen"] = iso_timestamp_ms(kWallStart + m_plan.clocks[static_cast<std::size_t>(th.pinned)]);
                m_pinned = true;
            }
            api.put("ai_chat_sessions", record);
            if (th.long_history) {
                // Earlier messages answered by a computer no longer here, all within the look-back window.
                for (int i = 0; i < 110; ++i) {
                    auto const made = window_start_text(kWallStart - 250'000 + i * 2000);
                    auto const id = fmt::format("e_t{}_{:03}", t, i);
                    api.put("ai_chat_messages", Value{{"id", id}, {"session", m_threads.back()}, {"role", "user"},
                                                      {"content", "earlier " + id}, {"seq", ++m_seq}, {"created", made},
                                                      {"extra", {{"relay_claim", {{"device", "d9"}}}}}});
                    api.put("ai_chat_messages", Value{{"session", m_threads.back()}, {"role", "assistant"}, {"device", "d9"},
                                                      {"content", "earlier answer"}, {"seq", ++m_seq}, {"created", made},
                                                      {"extra", {{"relay_reply_to", Value::array({id})}}}});
                }
            }
        }
        m_slots.resize(m_plan.clocks.size());
        m_message_fired.assign(m_plan.messages.size(), false);
        m_going_fired.assign(m_plan.goings.size(), false);
        for (std::size_t k = 0; k < m_plan.clocks.size(); ++k) start_computer(static_cast<int>(k), false);
        for (std::size_t i = 0; i < m_plan.messages.size(); ++i)
            if (m_plan.messages[i].when.trigger == Trigger::At)
                m_world.at(m_plan.messages[i].when.at, [this, i] { fire_message(i); });
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i)
            if (m_plan.goings[i].when.trigger == Trigger::At)
                m_world.at(m_plan.goings[i].when.at, [this, i] { fire_going(i, nullptr); });
        if (m_pinned) feed();
    }
    ~SimRun() {
        for (auto& c : m_all) {
            if (c->gone) continue;
            c->catch_up.abort();
            c->heartbeat.abort();
        }
        m_world.settle();
        // A computer that was killed or stopped keeps what it ran as it was when it went: its frames
        // wait on each other and are never resumed, as after a kill. Dropping them would end them in no
        // order the program knows, so they stay until the process ends.
        for (auto& c : m_all)
            if (c->gone) keep_for_good(std::move(c));
        m_all.clear();
    }

    Figures run() {
        auto const quiet_for = 2 * kLapse + 5000ms;
        std::optional<ms> quiet_since;
        // What holds the run is asked again only once something happened since.
        std::size_t seen_events = 0;
        ms asked_at{-1};
        std::string held;
        auto done = [&] {
            if (m_trace.size() != seen_events || asked_at < 0ms || now() - asked_at >= 5000ms) {
                seen_events = m_trace.size();
                asked_at = now();
                held = holding();
            }
            if (!held.empty()) {
                quiet_since.reset();
                return false;
            }
            // An event whose trigger never came (its computer never claimed, say) comes now.
            if (fire_left()) {
                quiet_since.reset();
                return false;
            }
            if (!quiet_since) quiet_since = m_world.clock.elapsed();
            return m_world.clock.elapsed() - *quiet_since >= quiet_for;
        };
        // The quiet period is counted on the clock: a tick on the timeline lets the world see it pass.
        tick();
        bool const ended = m_world.run_until(done, kLimit);
        auto figures = check();
        if (!ended) figures.faults.insert(figures.faults.begin(), "not done within the limit: " + holding());
        figures.digest = m_digest;
        figures.handlers = m_world.handlers_run();
        return figures;
    }
    std::string trace() const {
        std::string out;
        for (auto const& line : m_trace) out += "\n  " + line;
        return out;
    }
    std::string records_text() {
        auto records = api.records("ai_chat_messages");
        std::ranges::stable_sort(records, {}, [](Value const& r) { return record_seq(r); });
        std::string out;
        for (auto const& thread : m_threads) {
            out += fmt::format("\n  {}:", thread);
            for (auto const& r : records) {
                if (json::text_or_empty(r, "session") != thread) continue;
                auto const& named = json::member_or_null(json::member_or_null(r, "extra"), "relay_reply_to");
                auto const claim = claimer_in(r);
                auto const& kind = stored_field(r, "kind");
                std::string marks;
                if (kind.is_string() && !kind.get_ref<std::string const&>().empty())
                    marks += ", " + kind.get<std::string>() + (json::is_set(stored_field(r, "decided")) ? " decided" : " open");
                if (json::is_set(stored_field(r, "streaming"))) marks += ", streaming";
                out += fmt::format(" {}({} {}{}{}{})", json::text_or_empty(r, "id"), json::text_or_empty(r, "role"),
                                   json::text_or_empty(r, "device"), claim.empty() ? "" : ", claim " + claim,
                                   named.is_array() ? ", answers " + named.dump() : std::string(), marks);
            }
        }
        return out;
    }

    fakes::RecordsApi api;

private:
    static constexpr ms kLapse{75'000};
    static constexpr ms kLimit{2'400'000};
    struct Incarnation {
        std::unique_ptr<RelayHost> relay;
        std::vector<HeldChatHandle> chats;
        std::shared_ptr<Host> host;
        HostTask catch_up, heartbeat;
        int computer = 0;
        std::string device, name;
        bool gone = false;
        std::mt19937 rng;
        std::map<std::string, std::shared_ptr<Latch>> answers;  // the agent's approvals waiting, by request id
        std::size_t requests = 0;                               // sent to the workspace
        std::optional<ms> stopped_at;                           // when its stop had finished its chats
        std::optional<ms> stop_began_at;                        // when its stop began
        // Its writes answered as lost that land later all the same: what each wrote, and when it went.
        std::vector<std::pair<std::string, ms>> landing_late;
    };
    struct Stored {
        std::string cid, id, text;
        bool steer = false;
        int thread = 0;
        std::size_t order = 0;
        Value record;
    };
    struct Prompt {
        std::size_t number = 0;
        ms at{0};
        Incarnation* by = nullptr;
        std::vector<std::size_t> holds;
        std::vector<std::size_t> steered;  // of `holds`, those steered into its turn
        bool answered = false;
    };
    struct Landed {
        ms at{0};
        Incarnation* by = nullptr;
        std::string id;  // the record
    };

    ms now() const { return m_world.clock.elapsed(); }
    void happened(std::string line) {
        auto text = fmt::format("{:>9} {}", seconds_text(now()), line);
        m_digest = fnv1a(m_digest, text);
        m_digest = fnv1a(m_digest, "\n");
        m_trace.push_back(std::move(text));
    }
    std::vector<Incarnation*> living() {
        std::vector<Incarnation*> out;
        for (auto& c : m_all)
            if (!c->gone) out.push_back(c.get());
        return out;
    }
    // Lets the world's clock move while the run waits for its quiet period.
    void tick() {
        m_world.at(now() + 1000ms, [this] {
            if (now() < kLimit) tick();
        });
    }

    // The presence as each computer's publisher keeps it: seen now by its own clock, or when it went.
    Records presence() {
        Records out;
        for (std::size_t k = 0; k < m_slots.size(); ++k) {
            auto const ahead = m_plan.clocks[k];
            auto const& slot = m_slots[k];
            auto const seen = slot.went_at ? *slot.went_at : m_world.clock.wall_ms();
            out.push_back(Value{{"device", computer_name(static_cast<int>(k))}, {"seen", iso_timestamp_ms(seen + ahead)}});
        }
        return out;
    }

    SimPassage passage(Incarnation& c, HttpRequest const& r) {
        auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(c.rng); };
        bool const write = r.method != "GET";
        SimPassage p;
        auto const most = write ? static_cast<int>(m_plan.most_latency.count()) : 20;
        auto const total = draw(0, most);
        auto const there = draw(0, total);
        p.there = ms(there);
        p.back = ms(total - there);
        if (m_plan.refused_percent > 0 && draw(0, 99) < m_plan.refused_percent) p.refused = true;
        bool const message_write = r.method == "PATCH" && r.url.find("/ai_chat_messages/records/") != std::string::npos;
        if (!p.refused && message_write && m_plan.late_percent > 0 && draw(0, 99) < m_plan.late_percent) {
            p.lands_late = ms(draw(0, 3000));
            c.landing_late.emplace_back(r.url + " " + r.body.value_or(""), now());
        }
        return p;
    }
    // What the workspace answered a computer: the claims that land and the read-backs of them.
    void seen(Incarnation& c, HttpRequest const& r, fakes::RecordsApi::Exchanged const& answer) {
        auto target = r.url.substr(r.url.find('/', r.url.find("://") + 3));
        auto const body = r.method == "PATCH" && r.body ? " " + r.body->substr(0, 200) : std::string();
        happened(fmt::format("{} {} {} {}{}", c.name, r.method, target.substr(0, 160), answer.status, body));
        ++c.requests;
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i) {
            auto const& w = m_plan.goings[i].when;
            if (w.trigger != Trigger::Request || m_going_fired[i] || w.computer != c.computer || now() < w.at) continue;
            auto& counted = m_request_counts[i];
            if (++counted == w.count) fire_going(i, &c);
        }
        std::string const prefix = "/api/collections/ai_chat_messages/records/";
        auto note_claim = [&](std::string const& id, Value const& body) {
            // The record's claim before this write, and after it (a write of `extra` replaces it whole).
            Value const before = m_stored_claims[id];
            if (auto const& extra = json::member_or_null(body, "extra"); extra.is_object())
                m_stored_claims[id] = json::member_or_null(extra, "relay_claim");
            if (claimer_in(body) == c.device) {
                m_claims.push_back(Landed{now(), &c, id});
                happened(fmt::format("{} claims {}", c.name, id));
                // A write the workspace answered as lost before the stop began, that landed later all
                // the same, was not written after the stop: nothing of the relay could know it landed.
                std::optional<ms> sent_late;
                auto const key = r.url + " " + r.body.value_or("");
                if (auto const it = std::ranges::find(c.landing_late, key, [](auto const& e) { return e.first; });
                    it != c.landing_late.end()) {
                    sent_late = it->second;
                    c.landing_late.erase(it);
                }
                bool const before_stop = sent_late && c.stop_began_at && *sent_late < *c.stop_began_at;
                // A write that leaves the claim as it stood (the stop's last store of a message its run
                // answered) writes no claim.
                bool const restated = before == json::member_or_null(json::member_or_null(body, "extra"), "relay_claim");
                if (c.stopped_at && !before_stop && !restated)
                    m_after_stop.push_back(fmt::format("{} wrote its claim of {} at {}, after its stop had finished its chats at {}",
                                                       c.name, id, seconds_text(now()), seconds_text(*c.stopped_at)));
                fire_triggers(Trigger::Claim, c);
            }
        };
        if (answer.status / 100 != 2) return;
        if (r.method != "GET") m_answers_dirty = true;
        if (r.method != "GET" && (target.starts_with("/api/collections/ai_chat_sessions/") || target == "/api/batch"))
            feed_later();
        if (r.method == "PATCH" && target.starts_with(prefix)) note_claim(target.substr(prefix.size()), Value::parse(*r.body));
        if (r.method == "POST" && target == "/api/batch") {
            auto const batch = Value::parse(*r.body);
            for (auto const& op : json::member_or_null(batch, "requests")) {
                auto const url = std::string(json::text_or_empty(op, "url"));
                if (url.starts_with(prefix) && json::text_or_empty(op, "method") == "PATCH")
                    note_claim(url.substr(prefix.size()), json::member_or_null(op, "body"));
            }
        }
        if (r.method == "GET" && target.starts_with(prefix) && target.find('?') != std::string::npos) {
            auto const id = target.substr(prefix.size(), target.find('?') - prefix.size());
            auto const by = claimer_in(Value::parse(answer.body, nullptr, false));
            m_reads.push_back(Read{now(), &c, id, by});
        }
    }

    void start_computer(int k, bool restarted) {
        auto inc = std::make_unique<Incarnation>();
        inc->computer = k;
        inc->device = computer_name(k);
        inc->name = restarted ? inc->device + "'" : inc->device;
        inc->rng.seed(m_rng());
        auto const ahead = m_plan.clocks[static_cast<std::size_t>(k)];
        auto* world = &m_world;
        auto clock = [world, ahead] { return world->clock.wall_ms() + ahead; };
        auto* self = inc.get();
        auto transport = m_world.transport(
            api, [this, self](HttpRequest const& r) { return passage(*self, r); },
            [this, self](HttpRequest const& r, fakes::RecordsApi::Exchanged const& a) { seen(*self, r, a); });
        inc->relay = std::make_unique<RelayHost>(
            api, inc->device, PlainChat{m_threads[0]}, m_threads[0], RelayFlowLimits{},
            [&](RelayOptions& o) { o.wall_ms = clock; }, true, &m_world, std::move(transport));
        auto& h = *inc->relay;
        m_slots[static_cast<std::size_t>(k)].went_at.reset();
        m_slots[static_cast<std::size_t>(k)].returning = false;
        h.jobs->live_now = [this] { return presence(); };
        h.agent_stub->on_prompt = [this, self](std::string const& prompt) { prompted(*self, prompt); };
        h.agent_stub->working = [this, self](std::string session, std::string text) { return work(self, session, text); };
        h.agent_stub->on_steered = [this, self](std::string const& session, std::string const& text) {
            steered(*self, session, text);
        };
        h.agent_stub->on_permission_answer = [this, self](std::string const&, std::string const& request,
                                                          std::optional<std::string> const& option) {
            happened(fmt::format("{} is answered {} for {}", self->name, option.value_or("cancelled"), request));
            if (auto const it = self->answers.find(request); it != self->answers.end()) it->second->set();
        };
        h.opener->on_open = [this, self] {
            if (m_plan.setup_fail_percent <= 0 ||
                std::uniform_int_distribution<int>(0, 99)(self->rng) >= m_plan.setup_fail_percent)
                return;
            happened(self->name + "'s next session fails to set up");
            std::lock_guard lock(self->relay->opener->mutex);
            self->relay->opener->failures.push_back(SetupFailure{"adapter_failed", "The agent could not start."});
        };
        inc->chats.push_back(h.chat);
        for (std::size_t t = 1; t < m_threads.size(); ++t) inc->chats.push_back(h.add_chat(PlainChat{m_threads[t]}, m_threads[t]));
        h.load = [api = &api](ThreadHandle thread) { return test::load_stored(*api, std::move(thread)); };
        for (auto const& chat : inc->chats) h.run(ready_to_store(chat));
        if (!restarted) {
            for (auto const& chat : inc->chats) chat->thread_loaded = true;
        } else {
            for (auto const& chat : inc->chats) {
                auto const when = std::uniform_int_distribution<int>(0, 2)(inc->rng);
                if (when == 0) {
                    (void)h.run(open_relayed_thread(chat));
                } else if (when == 1) {
                    auto const after = ms(std::uniform_int_distribution<int>(0, 4000)(inc->rng));
                    auto later = [](HeldChatHandle chat, ms after) -> Task<void> {
                        co_await sleep_for(after);
                        (void)co_await open_relayed_thread(chat);
                    };
                    asio::co_spawn(h.io.get_executor(), later(chat, after), asio::detached);
                }
            }
        }
        inc->host = host_new(h.relay, h.client, nullptr, nullptr, nullptr, std::make_shared<CreateBudget>(), {},
                             h.io.get_executor());
        inc->host->held.chats = inc->chats;
        inc->host->task_parts.now_ms = clock;
        inc->host->catch_up.host_started = clock();
        inc->catch_up = HostTask::spawn(h.io.get_executor(), catch_up_task(inc->host));
        if (m_pinned) {
            for (std::size_t t = 0; t < inc->chats.size(); ++t)
                h.run(copy_thread_record(inc->chats[t], stored_thread(m_threads[t])));
            inc->heartbeat = HostTask::spawn(h.io.get_executor(), relay_heartbeat_task(inc->host));
        }
        happened(restarted ? inc->name + " starts again" : inc->name + " starts");
        m_slots[static_cast<std::size_t>(k)].current = inc.get();
        m_all.push_back(std::move(inc));
    }

    Value stored_thread(std::string const& id) { return api.record("ai_chat_sessions", id).value_or(Value()); }
    // The chats' copies of their thread records follow the workspace's, as the realtime feed keeps them:
    // a while after a thread record may have changed.
    void feed() {
        m_feed_due = false;
        for (auto* c : living())
            for (std::size_t t = 0; t < c->chats.size(); ++t)
                asio::co_spawn(c->relay->io, copy_thread_record(c->chats[t], stored_thread(m_threads[t])), asio::detached);
    }
    void feed_later() {
        if (!m_pinned || m_feed_due) return;
        m_feed_due = true;
        m_world.at(now() + ms(std::uniform_int_distribution<int>(20, 400)(m_rng)), [this] { feed(); });
    }
    static Task<void> copy_thread_record(HeldChatHandle chat, Value record) {
        auto locked = co_await lock_thread(chat->thread);
        if (record.is_object()) locked->session_record = std::move(record);
    }
    static Task<void> ready_to_store(HeldChatHandle chat) {
        auto locked = co_await lock_thread(chat->thread);
        locked->user = "user-1";
        locked->ready = true;
    }
    // The person's message comes into the thread as the realtime feed's create puts it there, unless
    // the thread holds its record already; then handled.
    static Task<void> take_in(HeldChatHandle chat, Stored s, std::uint64_t seq) {
        (void)co_await open_relayed_thread(chat);
        Value message{{"cid", s.cid}, {"role", "user"}, {"content", s.text}};
        if (s.steer) message["when_busy"] = "steer";
        {
            auto locked = co_await lock_thread(chat->thread);
            if (auto const cid = string_map_get(*locked, s.id); !cid.empty()) {
                auto const* held = message_by_cid(locked->messages, cid);
                if (!held) co_return;
                message = *held;
            } else {
                locked->synced[s.cid] = SyncedMessage{s.id, history_json(message), seq, true};
                if (seq > locked->next_seq) locked->next_seq = seq;
                locked->messages.push_back(message);
            }
        }
        {
            std::lock_guard lock(chat->state_mutex);
            chat->state.claims.offer(message_cid(message));
        }
        spawn_with_chat(*chat, std::move(message), std::nullopt);
    }

    void fire_message(std::size_t i) {
        if (m_message_fired[i]) return;
        m_message_fired[i] = true;
        auto const thread = m_plan.messages[i].thread;
        Stored s;
        s.order = m_stored.size();
        s.thread = thread;
        s.cid = "c" + std::to_string(s.order);
        s.id = "m_t" + std::to_string(thread) + "_" + s.cid;
        s.text = fmt::format("question t{} {}.", thread, s.cid);
        s.steer = m_plan.messages[i].steer;
        auto const seq = ++m_seq;
        Value extra = Value::object();
        if (s.steer) extra["when_busy"] = "steer";
        s.record = api.put("ai_chat_messages", Value{{"id", s.id}, {"session", m_threads[static_cast<std::size_t>(thread)]},
                                                      {"role", "user"}, {"content", s.text}, {"seq", seq},
                                                      {"extra", std::move(extra)}});
        happened(fmt::format("{} stored in t{}", s.id, thread));
        m_stored.push_back(s);
        m_answers_dirty = true;
        for (auto* c : living())
            asio::co_spawn(c->relay->io, take_in(c->chats[static_cast<std::size_t>(thread)], s, seq), asio::detached);
    }
    void fire_going(std::size_t i, Incarnation* victim) {
        if (m_going_fired[i]) return;
        auto const& g = m_plan.goings[i];
        if (!victim) victim = m_slots[static_cast<std::size_t>(g.computer)].current;
        if (!victim || victim->gone) {
            // Not there now: it goes once it is back; when it never comes back, the going has happened.
            if (m_slots[static_cast<std::size_t>(g.computer)].returning) {
                m_world.at(now() + 1000ms, [this, i] { fire_going(i, nullptr); });
                return;
            }
            m_going_fired[i] = true;
            happened(fmt::format("going {} finds {} gone already", i, computer_name(g.computer)));
            return;
        }
        m_going_fired[i] = true;
        go(*victim, g);
    }
    // The events still to come whose trigger never came: each comes at once; whether there was one.
    bool fire_left() {
        bool any = false;
        for (std::size_t i = 0; i < m_plan.messages.size(); ++i)
            if (!m_message_fired[i] && m_message_armed.insert(i).second) {
                happened(fmt::format("message {} comes at last: its trigger never came", i));
                m_world.at(now(), [this, i] { fire_message(i); });
                any = true;
            }
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i)
            if (!m_going_fired[i] && m_going_armed.insert(i).second) {
                happened(fmt::format("going {} comes at last: its trigger never came", i));
                m_world.at(now(), [this, i] { fire_going(i, nullptr); });
                any = true;
            }
        return any;
    }
    // Triggers that wait for an event of `by`: each fires once, at its time after the event.
    void fire_triggers(Trigger kind, Incarnation& by) {
        for (std::size_t i = 0; i < m_plan.messages.size(); ++i) {
            auto const& w = m_plan.messages[i].when;
            if (w.trigger != kind || m_message_fired[i] || now() < w.at || (w.computer >= 0 && w.computer != by.computer))
                continue;
            if (!m_message_armed.insert(i).second) continue;
            m_world.at(now() + w.after, [this, i] { fire_message(i); });
        }
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i) {
            auto const& w = m_plan.goings[i].when;
            if (w.trigger != kind || kind == Trigger::Prompt || m_going_fired[i] || now() < w.at ||
                (w.computer >= 0 && w.computer != by.computer))
                continue;
            if (!m_going_armed.insert(i).second) continue;
            auto* victim = kind == Trigger::Claim ? &by : nullptr;
            m_world.at(now() + w.after, [this, i, victim] { fire_going(i, victim); });
        }
    }

    // A prompt comes to a computer's agent: a going waiting for it happens before the reply.
    void prompted(Incarnation& by, std::string const& text) {
        Prompt p;
        p.number = m_prompts.size();
        p.at = now();
        p.by = &by;
        for (auto const& s : m_stored)
            if (text.find(s.text) != std::string::npos) p.holds.push_back(s.order);
        std::optional<std::size_t> going;
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i) {
            auto const& g = m_plan.goings[i];
            if (m_going_fired[i] || g.when.trigger != Trigger::Prompt || p.at < g.when.at) continue;
            if (g.when.computer >= 0 && g.when.computer != by.computer) continue;
            going = i;
            break;
        }
        std::string held;
        for (auto const o : p.holds) held += " " + m_stored[o].id;
        happened(fmt::format("{} prompted ({}) with{}", by.name, p.number, held));
        m_prompts.push_back(p);
        m_last_prompt[&by] = p.number;
        if (going) fire_going(*going, &by);
    }
    // The agent's work on the prompt: a reply streamed through the turn, for the turn's drawn time.
    Task<void> work(Incarnation* by, std::string session, std::string text) {
        (void)text;
        if (by->gone) co_await sleep_for(std::chrono::hours(24));  // a dead computer's agent does nothing more
        auto const number = m_last_prompt[by];
        m_session_prompt[{by, session}] = number;
        TurnHandle turn;
        for (auto const& chat : by->chats)
            if (session_snapshot(*chat->session).session_id == session) turn = chat->turn;
        auto const most = static_cast<int>(m_plan.turn_most.count());
        auto const takes = ms(most > 0 ? std::uniform_int_distribution<int>(0, most)(by->rng) : 0);
        auto chunk = [&](std::string piece) {
            return Value{{"sessionId", session},
                         {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", piece}}}}}};
        };
        if (turn) (void)co_await apply_session_update(turn, chunk(fmt::format("answer {}.", number)));
        if (m_plan.approval_percent > 0 && std::uniform_int_distribution<int>(0, 99)(by->rng) < m_plan.approval_percent) {
            // The agent asks before it runs a command, and waits for the answer as long as its turn takes.
            auto const request_id = fmt::format("perm-{}", number);
            auto answered = std::make_shared<Latch>();
            by->answers[request_id] = answered;
            Value request{{"sessionId", session},
                          {"requestId", request_id},
                          {"toolCall", {{"kind", "execute"}, {"title", "run the tests"}, {"rawInput", {{"command", "make test"}}}}},
                          {"options", Value::array({Value{{"optionId", "allow"}, {"kind", "allow_once"}, {"name", "Allow"}},
                                                    Value{{"optionId", "reject"}, {"kind", "reject_once"}, {"name", "Reject"}}})}};
            happened(fmt::format("{} asks for an approval in prompt {}", by->name, number));
            (void)co_await run_agent_request(Permission{std::move(request)},
                                             RequestHost{&by->host->held, by->relay->agent_stub});
            for (std::size_t i = 0; i < m_plan.goings.size(); ++i) {
                auto const& w = m_plan.goings[i].when;
                if (w.trigger == Trigger::Asked && !m_going_fired[i] && now() >= w.at &&
                    (w.computer < 0 || w.computer == by->computer) && m_going_armed.insert(i).second)
                    m_world.at(now() + w.after, [this, i, by] { fire_going(i, by); });
            }
            (void)co_await answered->wait_until(Clock::now() + std::max(takes, 1000ms));
        }
        if (takes > 0ms) {
            co_await sleep_for(takes / 2);
            if (turn) (void)co_await apply_session_update(turn, chunk(" more."));
            co_await sleep_for(takes - takes / 2);
        }
        happened(fmt::format("{} ends its turn of prompt {}", by->name, number));
    }
    // A message steered into the turn that runs: that turn's prompt holds it too.
    void steered(Incarnation& by, std::string const& session, std::string const& text) {
        // The turn that runs on that session: the computer's prompts of its other threads are not it.
        auto const it = m_session_prompt.find({&by, session});
        if (it == m_session_prompt.end()) return;
        auto& p = m_prompts[it->second];
        for (auto const& s : m_stored)
            if (text.find(s.text) != std::string::npos && std::ranges::find(p.holds, s.order) == p.holds.end()) {
                p.holds.push_back(s.order);
                p.steered.push_back(s.order);
            }
        happened(fmt::format("{} steered into prompt {}: {}", by.name, p.number, text.substr(0, 80)));
    }
    // Marks each prompt answered whose turn's reply stands finished in the workspace.
    void mark_answered() {
        if (!m_answers_dirty) return;
        m_answers_dirty = false;
        api.read_records("ai_chat_messages", [this](std::vector<Value> const& stored) { mark_answered(stored); });
    }
    void mark_answered(std::vector<Value> const& stored) {
        // Each record with its seq, read once, in the order of their seqs.
        std::vector<std::pair<std::uint64_t, Value const*>> by_seq;
        by_seq.reserve(stored.size());
        for (auto const& r : stored) by_seq.emplace_back(record_seq(r), &r);
        std::ranges::stable_sort(by_seq, {}, [](auto const& e) { return e.first; });
        // A notice in place of a turn (its set-up failed) answers the messages it names; one that names
        // none, those of its thread before it that carry its computer's claim.
        m_notice_answers.assign(m_stored.size(), {});
        for (auto& p : m_prompts) p.answered = false;
        mark_replied(by_seq);
        for (auto const& [r_seq, record] : by_seq) {
            auto const& r = *record;
            if (json::text_or_empty(r, "role") != "notice" || stored_field(r, "notice_kind") == Value("fresh_context")) continue;
            auto const device = std::string(json::text_or_empty(r, "device"));
            auto const label = fmt::format("{}'s notice {}", device, json::text_or_empty(r, "id"));
            bool const bare = !stored_field(r, "relay_reply_to").is_array();
            for (auto const& s : m_stored) {
                if (names(r, s.id)) {
                    m_notice_answers[s.order].push_back(label);
                    continue;
                }
                if (!bare || m_threads[static_cast<std::size_t>(s.thread)] != json::text_or_empty(r, "session") ||
                    answered_by_prompt(s.order))
                    continue;
                // Since its computer's record before it.
                std::uint64_t since = 0;
                for (auto const& [o_seq, other] : by_seq)
                    if (auto const& o = *other; o_seq < r_seq && json::text_or_empty(o, "role") != "user" &&
                        !json::is_set(stored_field(o, "streaming")) &&
                        json::text_or_empty(o, "device") == device && json::text_or_empty(o, "session") == json::text_or_empty(r, "session"))
                        since = o_seq;
                for (auto const& [m_seq, message] : by_seq)
                    if (auto const& m = *message; json::text_or_empty(m, "id") == s.id && m_seq < r_seq && m_seq > since &&
                        claimer_in(m) == device)
                        m_notice_answers[s.order].push_back(label);
            }
        }
    }
    bool answered_by_prompt(std::size_t order) const {
        return std::ranges::any_of(m_prompts, [&](Prompt const& p) {
            return p.answered && std::ranges::find(p.holds, order) != p.holds.end();
        });
    }
    // Marks each prompt answered whose turn's reply stands finished in the workspace.
    void mark_replied(std::vector<std::pair<std::uint64_t, Value const*>> const& records) {
        for (auto const& [seq, record] : records) {
            auto const& r = *record;
            if (json::text_or_empty(r, "role") == "user") continue;
            // A reply closed by the computer that took its messages over (or by its own computer's
            // next run) is no answer of its prompt: it answers nothing, and its messages are answered anew.
            if (json::is_set(stored_field(r, "relay_closed"))) continue;
            if (json::is_set(json::member_or_null(r, "streaming")) ||
                json::is_set(json::member_or_null(json::member_or_null(r, "extra"), "streaming")))
                continue;
            auto const content = std::string(json::text_or_empty(r, "content"));
            auto const at = content.find("answer ");
            if (at == std::string::npos) continue;
            auto const number = std::strtoul(content.c_str() + at + 7, nullptr, 10);
            if (number < m_prompts.size()) m_prompts[number].answered = true;
        }
    }

    // The incarnation goes: killed, nothing more runs there; or stopped as the agent host stops. It
    // starts again later when the going says so.
    void go(Incarnation& victim, PlannedGoing const& g) {
        victim.gone = true;
        auto& slot = m_slots[static_cast<std::size_t>(victim.computer)];
        slot.went_at = m_world.clock.wall_ms();
        m_goings.push_back(Landed{now(), &victim, {}});
        happened(fmt::format("{} {}", victim.name, g.stop ? "stops" : "is killed"));
        fire_triggers(Trigger::Gone, victim);
        if (g.back_after) {
            slot.returning = true;
            auto const k = victim.computer;
            m_world.at(now() + *g.back_after, [this, k] { start_computer(k, true); });
        }
        if (!g.stop) {
            m_world.halt(victim.relay->io);
            return;
        }
        victim.stop_began_at = now();
        victim.catch_up.abort();
        victim.heartbeat.abort();
        // The rest of the stop (its adapters ending, the process going) takes a while after the chats
        // are finished; the runtime runs on meanwhile.
        auto const rest = ms(std::uniform_int_distribution<int>(0, 30'000)(victim.rng));
        auto stop = [](SimRun* run, Incarnation* v, ms rest) -> Task<void> {
            co_await finish_held_chats(v->host, 2000ms);
            v->stopped_at = run->now();
            run->happened(v->name + " has finished its chats");
            co_await sleep_for(rest);
            run->m_world.halt(v->relay->io);
            run->happened(v->name + " stopped");
        };
        asio::co_spawn(victim.relay->io.get_executor(), stop(this, &victim, rest), asio::detached);
    }

    std::size_t answers(std::size_t order) const {
        std::size_t n = order < m_notice_answers.size() ? m_notice_answers[order].size() : 0;
        for (auto const& p : m_prompts) n += p.answered && std::ranges::find(p.holds, order) != p.holds.end();
        return n;
    }
    // What keeps the schedule from its end; empty once it is done.
    std::string holding() {
        mark_answered();
        for (std::size_t i = 0; i < m_plan.messages.size(); ++i)
            if (!m_message_fired[i] && m_plan.messages[i].when.trigger == Trigger::At)
                return fmt::format("message {} is still to come", i);
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i)
            if (!m_going_fired[i] && m_plan.goings[i].when.trigger == Trigger::At)
                return fmt::format("{} is still to go", computer_name(m_plan.goings[i].computer));
        for (auto const& s : m_stored)
            if (answers(s.order) == 0) return fmt::format("{} has no answered prompt", s.id);
        for (auto* c : living())
            for (auto const& chat : c->chats)
                if (!RelayHost::settled(*chat)) return fmt::format("{} has not settled a chat", c->name);
        return {};
    }

    struct Read {
        ms at{0};
        Incarnation* by = nullptr;
        std::string id;
        std::string claimer;  // whose claim the answer showed
    };
    // Whether `second`'s answer of the message is owed to the race a store without a conditional write
    // leaves: each of the two read its own claim back, or one's claim landed after the other had read its
    // own back.
    bool raced(Incarnation const* a, Incarnation const* b, std::string const& id) const {
        if (a->computer == b->computer) return false;
        auto read_own_after = [&](Incarnation const* c, ms from) {
            for (auto const& r : m_reads)
                if (r.by == c && r.id == id && r.at >= from && r.claimer == c->device) return true;
            return false;
        };
        for (auto const& [x, y] : {std::pair{a, b}, std::pair{b, a}})
            for (auto const& landed : m_claims) {
                if (landed.by != y || landed.id != id) continue;
                // y's claim landed after x had read its own back.
                for (auto const& r : m_reads)
                    if (r.by == x && r.id == id && r.claimer == x->device && r.at <= landed.at && read_own_after(y, landed.at))
                        return true;
            }
        return false;
    }

    Figures check() {
        m_answers_dirty = true;
        mark_answered();
        Figures f;
        f.messages = m_stored.size();
        f.prompts = m_prompts.size();
        for (std::size_t i = 0; i < m_plan.messages.size(); ++i) f.unfired += !m_message_fired[i];
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i) f.unfired += !m_going_fired[i];
        if (f.unfired)
            f.faults.push_back(fmt::format("{} planned event(s) never came", f.unfired));
        for (auto const& line : m_after_stop) f.faults.push_back(line);
        for (auto const& s : m_stored) {
            std::vector<Prompt const*> in, unanswered_in;
            for (auto const& p : m_prompts)
                if (std::ranges::find(p.holds, s.order) != p.holds.end()) (p.answered ? in : unanswered_in).push_back(&p);
            auto const& notices = m_notice_answers[s.order];
            if (!notices.empty() && in.size() + notices.size() > 1) {
                ++f.doubles;
                std::string by;
                for (auto const* p : in) by += fmt::format(" {}'s prompt {},", p->by->name, p->number);
                for (auto const& n : notices) by += " " + n + ",";
                by.pop_back();
                f.faults.push_back(fmt::format("{} is answered {} times:{}", s.id, in.size() + notices.size(), by));
                continue;
            }
            if (!notices.empty()) continue;
            if (in.empty()) {
                ++f.unanswered;
                std::string where;
                for (auto const* p : unanswered_in) where += fmt::format(" {}'s prompt {} (no reply)", p->by->name, p->number);
                std::string claim;
                for (auto const& r : api.records("ai_chat_messages"))
                    if (json::text_or_empty(r, "id") == s.id) claim = claimer_in(r);
                f.faults.push_back(fmt::format("{} is in no answered prompt{}; its claim names {}", s.id,
                                               where.empty() ? "" : "; it was in" + where, claim.empty() ? "no one" : claim));
                continue;
            }
            if (in.size() == 1) continue;
            ++f.doubles;
            bool traced = true;
            for (std::size_t n = 1; n < in.size(); ++n) traced = traced && raced(in[0]->by, in[n]->by, s.id);
            if (traced) {
                ++f.traced_doubles;
                continue;
            }
            std::string by;
            for (auto const* p : in) by += fmt::format(" {}'s prompt {},", p->by->name, p->number);
            by.pop_back();
            f.faults.push_back(fmt::format("{} is answered {} times:{}; no claim landed after another computer read its own back",
                                           s.id, in.size(), by));
        }
        // No answered prompt leaves out an earlier message of its thread that no prompt answered before
        // (a message steered into a running turn joins it whatever waits for the next one).
        for (auto const& p : m_prompts) {
            std::vector<std::size_t> asked;
            for (auto const o : p.holds)
                if (std::ranges::find(p.steered, o) == p.steered.end()) asked.push_back(o);
            if (!p.answered || asked.empty()) continue;
            auto const thread = m_stored[asked.front()].thread;
            auto const latest = std::ranges::max(asked);
            for (auto const& s : m_stored) {
                if (s.thread != thread || s.order >= latest || std::ranges::find(p.holds, s.order) != p.holds.end() ||
                    !m_notice_answers[s.order].empty())
                    continue;
                bool const before = std::ranges::any_of(m_prompts, [&](Prompt const& q) {
                    return q.answered && q.number < p.number && std::ranges::find(q.holds, s.order) != q.holds.end();
                });
                if (before) continue;
                ++f.skipping_prompts;
                f.faults.push_back(fmt::format("{}'s prompt {} holds {} but not the earlier {}, which no prompt before it answered",
                                               p.by->name, p.number, m_stored[latest].id, s.id));
                break;
            }
        }
        // Once a message's answer is finished, no other reply naming it streams and no approval for it waits.
        auto const records = api.records("ai_chat_messages");
        for (auto const& s : m_stored) {
            bool const answered = std::ranges::any_of(records, [&](Value const& r) {
                return names(r, s.id) && !json::is_set(stored_field(r, "streaming")) &&
                       !json::is_set(stored_field(r, "relay_closed")) &&
                       json::text_or_empty(r, "content").find("answer ") != std::string_view::npos;
            });
            if (!answered) continue;
            for (auto const& r : records) {
                if (!names(r, s.id)) continue;
                if (json::is_set(stored_field(r, "streaming")))
                    f.faults.push_back(fmt::format("{} is answered, and {}'s reply {} naming it still streams", s.id,
                                                   json::text_or_empty(r, "device"), json::text_or_empty(r, "id")));
                else if (stored_field(r, "kind") == Value("approval") && !json::is_set(stored_field(r, "decided")))
                    f.faults.push_back(fmt::format("{} is answered, and {}'s approval {} for it is still open", s.id,
                                                   json::text_or_empty(r, "device"), json::text_or_empty(r, "id")));
            }
        }
        // No person's record changed beyond the relay's fields of its `extra`.
        for (auto const& s : m_stored)
            for (auto const& r : api.records("ai_chat_messages")) {
                if (json::text_or_empty(r, "id") != s.id) continue;
                for (auto const* key : {"session", "role", "content", "seq", "device"})
                    if (json::member_or_null(r, key) != json::member_or_null(s.record, key)) {
                        ++f.rewrites;
                        f.faults.push_back(fmt::format("the person's {} now holds {} {}", s.id, key, json::member_or_null(r, key).dump()));
                    }
            }
        return f;
    }

    struct Slot {
        Incarnation* current = nullptr;
        std::optional<std::int64_t> went_at;  // true wall time it went; none while it runs
        bool returning = false;               // gone, and to start again
    };

    Schedule const m_plan;
    SimWorld m_world;
    std::mt19937 m_rng;
    bool m_pinned = false;
    std::vector<std::string> m_threads;
    std::vector<std::unique_ptr<Incarnation>> m_all;
    std::vector<Slot> m_slots;
    std::vector<bool> m_message_fired, m_going_fired;
    std::set<std::size_t> m_message_armed, m_going_armed;
    std::vector<Stored> m_stored;
    std::vector<Prompt> m_prompts;
    std::vector<Landed> m_claims, m_goings;
    std::vector<Read> m_reads;
    std::map<Incarnation const*, std::size_t> m_last_prompt;
    std::map<std::pair<Incarnation const*, std::string>, std::size_t> m_session_prompt;  // the prompt each session's turn runs
    std::vector<std::vector<std::string>> m_notice_answers;
    std::map<std::string, Value> m_stored_claims;  // per stored message, its claim as the writes left it
    std::vector<std::string> m_after_stop;  // claims written once a stop had finished its chats  // per stored message, the notices answering it
    std::map<std::size_t, int> m_request_counts;  // per going waiting for a request, the requests counted  // the number of each computer's last prompt
    std::vector<std::string> m_trace;
    std::uint64_t m_digest = 0xcbf29ce484222325ULL;
    std::uint64_t m_seq = 0;
    bool m_answers_dirty = true;
    bool m_feed_due = false;
};

std::optional<std::string> sim_setting(char const* name) {
    auto const* v = std::getenv(name);
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

// Runs a schedule; says what broke in it, with the line that runs it alone.
Figures run_plan(Schedule const& plan, std::uint32_t seed, std::string const& alone) {
    test::LogCapture::get().clear();
    Figures f;
    std::string trace, records;
    {
        SimRun run(plan, seed);
        f = run.run();
        if (!f.faults.empty()) {
            trace = run.trace();
            records = run.records_text();
        }
    }
    if (!f.faults.empty()) {
        std::string text;
        for (auto const& fault : f.faults) text += "\n- " + fault;
        ADD_FAILURE() << schedule_text(plan) << text << "\nAlone: " << alone << "\nWhat happened (digest "
                      << fmt::format("{:016x}", f.digest) << "):" << trace << "\nThe workspace's messages:" << records;
    }
    return f;
}

// Runs a drawn schedule.
Figures run_schedule(std::uint32_t seed, std::uint32_t number) {
    return run_plan(draw_schedule(seed, number), seed ^ (number * 2654435761U),
                    fmt::format("PALVENOR_SIM_SEED={} PALVENOR_SIM_SCHEDULE={}", seed, number));
}

// The drawn schedules are run in shards, so that the gate's share of them runs on several processors.
constexpr std::uint32_t kShards = 8;
class RelaySimDrawn : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RelaySimDrawn, SchedulesPutEachMessageInOneAnsweredPromptTheSameWayForTheSameSeed) {
    // PALVENOR_SIM_SEED gives the seed (12345 by default; "random" draws one and prints it),
    // PALVENOR_SIM_SCHEDULES how many schedules the shards draw between them (256 by default), and
    // PALVENOR_SIM_SCHEDULE one to run alone (in the first shard).
    auto const seed_text = sim_setting("PALVENOR_SIM_SEED").value_or("12345");
    std::uint32_t seed = 0;
    if (seed_text == "random") seed = std::random_device{}();
    else seed = static_cast<std::uint32_t>(std::stoul(seed_text));
    auto const total = static_cast<std::uint32_t>(std::stoul(sim_setting("PALVENOR_SIM_SCHEDULES").value_or("256")));
    auto const shard = GetParam();
    std::uint32_t first = total * shard / kShards, end = total * (shard + 1) / kShards;
    if (auto const alone = sim_setting("PALVENOR_SIM_SCHEDULE")) {
        if (shard != 0) GTEST_SKIP() << "one schedule runs alone, in the first shard";
        first = static_cast<std::uint32_t>(std::stoul(*alone));
        end = first + 1;
    }
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    Figures all;
    std::size_t failing = 0;
    for (std::uint32_t n = first; n < end; ++n) {
        auto const f = run_schedule(seed, n);
        digest = fnv1a(digest, fmt::format("{:016x}", f.digest));
        all.messages += f.messages;
        all.prompts += f.prompts;
        all.unanswered += f.unanswered;
        all.doubles += f.doubles;
        all.traced_doubles += f.traced_doubles;
        all.handlers += f.handlers;
        failing += !f.faults.empty();
    }
    std::cout << fmt::format("relay sim: seed {} schedules {}-{} ({}) digest {:016x}: {} messages, {} prompts, {} unanswered, "
                             "{} answered twice ({} owed to a claim landing after the other's read-back), {} failing "
                             "schedules, {} handlers\n",
                             seed, first, end - 1, end - first, digest, all.messages, all.prompts, all.unanswered,
                             all.doubles, all.traced_doubles, failing, all.handlers);
}

INSTANTIATE_TEST_SUITE_P(Shard, RelaySimDrawn, ::testing::Range(std::uint32_t{0}, kShards));

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// Named schedules: each a case the drawn ones reach only now and then.
Schedule named(std::string label, int computers, std::vector<PlannedThread> threads, std::vector<PlannedMessage> messages,
               std::vector<PlannedGoing> goings) {
    Schedule s;
    s.label = std::move(label);
    s.clocks.assign(static_cast<std::size_t>(computers), 0);
    s.threads = std::move(threads);
    s.messages = std::move(messages);
    s.goings = std::move(goings);
    return s;
}
void run_named(Schedule const& s) {
    SCOPED_TRACE(s.label);
    run_plan(s, 1, "the named schedule \"" + s.label + "\"");
}

TEST(RelaySim, AMessageAfterOneWhoseClaimerDiedIsAnsweredWithItInOnePrompt) {
    for (int const computers : {2, 3})
        for (bool const pinned : {false, true})
            for (bool const later_after : {false, true})
                run_named(named(fmt::format("{} computers, the thread pinned {}, the later message {} the claimer died",
                                            computers, pinned ? "to the claimer" : "to no one", later_after ? "after" : "before"),
                                computers, {PlannedThread{false, pinned ? 0 : -1}},
                                {PlannedMessage{0, When{Trigger::At, -1, 0ms}},
                                 PlannedMessage{0, later_after ? When{Trigger::Gone, -1, 0ms, 1000ms}
                                                               : When{Trigger::Claim, -1, 0ms, 200ms}}},
                                {PlannedGoing{0, false, When{Trigger::Prompt, -1, 0ms}, std::nullopt}}));
}

TEST(RelaySim, AComputerStartedAgainFindsTheWaitingMessagesOfAThreadLastActiveLongBefore) {
    struct Case {
        char const* name;
        Trigger kill;
        bool more_while_down;
        bool stop;
    };
    Case const cases[] = {
        {"killed as its prompt comes", Trigger::Prompt, false, false},
        {"killed as its prompt comes, a second message while it is down", Trigger::Prompt, true, false},
        {"killed as its claim lands, a second message while it is down", Trigger::Claim, true, false},
        {"stopped as its prompt comes, a second message while it is down", Trigger::Prompt, true, true},
    };
    for (auto const& c : cases) {
        std::vector<PlannedMessage> messages{PlannedMessage{0, When{Trigger::At, -1, 0ms}}};
        if (c.more_while_down) messages.push_back(PlannedMessage{0, When{Trigger::Gone, -1, 0ms, 1000ms}});
        run_named(named(fmt::format("a thread last active an hour ago, {}", c.name), 1, {PlannedThread{true, -1}}, messages,
                        {PlannedGoing{0, c.stop, When{c.kill, -1, 0ms}, 5000ms}}));
    }
}

// A second message comes while the first one's claim settles, so that it waits for the next prompt and
// the first one's reply is stored after it; the computer is killed once it claimed the second, and
// started again: the next run answers the second.
TEST(RelaySim, AMessageClaimedWhileTheTurnBeforeItRanIsAnsweredByTheNextRun) {
    for (bool const old : {false, true})
        run_named(named(fmt::format("one computer, {}, killed once it claimed the second message",
                                    old ? "a thread last active an hour ago" : "a thread active lately"),
                        1, {PlannedThread{old, -1}},
                        {PlannedMessage{0, When{Trigger::At, -1, 0ms}}, PlannedMessage{0, When{Trigger::At, -1, 300ms}}},
                        {PlannedGoing{0, false, When{Trigger::Claim, -1, 900ms, 100ms}, 5000ms}}));
}

// A computer stopped at each step of its claim: during the settle period, at its read-back, as the turn
// would start. The message is answered once: by the computer started again, or by another.
TEST(RelaySim, AComputerStoppedAtEachStepOfItsClaimLeavesTheMessageToTheNextRunOrAnother) {
    for (int const step : {1, 2, 3, 4, 5, 6})
        for (int const computers : {1, 2})
            run_named(named(fmt::format("{} computer(s), the claimer stopped at its request {} after the message came{}",
                                        computers, step, computers == 1 ? ", started again" : ""),
                            computers, {PlannedThread{false, -1}},
                            {PlannedMessage{0, When{Trigger::At, -1, 1000ms}},
                             PlannedMessage{0, When{Trigger::Gone, -1, 0ms, 1000ms}}},
                            {PlannedGoing{0, true, When{Trigger::Request, 0, 1000ms, 0ms, step},
                                          computers == 1 ? std::optional(5000ms) : std::nullopt}}));
}

// The agent's approval waits when its computer dies: the computer started again, or another, answers
// the message once, and the dead turn's reply and approval are closed.
TEST(RelaySim, AComputerKilledWhileItsApprovalWaitsLeavesNoReplyStreamingAndNoApprovalOpen) {
    for (int const computers : {1, 2}) {
        auto s = named(fmt::format("{} computer(s), the claimer killed while its agent's approval waits{}", computers,
                                   computers == 1 ? ", started again" : ""),
                       computers, {PlannedThread{false, -1}}, {PlannedMessage{0, When{Trigger::At, -1, 0ms}}},
                       {});
        s.approval_percent = 100;
        s.turn_most = 20'000ms;
        s.goings = {PlannedGoing{0, false, When{Trigger::Asked, 0, 0ms, 2000ms}, computers == 1 ? std::optional(5000ms) : std::nullopt}};
        run_named(s);
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
