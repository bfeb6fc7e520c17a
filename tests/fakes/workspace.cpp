/*
 * Answers a helper's HTTP requests on a loopback port from state held in memory, which a test sets
 * and reads through the public methods. A routed request is logged, waits while its path is held,
 * takes a scripted answer if one is queued, and otherwise reaches its handler. Pairing files the
 * hash of a helper's secret; approval ties that hash to a helper id, and authorize finds the id
 * again from the secret in later requests. The state is guarded by m_mutex, and m_changed wakes
 * long polls, held requests and waiting tests, so changes they wait for are followed by a notify.
 */
#include "fakes/workspace.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace palvenor::fakes {

namespace {

// HTTP header names compare without regard to case, so Content-Type finds content-type. The casts
// matter because std::tolower is undefined for a negative char, which a byte above 127 may be.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits what follows the first '?' into pairs, in order and with duplicates kept. From
// /x?kind=app&&flag come (kind, app) and (flag, empty): the empty part between the ampersands is
// skipped, and a part without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string const& target) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string name(part.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        // Decoding comes after the split, so an encoded %26 or %3D inside a value does not cut it.
        // The true also turns '+' into a space.
        out.emplace_back(httplib::detail::decode_url(name, true), httplib::detail::decode_url(value, true));
    }
    return out;
}

// With exceptions switched off, a body that does not parse becomes a discarded value instead of
// throwing. Handlers that need a certain shape test is_object or is_discarded before they read it.
Value body_json(std::string const& body) { return Value::parse(body, nullptr, false); }

// The request being answered on this thread that the log already holds.
thread_local httplib::Request const* t_logged = nullptr;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (auto const& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

// Query names, unlike header names, match by exact case; the first of several equal names wins.
std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
    for (auto const& [n, v] : query)
        if (n == name) return v;
    return std::nullopt;
}

Value RecordedRequest::json() const { return body_json(body); }

// Lowercase hex of the SHA-256 digest, 64 characters. The secret_hash of a pairing request must
// have this same form, because it is compared as text with the hash of the secret sent later.
std::string FakeWorkspace::secret_hash(std::string const& secret) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(secret.data()), secret.size());
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

FakeWorkspace::FakeWorkspace(int port) {
    // A held request or a long poll keeps its worker thread until it ends, so the pool needs room
    // for several of them beside the ordinary requests.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    m_server.set_keep_alive_timeout(2);
    m_server.set_read_timeout(10, 0);
    m_server.set_write_timeout(10, 0);
    // The routes go in before the server starts, so the first request already finds them.
    install_routes();
    m_port = m_serving.start(m_server, port);
    if (m_port <= 0) throw std::runtime_error("the fake workspace could not listen on 127.0.0.1");
}

// Sets the flag and wakes the waiters before stopping the server: a handler could otherwise sit in
// a hold for up to two minutes or in a poll for up to sixty seconds. The lock is released first
// because woken handlers need it to go on.
FakeWorkspace::~FakeWorkspace() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_serving.stop();
}

std::string FakeWorkspace::address() const { return fmt::format("http://127.0.0.1:{}", m_port); }

// Marks the request as logged on this thread, which the error handler checks, then copies it into
// the log. The copy is built before the lock is taken, and the notify lets wait_for_requests count
// again.
void FakeWorkspace::record(httplib::Request const& req) {
    t_logged = &req;
    {
        RecordedRequest r{.method = req.method, .path = req.path, .target = req.target,
                          .query = parse_query(req.target), .headers = {}, .body = req.body};
        for (auto const& [n, v] : req.headers) r.headers.emplace_back(n, v);
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(r));
    }
    m_changed.notify_all();
}

