// palvenor-workspace-sim: the fake workspace as a program, for trying the helper by hand and for the
// quick start.
//   palvenor-workspace-sim [--port N] [--approve personal|shared] [--owner NAME] [--root NAME=FOLDER]...
//                          [--job JSON]... [--taken JSON]... [--helper SECRET]... [--chat TEXT]
//                          [--answer CHOICE [--answer-after FILE]] [--fail-claim-reads-until FILE]
//                          [--then TEXT --then-after FILE] [--hosts N] [--unpinned] [--thread-active-ago SECONDS]
//                          [--report]
// --approve approves every pairing at once; --owner names the owner of the helpers it approves;
// --root adds a storage root with that folder on this system; --job queues a job (a JSON object with
// an "id") for the helper's next polls; --taken knows a job that a helper claimed earlier (never
// offered); --helper knows a helper paired earlier by its secret, as the workspace does after a
// restart; --report prints a line for each progress report and each finish of a queued or taken job.
// --chat plays the person on the web page: once a helper's agent host names its device in the
// presence record, a chat thread with the Codex agent on that device and the person's message TEXT in
// it. --answer answers the agent's approval requests in that chat with CHOICE ("allow_once",
// "reject_once"...), with --answer-after only once FILE exists. --report then also prints, one line
// each: "reply streaming: TEXT" as the agent's answer grows, "reply finished: TEXT" once it is
// complete, "approval: SUMMARY" when the agent asks, "answered: CHOICE" when the person answers,
// "approval decided: OUTCOME", "notice: TEXT" for each notice the helper puts in the chat (a session
// that would not open, say) and "title: TITLE" (TEXT, SUMMARY and TITLE as JSON texts); a reply that
// was stopped is "reply stopped: TEXT", and "claimed: TEXT" says that a helper claimed the person's
// message TEXT (again once the claim was let go and taken anew). At its end it prints "left: N replies streaming, M approvals
// open" for the chat.
// --fail-claim-reads-until makes the reads of the person's message answer 503 from the first claim
// written into it until FILE exists; --report then prints "claim reads refused: N" as they are.
// --then has the person write TEXT into the chat thread as a second message once the FILE of
// --then-after exists (the thread's `last_active` stays as it is); --report then prints "wrote: TEXT".
// --hosts makes the chat thread only once N helpers' agent hosts name their devices (1 unless set); the
// thread is then on the first of them to name its device, stamped as served by it a moment ago
// (`relay_seen`), or, with --unpinned, on no computer.
// --thread-active-ago makes the thread's `last_active` that many seconds older than its making.
// --report prints for the chat, besides: "thread: BACKEND" once the thread is made (its backend as
// JSON); "claim: CLAIM" with "claimed:" ({"message": TEXT, "device": the claim's device}); "person's
// message written: WRITE" for each write a helper sent of a message the person wrote ({"message":
// TEXT, "method", "body": what the request carried}, a batch's operations one by one); and, at the end
// before "left:", "person's message stored: RECORD" for each of them as the workspace then holds it and
// "thread stored: RECORD" for the thread.
// The records API is served beside the helper API (with realtime), the sessions the helpers ask for
// are records tokens of its user "user-1", and that user has one Codex agent that may run on the
// helpers' computers.
// Prints its address on the first line, then serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/records.h"
#include "fakes/workspace.h"
#include "platform/system.h"