// Wraps a handler so that the request is logged before anything can delay or replace its answer. A
// test can therefore see that a held request has arrived while it is still waiting.
void FakeWorkspace::route(std::string const& method, std::string const& pattern, Handler handler) {
    auto wrapped = [this, method, handler = std::move(handler)](httplib::Request const& req, httplib::Response& res) {
        record(req);
        {
            std::unique_lock lock(m_mutex);
            // Holds go by path alone, so one hold stops every routed method on that path. After
            // two minutes the request goes on even if the hold is still there.
            m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_stopping || !m_held.contains(req.path); });
        }
        if (apply_script(req, res)) return;
        handler(req, res);
    };
    if (method == "GET") m_server.Get(pattern, wrapped);
    else if (method == "POST") m_server.Post(pattern, wrapped);
    else if (method == "PUT") m_server.Put(pattern, wrapped);
    else if (method == "PATCH") m_server.Patch(pattern, wrapped);
    else if (method == "DELETE") m_server.Delete(pattern, wrapped);
    else if (method == "OPTIONS") m_server.Options(pattern, wrapped);
    else throw std::invalid_argument("the fake workspace routes no " + method);
}

// Answers for the same method and path queue up and are used in the order they were added. A times
// of zero or less never runs out, so answers queued behind it are not reached until clear_scripts.
void FakeWorkspace::script(std::string const& method, std::string const& path, Scripted answer, int times) {
    std::lock_guard lock(m_mutex);
    m_scripts[{method, path}].push_back({std::move(answer), times});
}

void FakeWorkspace::hold(std::string const& path, bool held) {
    {
        std::lock_guard lock(m_mutex);
        if (held) m_held.insert(path);
        else m_held.erase(path);
    }
    m_changed.notify_all();
}

void FakeWorkspace::clear_scripts() {
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
}

bool FakeWorkspace::apply_script(httplib::Request const& req, httplib::Response& res) {
    Scripted answer;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_scripts.find({req.method, req.path});
        if (it == m_scripts.end() || it->second.empty()) return false;
        auto& front = it->second.front();
        // Copied out under the lock, since the entry may be popped on the next line and the delay
        // below must not depend on it.
        answer = front.answer;
        // With times at 2, the first request leaves 1 and the second reaches 0 and removes the
        // entry, so the third gets the next script or the real handler.
        if (front.times > 0 && --front.times == 0) it->second.pop_front();
    }
    if (answer.delay.count() > 0) {
        std::unique_lock lock(m_mutex);
        // Waiting on m_changed rather than sleeping lets the destructor cut the delay short. Other
        // notifies only recheck the flag and do not shorten it.
        m_changed.wait_for(lock, answer.delay, [&] { return m_stopping; });
    }
    res.status = answer.status;
    for (auto const& [n, v] : answer.headers) res.set_header(n.c_str(), v);
    // The response announces 100 bytes, but the provider gives up before it writes one, so the
    // client meets a body that breaks off.
    if (answer.drop) {
        res.set_content_provider(
            100, answer.content_type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return true;
    }
    res.set_content(answer.body, answer.content_type.c_str());
    return true;
}

void FakeWorkspace::answer(httplib::Response& res, int status, Value const& body) const {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::vector<RecordedRequest> FakeWorkspace::requests() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<RecordedRequest> FakeWorkspace::requests(std::string const& method, std::string const& path) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (auto const& r : m_log)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

// Counts matching requests over the whole log, not from the time of the call. If two are already
// logged, a count of 2 returns at once and a count of 3 waits for one more.
bool FakeWorkspace::wait_for_requests(std::string const& method, std::string const& path, std::size_t count,
                                      std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            return static_cast<std::size_t>(std::count_if(m_log.begin(), m_log.end(), [&](RecordedRequest const& r) {
                       return r.method == method && r.path == path;
                   })) >= count;
        },
        limit);
}

// The predicate runs with m_mutex held, so it reads the members directly, as wait_for_requests
// does. It is tested at once and after each notify; the result is false if it still fails at the
// limit.
bool FakeWorkspace::wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, done);
}

// Gives the helper's id, or writes the 401 itself and gives nothing, so a caller just returns on
// an empty result. It takes and releases m_mutex, so handlers call it before they lock.
std::optional<std::string> FakeWorkspace::authorize(httplib::Request const& req, httplib::Response& res) {
    std::string const auth = req.get_header_value("Authorization");
    if (auth.starts_with("Helper ")) {
        std::string const hash = secret_hash(auth.substr(7));
        std::lock_guard lock(m_mutex);
        auto it = m_helper_by_hash.find(hash);
        // Looking up m_removed with [] adds a false entry for an id not seen before, so even this
        // check is a write and needs the lock.
        if (it != m_helper_by_hash.end() && !m_removed[it->second]) return it->second;
    }
    answer(res, 401, Value{{"detail", "This helper is not known here."}});
    return std::nullopt;
}

// Needs m_mutex held by the caller. The copy gets online set to true while a poll is open or for
// less than 90 seconds after the last one ended: 89 seconds ago counts, 90 does not. The stored
// record is left unchanged.
Value FakeWorkspace::self_record(std::string const& id) const {
    auto it = m_helpers.find(id);
    if (it == m_helpers.end()) return Value();
    Value record = it->second;
    auto looking = m_looking.find(id);
    auto last = m_last_look.find(id);
    if ((looking != m_looking.end() && looking->second > 0) ||
        (last != m_last_look.end() && std::chrono::steady_clock::now() - last->second < std::chrono::seconds(90)))
        record["online"] = true;
    return record;
}

// An empty id means the newest pairing. The pointer leads into the m_pairings vector, so it holds
// only while the caller keeps m_mutex and adds no pairing.
FakeWorkspace::Pairing* FakeWorkspace::find_pairing(std::string const& id) {
    if (m_pairings.empty()) return nullptr;
    if (id.empty()) return &m_pairings.back();
    for (auto& p : m_pairings)
        if (p.id == id) return &p;
    return nullptr;
}

// Needs m_mutex held. An empty mode falls back to the one in the pairing request, then to
// personal. The id comes from the counter add_helper also uses, so the two cannot give out the
// same one.
std::string FakeWorkspace::approve_locked(Pairing& p, std::string const& mode) {
    std::string const id = fmt::format("helper-{}", m_next_helper++);
    std::string chosen = mode;
    if (chosen.empty()) chosen = p.request.value("mode", "personal");
    m_helpers[id] = Value{{"id", id},
                          {"name", p.request.value("name", "")},
                          {"mode", chosen},
                          {"hostname", p.request.value("hostname", "")}};
    if (!m_owner_name.empty()) m_helpers[id]["owner_name"] = m_owner_name;
    m_helper_by_hash[p.request.value("secret_hash", "")] = id;
    p.state = Pairing::State::Approved;
    p.helper_id = id;
    return id;
}