namespace {

using palvenor::fakes::FakeWorkspace;
using palvenor::json::Value;

int usage() {
    std::cerr << "usage: palvenor-workspace-sim [--port N] [--approve personal|shared] [--owner NAME] [--root NAME=FOLDER]... "
                 "[--job JSON]... [--taken JSON]... [--helper SECRET]... [--chat TEXT] [--answer CHOICE [--answer-after FILE]] "
                 "[--fail-claim-reads-until FILE] [--then TEXT --then-after FILE] [--hosts N] [--unpinned] "
                 "[--thread-active-ago SECONDS] [--report]\n";
    return 2;
}

// Prints what the helper reported about each queued job, once each, until `done`.
void report(FakeWorkspace const& workspace, std::vector<std::string> const& ids, std::atomic<bool> const& done) {
    std::map<std::string, std::size_t> seen;
    std::map<std::string, bool> finished;
    while (!done) {
        for (auto const& id : ids) {
            auto const progress = workspace.job_progress(id);
            for (auto i = seen[id]; i < progress.size(); ++i) {
                auto const& p = progress[i];
                std::string line = "progress " + id;
                if (p.contains("progress") && p["progress"].is_number())
                    line += " " + std::to_string(static_cast<int>(p["progress"].get<double>() * 100 + 0.5)) + "%";
                if (p.contains("message") && p["message"].is_string() && !p["message"].get<std::string>().empty())
                    line += " " + p["message"].get<std::string>();
                std::cout << line << std::endl;
            }
            seen[id] = progress.size();
            if (!finished[id]) {
                if (auto finish = workspace.job_finish(id)) {
                    finished[id] = true;
                    std::cout << "finished " << id << " " << finish->dump() << std::endl;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The records API's form of a time: "2006-01-02 15:04:05.000Z", `ago` before now; with `stamp`, the
// form of the stamps the computers write: "2006-01-02T15:04:05.000Z".
std::string records_time_now(std::chrono::seconds ago = std::chrono::seconds(0), bool stamp = false) {
    auto const now = std::chrono::system_clock::now() - ago;
    auto const secs = std::chrono::system_clock::to_time_t(now);
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[40];
    std::strftime(text, sizeof text, stamp ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
    return out;
}

// The helpers that asked for a records session (their agent hosts run).
struct Hosts {
    std::mutex mutex;
    std::set<std::string> helpers;
    bool has(std::string const& id) {
        std::lock_guard lock(mutex);
        return helpers.contains(id);
    }
};

std::string text_of(Value const& record, char const* key) {
    auto const it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
Value const& member(Value const& record, char const* key) {
    static Value const none;
    auto const it = record.find(key);
    return it != record.end() ? *it : none;
}
std::string as_json_text(std::string const& text) { return Value(text).dump(); }
bool is_true(Value const& value) { return value.is_boolean() && value.get<bool>(); }

// Adds to `devices` those named by presence entries of `hosts` that it does not hold yet.
void note_hosting_devices(palvenor::fakes::RecordsApi const& records, Hosts& hosts, std::vector<std::string>& devices) {
    for (auto const& preferences : records.records("preferences")) {
        auto const& presence = member(preferences, "desktop_presence");
        if (!presence.is_object()) continue;
        for (auto const& [key, entry] : presence.items()) {
            (void)key;
            if (!entry.is_object()) continue;
            auto const device = text_of(entry, "device");
            if (!device.empty() && hosts.has(text_of(entry, "helper")) && std::ranges::find(devices, device) == devices.end())
                devices.push_back(device);
        }
    }
}

// The writes of chat messages a logged request carried (a batch carries several): method, record id
// ("" for a create) and body.
struct MessageWrite {
    std::string method;
    std::string record;
    Value body;
};
std::vector<MessageWrite> message_writes(palvenor::fakes::LoggedRequest const& request) {
    std::string const records_path = "/api/collections/ai_chat_messages/records";
    std::vector<MessageWrite> out;
    auto add = [&](std::string method, std::string const& url, Value body) {
        if (method == "GET" || !url.starts_with(records_path)) return;
        auto id = url.size() > records_path.size() ? url.substr(records_path.size() + 1) : std::string();
        if (auto const query = id.find('?'); query != std::string::npos) id.resize(query);
        out.push_back(MessageWrite{std::move(method), std::move(id), std::move(body)});
    };
    if (request.path == "/api/batch") {
        auto const batch = Value::parse(request.body, nullptr, false);
        auto const& operations = member(batch, "requests");
        if (operations.is_array())
            for (auto const& op : operations)
                add(text_of(op, "method"), text_of(op, "url"), member(op, "body"));
    } else {
        add(request.method, request.path, Value::parse(request.body, nullptr, false));
    }
    return out;
}

// The person's side of one chat thread, as the web page would play it (see --chat).
struct ChatPlay {
    std::string text;
    std::string answer;
    std::string answer_after;  // a file whose existence lets the person answer
    std::string reads_fail_until;  // a file whose existence ends the failing reads of the claimed message
    std::string then;              // a second message of the person, written once `then_after` exists
    std::string then_after;
    std::size_t hosts = 1;          // the helpers whose devices must be present before the thread is made
    bool pinned = true;             // the thread is on the first of them
    std::chrono::seconds active_ago{0};  // how much older than its making the thread's `last_active` is
    bool report = false;
};

void play_chat(palvenor::fakes::RecordsApi& records, Hosts& hosts, ChatPlay const& play, std::atomic<bool> const& done) {
    auto say = [&](std::string const& line) {
        if (play.report) std::cout << line << std::endl;
    };
    std::string session;
    std::map<std::string, std::string> replies;  // record id -> last reported line
    std::set<std::string> asked, answered, decided, noticed, claimed;
    std::string title;
    std::size_t refused = 0;
    bool then_written = false;
    std::vector<std::string> devices;  // of the helpers' agent hosts, in the order they came
    std::size_t logged = 0;            // requests of the log looked at
    while (!done) {
        if (auto const now = records.refused_reads(); now != refused) {
            refused = now;
            say("claim reads refused: " + std::to_string(refused));
        }
        if (session.empty()) {
            note_hosting_devices(records, hosts, devices);
            if (!devices.empty() && devices.size() >= play.hosts) {
                // The workspace keeps when a thread was last written to: its missed-message catch-up
                // looks for threads by it.
                Value backend{{"kind", "acp"}, {"agent", "agent-codex"}, {"brand", "codex"}};
                if (play.pinned) backend["device"] = devices.front();
                Value thread{{"user", "user-1"}, {"title", ""}, {"last_active", records_time_now(play.active_ago)}, {"backend", backend}};
                // With more than one computer, a pinned thread is one its computer served a moment ago.
                if (play.pinned && play.hosts > 1) thread["relay_seen"] = records_time_now(std::chrono::seconds(0), true);
                auto made = records.write("ai_chat_sessions", std::nullopt, thread);
                if (made) {
                    session = text_of(*made, "id");
                    say("thread: " + backend.dump());
                    Value message{{"session", session}, {"role", "user"}, {"content", play.text}, {"seq", 1},
                                  {"extra", Value::object()}};
                    if (auto written = records.write("ai_chat_messages", std::nullopt, message); !written)
                        std::cerr << "the person's message was not stored: " << written.error() << std::endl;
                } else {
                    std::cerr << "the chat thread was not stored: " << made.error() << std::endl;
                }
            }
        } else {
            if (!play.then.empty() && !then_written && std::filesystem::exists(play.then_after)) {
                std::int64_t seq = 0;
                for (auto const& message : records.records("ai_chat_messages"))
                    if (text_of(message, "session") == session && member(message, "seq").is_number_integer())
                        seq = std::max(seq, member(message, "seq").get<std::int64_t>());
                Value message{{"session", session}, {"role", "user"}, {"content", play.then}, {"seq", seq + 1},
                              {"extra", Value::object()}};
                if (auto written = records.write("ai_chat_messages", std::nullopt, message); !written) {
                    std::cerr << "the person's second message was not stored: " << written.error() << std::endl;
                } else {
                    say("wrote: " + as_json_text(play.then));
                }
                then_written = true;
            }
            for (auto const& message : records.records("ai_chat_messages")) {
                if (text_of(message, "session") != session) continue;
                auto const id = text_of(message, "id");
                if (text_of(message, "role") == "notice") {
                    if (noticed.insert(id).second) say("notice: " + as_json_text(text_of(message, "content")));
                    continue;
                }
                if (text_of(message, "role") == "user") {
                    auto const& claim = member(member(message, "extra"), "relay_claim");
                    if (claim.is_object() && claimed.insert(id).second) {
                        say("claimed: " + as_json_text(text_of(message, "content")));
                        say("claim: " + Value{{"message", text_of(message, "content")}, {"device", text_of(claim, "device")}}.dump());
                    }
                    if (!claim.is_object()) claimed.erase(id);
                    continue;
                }
                if (text_of(message, "role") != "assistant") continue;
                auto const& extra = member(message, "extra");
                if (text_of(message, "kind") == "approval") {
                    if (!asked.contains(id)) {
                        asked.insert(id);
                        say("approval: " + as_json_text(text_of(member(extra, "pending"), "summary")));
                    }
                    auto const outcome = text_of(extra, "decided");
                    bool const may_answer = play.answer_after.empty() || std::filesystem::exists(play.answer_after);
                    if (!play.answer.empty() && may_answer && outcome.empty() && !answered.contains(id)) {
                        Value changed = extra.is_object() ? extra : Value::object();
                        changed["remote_choice"] = play.answer;
                        if (records.write("ai_chat_messages", id, Value{{"extra", changed}})) {
                            answered.insert(id);
                            say("answered: " + play.answer);
                        }
                    }
                    if (!outcome.empty() && !decided.contains(id)) {
                        decided.insert(id);
                        say("approval decided: " + outcome);
                    }
                    continue;
                }
                if (!text_of(message, "kind").empty()) continue;
                bool const growing = is_true(member(extra, "streaming"));
                char const* state = growing ? "reply streaming: " : is_true(member(extra, "stopped")) ? "reply stopped: " : "reply finished: ";
                auto const line = state + as_json_text(text_of(message, "content"));
                if (replies[id] != line) {
                    replies[id] = line;
                    say(line);
                }
            }
            // What the helpers wrote into the person's messages.
            auto const requests = records.log_from(logged);
            logged += requests.size();
            std::map<std::string, std::string> persons;  // record id -> text
            for (auto const& message : records.records("ai_chat_messages"))
                if (text_of(message, "session") == session && text_of(message, "role") == "user")
                    persons[text_of(message, "id")] = text_of(message, "content");
            for (auto const& request : requests)
                for (auto const& write : message_writes(request))
                    if (auto const it = persons.find(write.record); !write.record.empty() && it != persons.end())
                        say("person's message written: " +
                            Value{{"message", it->second}, {"method", write.method}, {"body", write.body}}.dump());
            for (auto const& thread : records.records("ai_chat_sessions")) {
                if (text_of(thread, "id") != session) continue;
                auto const now = text_of(thread, "title");
                if (!now.empty() && now != title) {
                    title = now;
                    say("title: " + as_json_text(title));
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // What the chat was left with.
    for (auto const& message : records.records("ai_chat_messages"))
        if (!session.empty() && text_of(message, "session") == session && text_of(message, "role") == "user")
            say("person's message stored: " + message.dump());
    for (auto const& thread : records.records("ai_chat_sessions"))
        if (!session.empty() && text_of(thread, "id") == session) say("thread stored: " + thread.dump());
    int streaming = 0;
    int open = 0;
    for (auto const& message : records.records("ai_chat_messages")) {
        if (session.empty() || text_of(message, "session") != session || text_of(message, "role") != "assistant") continue;
        auto const& extra = member(message, "extra");
        if (text_of(message, "kind") == "approval") open += text_of(extra, "decided").empty() ? 1 : 0;
        else if (text_of(message, "kind").empty()) streaming += is_true(member(extra, "streaming")) ? 1 : 0;
    }
    say("left: " + std::to_string(streaming) + " replies streaming, " + std::to_string(open) + " approvals open");
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool approve = false;
    bool print_reports = false;
    std::string mode;
    std::string owner;
    Value roots = Value::array();
    std::vector<Value> jobs;
    std::vector<Value> taken;
    std::vector<std::string> secrets;
    ChatPlay chat;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--owner" && i + 1 < argc) {
            owner = argv[++i];
        } else if (arg == "--approve") {
            approve = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') mode = argv[++i];
        } else if (arg == "--root" && i + 1 < argc) {
            std::string const root_arg = argv[++i];
            auto const eq = root_arg.find('=');
            if (eq == std::string::npos || eq == 0) return usage();
            Value root = Value::object();
            root["name"] = root_arg.substr(0, eq);
            root[std::string(palvenor::platform::system_key())] = root_arg.substr(eq + 1);
            roots.push_back(root);
        } else if ((arg == "--job" || arg == "--taken") && i + 1 < argc) {
            Value job = Value::parse(argv[++i], nullptr, false);
            if (!job.is_object() || !job.contains("id") || !job["id"].is_string()) {
                std::cerr << "a job is a JSON object with an \"id\" text\n";
                return 2;
            }
            (arg == "--job" ? jobs : taken).push_back(job);
        } else if (arg == "--helper" && i + 1 < argc) {
            secrets.emplace_back(argv[++i]);
        } else if (arg == "--chat" && i + 1 < argc) {
            chat.text = argv[++i];
        } else if (arg == "--answer" && i + 1 < argc) {
            chat.answer = argv[++i];
        } else if (arg == "--answer-after" && i + 1 < argc) {
            chat.answer_after = argv[++i];
        } else if (arg == "--fail-claim-reads-until" && i + 1 < argc) {
            chat.reads_fail_until = argv[++i];
        } else if (arg == "--then" && i + 1 < argc) {
            chat.then = argv[++i];
        } else if (arg == "--then-after" && i + 1 < argc) {
            chat.then_after = argv[++i];
        } else if (arg == "--hosts" && i + 1 < argc) {
            chat.hosts = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--unpinned") {
            chat.pinned = false;
        } else if (arg == "--thread-active-ago" && i + 1 < argc) {
            chat.active_ago = std::chrono::seconds(std::atoll(argv[++i]));
        } else if (arg == "--report") {
            print_reports = true;
        } else {
            return usage();
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

    FakeWorkspace workspace(port);
    if (workspace.port() <= 0) {
        std::cerr << "could not listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    // Agents: the records API with one user and one Codex agent, and sessions for that user.
    palvenor::fakes::RecordsApi records;
    records.mount(workspace.server());
    records.set_user_agents("user-1", Value::array({Value{{"id", "agent-codex"},
                                                          {"name", "Codex"},
                                                          {"agent_acp_brands", Value::array({"codex"})},
                                                          {"agent_acp_brand", "codex"},
                                                          {"agent_local_access", true}}}));
    records.put("preferences", Value{{"user", "user-1"}, {"desktop_presence", Value::object()}});
    if (!chat.reads_fail_until.empty())
        records.fail_reads_after_claim("ai_chat_messages", [file = chat.reads_fail_until] { return std::filesystem::exists(file); });
    Hosts hosts;
    workspace.set_session_minter([&records, &hosts](std::string const& helper_id) {
        {
            std::lock_guard lock(hosts.mutex);
            hosts.helpers.insert(helper_id);
        }
        return Value{{"token", records.mint_token("user-1", std::chrono::hours(1))}, {"user", "user-1"}};
    });
    workspace.set_auto_approve(approve, mode);
    workspace.set_owner_name(owner);
    if (!roots.empty()) workspace.set_roots(roots);
    std::vector<std::string> ids;
    for (auto const& job : jobs) {
        ids.push_back(job["id"].get<std::string>());
        workspace.add_job(job);
    }
    for (auto const& job : taken) {
        ids.push_back(job["id"].get<std::string>());
        workspace.add_taken_job(job);
    }
    for (auto const& secret : secrets) workspace.add_helper(secret);
    std::cout << workspace.address() << std::endl;

    std::atomic<bool> done{false};
    std::thread reporter;
    if (print_reports) reporter = std::thread([&] { report(workspace, ids, done); });
    if (chat.then.empty() != chat.then_after.empty()) return usage();
    chat.report = print_reports;
    std::thread person;
    if (!chat.text.empty()) person = std::thread([&] { play_chat(records, hosts, chat, done); });
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    if (reporter.joinable()) reporter.join();
    if (person.joinable()) person.join();
    return 0;
}