void FakeWorkspace::install_routes() {
    std::string const b = kBase;
    // Requests that no route takes are logged too (and may be scripted).
    m_server.set_pre_routing_handler([](httplib::Request const&, httplib::Response&) {
        t_logged = nullptr;  // a connection's next request may sit at the same address
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_server.set_error_handler(httplib::Server::HandlerWithResponse([this](httplib::Request const& req, httplib::Response& res) {
        // A routed request that was answered with an error status also ends up here. It was logged
        // and offered its script already, so it is passed over; otherwise it would be logged twice
        // and could use up a second script.
        if (t_logged != &req) {
            record(req);
            if (apply_script(req, res)) return httplib::Server::HandlerResponse::Handled;
            if (res.body.empty()) answer(res, res.status, Value{{"detail", "Not found."}});
        }
        return httplib::Server::HandlerResponse::Handled;
    }));

    route("POST", b + "/pair", [this](auto const& req, auto& res) {
        Value request = body_json(req.body);
        if (!request.is_object()) return answer(res, 400, Value{{"detail", "The pairing request is not JSON."}});
        Value pairing;
        {
            std::lock_guard lock(m_mutex);
            // Pairings are not removed, so size plus one gives a fresh number: the first is
            // pairing-1 with CODE-1.
            auto const n = m_pairings.size() + 1;
            Pairing p{fmt::format("pairing-{}", n), fmt::format("CODE-{}", n), request};
            // Approval works on the local pairing before it is stored, so no poll can see it
            // pending in between.
            if (m_auto_approve) approve_locked(p, m_auto_mode);
            pairing = Value{{"id", p.id}, {"code", p.code}};
            m_pairings.push_back(std::move(p));
        }
        m_changed.notify_all();
        answer(res, 200, Value{{"pairing", pairing}});
    });

    route("GET", b + R"(/pair/([^/]+))", [this](auto const& req, auto& res) {
        std::lock_guard lock(m_mutex);
        Pairing* p = nullptr;
        for (auto& candidate : m_pairings)
            if (candidate.id == req.matches[1].str()) p = &candidate;
        if (!p) return answer(res, 404, Value{{"detail", "No such pairing."}});
        std::string const auth = req.get_header_value("Authorization");
        // The secret is checked before the state, so a wrong one gets 401 even when the code has
        // expired.
        if (!auth.starts_with("Helper ") || secret_hash(auth.substr(7)) != p->request.value("secret_hash", ""))
            return answer(res, 401, Value{{"detail", "This pairing belongs to another helper."}});
        switch (p->state) {
        case Pairing::State::Expired: return answer(res, 410, Value{{"detail", "This code has expired."}});
        case Pairing::State::Pending: return answer(res, 200, Value{{"status", "pending"}});
        case Pairing::State::Approved:
            return answer(res, 200, Value{{"status", "approved"}, {"helper", self_record(p->helper_id)}});
        }
    });

    route("GET", b + "/self", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        std::lock_guard lock(m_mutex);
        Value self{{"helper", self_record(*id)}, {"roots", m_roots}, {"apps", m_apps}};
        if (m_gemini_key) self["gemini_key"] = *m_gemini_key;  // agents: the workspace's Gemini key
        answer(res, 200, self);
    });

    route("PATCH", b + "/self", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        Value body = body_json(req.body);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
            return answer(res, 400, Value{{"detail", "A name is needed."}});
        {
            std::lock_guard lock(m_mutex);
            m_helpers[*id]["name"] = body["name"];
        }
        m_changed.notify_all();
        // The lock was dropped for the notify and is taken again here because self_record reads
        // maps that it guards.
        std::lock_guard lock(m_mutex);
        answer(res, 200, Value{{"helper", self_record(*id)}});
    });

    route("DELETE", b + "/self", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        {
            std::lock_guard lock(m_mutex);
            // The record and its hash stay in place; the mark alone makes authorize refuse the
            // secret from the next request on.
            m_removed[*id] = true;
        }
        m_changed.notify_all();
        res.status = 204;
    });

    route("PUT", b + "/self/manifest", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        Value body = body_json(req.body);
        // Any body that parses is accepted and replaces the last manifest; a refused one neither
        // replaces it nor counts.
        if (body.is_discarded()) return answer(res, 400, Value{{"detail", "The manifest is not JSON."}});
        Value missing;
        {
            std::lock_guard lock(m_mutex);
            m_manifest = body;
            ++m_manifest_count;
            missing = m_missing_icons;
        }
        m_changed.notify_all();
        answer(res, 200, Value{{"ok", true}, {"missing_icons", missing}});
    });

    route("PUT", b + R"(/self/icons/([^/]+))", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        {
            std::lock_guard lock(m_mutex);
            m_icons[req.matches[1].str()] = req.body;
        }
        m_changed.notify_all();
        res.status = 204;
    });

    route("GET", b + "/self/update", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        std::string const kind = req.get_param_value("kind");
        std::lock_guard lock(m_mutex);
        auto it = m_updates.find(kind);
        if (it == m_updates.end()) {
            res.status = 204;
            return;
        }
        answer(res, 200, it->second);
    });

    route("GET", b + "/self/jobs/next", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        long wait = 0;
        try {
            // A missing or non-numeric wait makes std::stol throw, which then means no waiting.
            wait = std::stol(req.get_param_value("wait"));
        } catch (...) {
            wait = 0;
        }
        // Keeps the wait between 0 and 60 seconds: a wait of 90 becomes 60000 ms and -5 becomes 0.
        // A cap from set_poll_hold can shorten it further.
        auto hold = std::chrono::milliseconds(std::clamp(wait, 0L, 60L) * 1000);
        std::unique_lock lock(m_mutex);
        if (m_poll_cap) hold = std::min(hold, *m_poll_cap);
        // Finds the oldest unclaimed job without taking it. The job stays queued, so each poll
        // offers it again until a claim comes in.
        auto offer = [&]() -> std::optional<std::string> {
            for (auto const& job_id : m_queue)
                if (!m_jobs[job_id].claimed) return job_id;
            return std::nullopt;
        };
        // Counted before the wait, which releases the lock, so self_record can report the helper
        // online meanwhile. A counter rather than a flag keeps this right when one helper has
        // several polls open.
        ++m_looking[*id];
        m_changed.wait_for(lock, hold, [&] { return m_stopping || m_recheck || offer(); });
        --m_looking[*id];
        m_last_look[*id] = std::chrono::steady_clock::now();
        // A job goes ahead of a recheck. The recheck flag is left set in that case, so a later
        // poll still delivers it.
        if (auto job_id = offer()) return answer(res, 200, Value{{"job", m_jobs[*job_id].job}, {"recheck", false}});
        if (m_recheck) {
            // There is one flag for all helpers, and the first poll to report it clears it.
            m_recheck = false;
            return answer(res, 200, Value{{"job", nullptr}, {"recheck", true}});
        }
        res.status = 204;
    });

    route("POST", b + R"(/self/jobs/([^/]*)/claim)", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        std::string const job_id = req.matches[1].str();
        Value body;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_jobs.find(job_id);
            if (it == m_jobs.end()) return answer(res, 404, Value{{"detail", "No such job."}});
            if (it->second.claimed) return answer(res, 409, Value{{"detail", "This job was taken."}});
            // The test above and this mark share one lock, so of two claims racing for a job one
            // gets it and the other gets 409.
            it->second.claimed = true;
            // Erases every entry with this id, since add_job may have queued the same id more than
            // once.
            m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), job_id), m_queue.end());
            body = Value{{"job", it->second.job}, {"run_token", "run-token-" + job_id}, {"roots", m_roots}};
        }
        m_changed.notify_all();
        answer(res, 200, body);
    });

    // Builds the handler for both kinds of report. The inner lambda captures by value because it
    // outlives this function.
    auto job_report = [this](bool finish) {
        return [this, finish](httplib::Request const& req, httplib::Response& res) {
            auto id = authorize(req, res);
            if (!id) return;
            std::string const job_id = req.matches[1].str();
            {
                std::lock_guard lock(m_mutex);
                auto it = m_jobs.find(job_id);
                if (it == m_jobs.end()) return answer(res, 404, Value{{"detail", "No such job."}});
                if (it->second.ended) return answer(res, 409, Value{{"detail", "This job has ended."}});
                if (finish) {
                    // A later finish replaces the earlier one and raises the count, so
                    // finish_count shows repeats. Finishing does not set ended; end_job does that.
                    it->second.finish = body_json(req.body);
                    ++it->second.finishes;
                }
                else
                    it->second.progress.push_back(body_json(req.body));
            }
            m_changed.notify_all();
            answer(res, 200, Value{{"ok", true}});
        };
    };
    route("POST", b + R"(/self/jobs/([^/]*)/progress)", job_report(false));
    route("POST", b + R"(/self/jobs/([^/]*)/finish)", job_report(true));

    route("PUT", b + "/self/agents", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        Value body = body_json(req.body);
        if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
            return answer(res, 400, Value{{"detail", Value{{"message", "Say on or off."}}}});
        {
            std::lock_guard lock(m_mutex);
            // Keeps the last switch sent by any helper, apart from the per-helper value below.
            // set_helper_agents leaves it alone.
            m_agents_on = body["on"].get<bool>();
            // Agents: the helper's own switch, and the next poll tells it to look again.
            m_helpers[*id]["agents"] = body["on"];
            m_recheck = true;
        }
        m_changed.notify_all();
        answer(res, 200, Value{{"ok", true}});
    });

    route("POST", b + "/self/session", [this](auto const& req, auto& res) {
        auto id = authorize(req, res);
        if (!id) return;
        std::lock_guard lock(m_mutex);
        // Agents: a helper whose switch is not on gets no session; a minter makes records tokens.
        auto const& record = m_helpers[*id];
        auto const on = record.find("agents");
        // Only a JSON true passes: a missing switch, a false, or another value such as the string
        // "true" gets 403.
        if (on == record.end() || *on != Value(true))
            return answer(res, 403, Value{{"detail", {{"code", "agents_off"}, {"message", "Run my agents here is off."}}}});
        // The minter is called with m_mutex held, so it has to work without the methods here that
        // lock. Without a minter the fixed m_session is sent.
        answer(res, 200, m_session_minter ? m_session_minter(*id) : m_session);
    });
}

std::vector<FakeWorkspace::Pairing> FakeWorkspace::pairings() const {
    std::lock_guard lock(m_mutex);
    return m_pairings;
}

std::string FakeWorkspace::approve_pairing(std::string const& id, std::string const& mode) {
    std::string helper_id;
    {
        std::lock_guard lock(m_mutex);
        Pairing* p = find_pairing(id);
        if (!p) throw std::invalid_argument("no such pairing: " + id);
        helper_id = approve_locked(*p, mode);
    }
    m_changed.notify_all();
    return helper_id;
}

// Changes only the pairing's state. A helper that was already approved through it keeps its record
// and can still authorize.
void FakeWorkspace::expire_pairing(std::string const& id) {
    {
        std::lock_guard lock(m_mutex);
        Pairing* p = find_pairing(id);
        if (!p) throw std::invalid_argument("no such pairing: " + id);
        p->state = Pairing::State::Expired;
    }
    m_changed.notify_all();
}

// Applies to approvals made after this call; records that exist already and those from add_helper
// do not get the name.
void FakeWorkspace::set_owner_name(std::string name) {
    std::lock_guard lock(m_mutex);
    m_owner_name = std::move(name);
}

// Affects pairing requests that arrive later; those already pending still need approve_pairing.
void FakeWorkspace::set_auto_approve(bool on, std::string const& mode) {
    std::lock_guard lock(m_mutex);
    m_auto_approve = on;
    m_auto_mode = mode;
}

// Registers a helper as if it had paired earlier, so the secret is accepted at once and no pairing
// appears in pairings().
std::string FakeWorkspace::add_helper(std::string const& secret, std::string const& name, std::string const& mode) {
    std::lock_guard lock(m_mutex);
    std::string const id = fmt::format("helper-{}", m_next_helper++);
    m_helpers[id] = Value{{"id", id}, {"name", name}, {"mode", mode}};
    m_helper_by_hash[secret_hash(secret)] = id;
    return id;
}

// Returns the stored record, without the online mark that self_record adds, and still does so
// after the helper is removed.
std::optional<Value> FakeWorkspace::helper(std::string const& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_helpers.find(id);
    if (it == m_helpers.end()) return std::nullopt;
    return it->second;
}

// A poll that has already passed authorize goes on waiting; the helper meets the 401 on its next
// request.
void FakeWorkspace::remove_helper(std::string const& id) {
    {
        std::lock_guard lock(m_mutex);
        m_removed[id] = true;
    }
    m_changed.notify_all();
}

void FakeWorkspace::set_roots(Value roots) {
    std::lock_guard lock(m_mutex);
    m_roots = std::move(roots);
}

void FakeWorkspace::set_apps(Value apps) {
    std::lock_guard lock(m_mutex);
    m_apps = std::move(apps);
}

std::optional<Value> FakeWorkspace::manifest() const {
    std::lock_guard lock(m_mutex);
    return m_manifest;
}

std::size_t FakeWorkspace::manifest_count() const {
    std::lock_guard lock(m_mutex);
    return m_manifest_count;
}

void FakeWorkspace::set_missing_icons(Value ids) {
    std::lock_guard lock(m_mutex);
    m_missing_icons = std::move(ids);
}

std::map<std::string, std::string> FakeWorkspace::icons() const {
    std::lock_guard lock(m_mutex);
    return m_icons;
}

void FakeWorkspace::set_update(std::string const& kind, std::optional<Value> offer) {
    std::lock_guard lock(m_mutex);
    if (offer)
        m_updates[kind] = std::move(*offer);
    else
        m_updates.erase(kind);
}

void FakeWorkspace::add_job(Value job) {
    {
        std::lock_guard lock(m_mutex);
        // The id is read before the job is moved from. Adding an id again replaces its record,
        // along with any progress and finish.
        std::string const id = job.value("id", "");
        m_jobs[id] = Job{std::move(job)};
        m_queue.push_back(id);
    }
    m_changed.notify_all();
}

// Stored as claimed and not queued: polls do not offer it and a claim gets 409, but progress and
// finish reports are accepted.
void FakeWorkspace::add_taken_job(Value job) {
    {
        std::lock_guard lock(m_mutex);
        std::string const id = job.value("id", "");
        m_jobs[id] = Job{std::move(job), true};
    }
    m_changed.notify_all();
}

void FakeWorkspace::set_recheck() {
    {
        std::lock_guard lock(m_mutex);
        m_recheck = true;
    }
    m_changed.notify_all();
}

// A poll that is already waiting has worked out its hold, so the cap counts from the next poll.
void FakeWorkspace::set_poll_hold(std::chrono::milliseconds cap) {
    std::lock_guard lock(m_mutex);
    m_poll_cap = cap;
}

bool FakeWorkspace::job_claimed(std::string const& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    return it != m_jobs.end() && it->second.claimed;
}

std::vector<Value> FakeWorkspace::job_progress(std::string const& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? std::vector<Value>{} : it->second.progress;
}

std::optional<Value> FakeWorkspace::job_finish(std::string const& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? std::nullopt : it->second.finish;
}

std::size_t FakeWorkspace::finish_count(std::string const& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? 0 : it->second.finishes;
}

// Copies the finish inside the predicate, while the lock is held. A finish that is already there
// returns at once, and the result is empty when the limit passes first.
std::optional<Value> FakeWorkspace::wait_for_finish(std::string const& id, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    std::optional<Value> out;
    m_changed.wait_for(lock, limit, [&] {
        auto it = m_jobs.find(id);
        if (it != m_jobs.end() && it->second.finish) out = it->second.finish;
        return out.has_value();
    });
    return out;
}

// Later progress and finish reports get 409, while what was reported before stays readable. An
// unknown id gets a new entry that is not queued.
void FakeWorkspace::end_job(std::string const& id) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs[id].ended = true;
    }
    m_changed.notify_all();
}

std::optional<bool> FakeWorkspace::agents_on() const {
    std::lock_guard lock(m_mutex);
    return m_agents_on;
}

void FakeWorkspace::set_session(Value answer) {
    std::lock_guard lock(m_mutex);
    m_session = std::move(answer);
}

// Sets the switch from the workspace's side and raises the recheck, so a waiting poll returns and
// the helper can look again.
void FakeWorkspace::set_helper_agents(std::string const& id, Value on) {
    {
        std::lock_guard lock(m_mutex);
        m_helpers[id]["agents"] = std::move(on);
        m_recheck = true;
    }
    m_changed.notify_all();
}

// Unlike set_helper_agents this raises no recheck, so the settings are seen when the helper next
// asks for its record.
void FakeWorkspace::set_agent_settings(std::string const& id, Value settings) {
    std::lock_guard lock(m_mutex);
    m_helpers[id]["agent_settings"] = std::move(settings);
}

// An empty optional leaves gemini_key out of the answer to GET self; a key holding JSON null would
// still appear there as null.
void FakeWorkspace::set_gemini_key(std::optional<Value> key) {
    std::lock_guard lock(m_mutex);
    m_gemini_key = std::move(key);
}

void FakeWorkspace::set_session_minter(std::function<Value(std::string const& helper_id)> minter) {
    std::lock_guard lock(m_mutex);
    m_session_minter = std::move(minter);
}

}  // namespace palvenor::fakes
