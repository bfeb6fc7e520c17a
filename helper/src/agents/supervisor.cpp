/*
 * Runs the agent host of one workspace on a thread of its own, starting and stopping it as the
 * workspace's answer and the agents lock allow. The thread body prepares a pool for blocking work,
 * registers a shared entry and drives the supervisor's coroutine on a single io_context until it
 * ends. A round reads the workspace's answer when due, looks at the lock, starts or stops the
 * host, then writes the status. Blocking steps run on the pool while the coroutine waits for them,
 * so member state needs no lock. The shared entry lets the process's exit raise a stop, wait for
 * the thread and kill the adapters of a host still running.
 */
#include "helper/src/agents/supervisor.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/status.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/src/agents/agents.h"
#include "helper/src/agents/device.h"
#include "helper/src/agents/agent_files.h"
#include "helper/src/home/registries.h"
#include "helper/src/agents/host_services.h"
#include "helper/src/agents/tokens.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/log.h"
#include "platform/http.h"

namespace palvenor::helper {

namespace fs = std::filesystem;
using agent::Task;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by a supervisor's thread and the process's exit. The flag is atomic and polled without a
// lock; the mutex guards the agent state handle.
struct Running {
    std::atomic<bool> exit{false};
    std::mutex mutex;
    agent::AgentStateHandle agents;  // the running host's agent state, while one runs
};

// Never destroyed: an agents thread may still leave the set while the process's exit runs.
std::mutex& g_running_mutex = *new std::mutex;
// Waited on with g_running_mutex until the set is empty, and notified whenever an entry leaves it.
std::condition_variable& g_running_changed = *new std::condition_variable;
// Keyed by address, so that a thread can remove its entry with the bare pointer. The shared
// pointer lets the exit path keep an entry it copied after the thread has erased it.
std::map<Running*, std::shared_ptr<Running>>& g_running = *new std::map<Running*, std::shared_ptr<Running>>;

// Puts a new entry in the set, where the exit path finds its flag. It must be paired with
// leave_running, or an exit waits its full time for a supervisor that is gone.
std::shared_ptr<Running> enter_running() {
    auto entry = std::make_shared<Running>();
    std::lock_guard lock(g_running_mutex);
    g_running.emplace(entry.get(), entry);
    return entry;
}

void leave_running(Running* entry) {
    {
        // The lock ends with this block, before the notification, so a woken waiter can take the
        // mutex at once.
        std::lock_guard lock(g_running_mutex);
        g_running.erase(entry);
    }
    g_running_changed.notify_all();
}

// Kills the process groups of every adapter of a host that did not stop in time.
void kill_adapters_of(agent::AgentState& state) {
    // Polls for about a second, as the host may hold the adapter lock. The deadline keeps a lock
    // that is not released from holding up the process's exit.
    auto const until = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        if (auto guard = state.adapter_lock.try_lock()) {
            // The adapters are taken out of the state while its lock is held. One already reaped
            // is passed over, because the system may have given its pid to another process.
            for (auto& adapter : agent::take_all_adapters(state))
                if (adapter && adapter->process.pid() > 0 && !adapter->process.reaped()) adapter->process.kill_and_reap();
            return;
        }
        if (Clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Compares two wishes with one fact each round: whether the owner's switch is on, whether another
// process holds the lock, and whether m_host exists. The host should run when the switch is on and
// the lock is not held elsewhere.
class Supervisor {
public:
    Supervisor(AgentsStart start, asio::thread_pool& pool, std::shared_ptr<Running> running)
        : m_start(std::move(start)),
          m_workspace(m_start.config.workspace),
          m_pool(pool),
          m_running(std::move(running)) {}

    // Ends normally through the stopping branch, after the host has been stopped. The check falls
    // between rounds, so a stop raised during a round takes effect once that round is done, and
    // one raised during the wait cuts the wait short.
    Task<void> run() {
        m_agent_home = agent_host_home();
        agent::HttpSettings settings;
        settings.connect_limit = m_start.limits.request;
        settings.exchange_limit = m_start.limits.request;
        settings.follow_redirects = false;
        // If no client can be built with the configured limits, one with the default limits is
        // tried; both leave redirects off.
        if (auto made = agent::HttpClient::build(settings)) m_client = std::move(*made);
        else if (auto fallback = agent::HttpClient::build(agent::HttpSettings{.follow_redirects = false}))
            m_client = std::move(*fallback);
        co_await blocking([this] {
            learn_device();
            return 0;
        });
        for (;;) {
            if (stopping()) {
                co_await stop_check();
                co_return;
            }
            co_await round();
            co_await wait();
        }
    }

private:
    // The agents end with their runner, whatever ends it.
    bool stopping() const {
        // The runner's stop flag is read unchecked and so must be set, while runner_ended may be
        // null. The exit flag comes from stop_agents_supervisors.
        return m_start.stop->load() || m_running->exit.load() || (m_start.runner_ended && m_start.runner_ended->load());
    }

    // Runs work on the pool and resumes the coroutine when it is done, so lambdas may capture the
    // caller's locals by reference. The work must return an int, hence the "return 0" in lambdas
    // that have no result.
    template <class F>
    Task<int> blocking(F work) {
        co_return co_await agent::run_blocking(m_pool, std::move(work));
    }

    // Device id; a failure leaves it empty and keeps the text for the status.
    void learn_device() {
        // An id once learned is kept for the supervisor's life; until then every round tries
        // again.
        if (!m_device.empty()) return;
        auto id = device_id(m_agent_home);
        if (id) {
            m_device = *id;
            m_device_error.clear();
        } else {
            m_device_error = id.error().text;
        }
    }

    // The order matters: the switch and the lock are brought up to date first, the host is started
    // or stopped by them, and the status is written last from the outcome.
    Task<void> round() {
        // Refresh and read.
        bool const asked = take_agents_refresh(m_workspace);
        // With the default limits a read at 0 s is followed by one in the first round at 30 s or
        // later. A failed read leaves m_last_read alone, so a read that was due is tried again in
        // the next round.
        if (asked || !m_last_read || Clock::now() - *m_last_read >= m_start.limits.reread) co_await read();

        co_await blocking([this] {
            learn_device();
            auto const holder = read_agents_lock(m_agent_home, m_workspace, m_start.limits.lock);
            // A lock held under this process's own pid does not count as held elsewhere; otherwise
            // the supervisor would stop its own host.
            m_held_elsewhere = holder && holder->pid != static_cast<std::uint32_t>(::getpid());
            return 0;
        });
        if (m_device.empty()) {
            // Without a device id no host can start; the next round tries again.
            co_await blocking([this] {
                status_agents_error(*m_start.status, m_device_error, "");
                return 0;
            });
            co_return;
        }
        // Empty means the host should run; otherwise it holds the reason it should not. The switch
        // is looked at first, so a workspace that is both off and held elsewhere reports "off".
        std::optional<std::string> state;
        if (!m_on) state = "off";
        else if (m_held_elsewhere) state = "held";

        // Set by start_agents when it fails, so that the report does not replace the error it has
        // just written. Cleared here because it concerns one round.
        m_skip_report = false;
        if (!state && !m_host) co_await start_agents();
        else if (state && m_host) co_await stop_running(*state);
        if (m_skip_report) co_return;
        co_await report(state);
    }

    // Brings the switch, the agent settings and the Gemini key here. On failure m_on keeps its
    // value, so a running host goes on through an outage of the workspace.
    Task<void> read() {
        auto const answer = co_await read_self(*m_client, m_workspace, m_start.secret);
        if (!answer) {
            m_read_error = answer.error().text;
            agents_log_line(fmt::format("could not read Run my agents here: {}", answer.error().text));
            co_return;
        }
        // Points into the answer, which lives in this coroutine's frame until the pool work has
        // finished.
        json::Value const* self = &*answer;
        co_await blocking([this, self] {
            auto const& helper = json::member_or_null(*self, "helper");
            if (auto const* settings = json::member(helper, "agent_settings"))
                if (auto read = workspace_settings_from_value(*settings))
                    save_workspace_settings(m_start.home, m_workspace, *read);
            // A missing or non-string key leaves the kept one alone, while an empty string removes
            // it through keep_gemini_key.
            if (auto const* key = json::member(*self, "gemini_key"); key && key->is_string())
                keep_gemini_key(m_start.home, m_start.config, key->get<std::string>());
            return 0;
        });
        // Anything but a boolean true counts as off, including a missing "helper" or "agents".
        auto const& on = json::member_or_null(json::member_or_null(*answer, "helper"), "agents");
        m_on = on.is_boolean() && on.get<bool>();
        m_last_read = Clock::now();
        m_read_error.reset();
    }

    // Goes through lock, first session, records connection and host start. The first failure is
    // kept in `failure` and skips the steps after it; a success returns before the failure
    // handling below.
    Task<void> start_agents() {
        std::optional<Error> failure;
        co_await blocking([this, &failure] {
            // Three outcomes: an error when the lock could not be taken, a holder when another app
            // has it, and an empty value when it is now held here.
            auto taken = take_agents_lock(m_agent_home, m_workspace, "helper", m_start.limits.lock);
            if (!taken) failure = taken.error();
            else if (*taken) failure = Error{fmt::format("{} holds the agents on this computer", (*taken)->app)};
            return 0;
        });
        if (!failure) {
            auto source = new_session_source(m_workspace, m_start.secret, m_start.limits.session);
            // Asked for before the records connection, so that a refusal because agents are off
            // arrives with its own kind. The source keeps this session for the client that shares
            // it next.
            auto first = co_await source->session(std::nullopt);
            if (!first) failure = first.error();
            std::shared_ptr<agent::PbClient> records;
            if (!failure) {
                std::shared_ptr<agent::SessionSource> shared = source;
                auto connected = co_await agent::pb_connect(without_trailing_slashes(m_workspace), shared);
                if (connected) records = std::move(*connected);
                else failure = connected.error();
            }
            if (!failure) {
                agent::HostStartInputs inputs;
                inputs.device_id = m_device;
                inputs.agent_dir = m_start.home / "agents";
                inputs.app_kind = "helper";
                inputs.helper_id = m_start.config.helper_id;
                inputs.records = records;
                inputs.context = new_workspace_services(m_start.home, m_start.config);
                // The host's start cannot fail: what it cannot read from the workspace it goes without.
                m_host = std::make_unique<agent::HostHandle>(
                    co_await agent::start_host(std::move(inputs), m_start.limits.host));
                agents_log_line(fmt::format("running your agents on this computer (device {}).", m_device));
                register_agents_handle(m_workspace, m_start.workspace_key, m_host->host->host_state, m_host->agent,
                                       m_host->live, m_host->host->executor);
                // From here the process's exit can find the adapters of this host. The guard lasts
                // to the end of the block, so no co_await may be added after it.
                std::lock_guard lock(m_running->mutex);
                m_running->agents = m_host->agent;
            }
        }
        if (!failure) co_return;
        // The refusal stands in for a read of the switch. Recording the time defers the next due
        // read by a full reread period, and the next round reports "off" instead of an error.
        if (is(*failure, SessionFailure::AgentsOff)) {
            m_on = false;
            m_last_read = Clock::now();
            m_skip_report = true;
            co_return;
        }
        agents_log_line(fmt::format("could not start: {}", failure->text));
        std::string const* text = &failure->text;
        co_await blocking([this, text] {
            status_agents_error(*m_start.status, *text, m_device);
            return 0;
        });
        m_skip_report = true;
    }

    // Stops the running host; `why` goes into the log line.
    Task<void> stop_running(std::string const& why) {
        agents_log_line(fmt::format("stopping ({}).", why));
        co_await end_host();
    }

    // Undoes start_agents, and also runs when no host was started. The handle is unregistered
    // before the host stops, and the lock is freed last, so that another process cannot take the
    // workspace's agents while this host still runs.
    Task<void> end_host() {
        remove_agents_handle(m_workspace);
        if (m_host) {
            // Moved out first, so m_host is already empty while the stop is awaited.
            agent::HostHandle handle = std::move(*m_host);
            m_host.reset();
            co_await agent::stop_host(std::move(handle));
        }
        {
            // Cleared after the host has stopped, not before: until then an exit that runs out of
            // patience still finds the adapters to kill.
            std::lock_guard lock(m_running->mutex);
            m_running->agents.reset();
        }
        set_running_agent_tasks(m_workspace, 0);
        co_await blocking([this] {
            free_agents_lock(m_agent_home, m_workspace, m_start.limits.lock);
            return 0;
        });
    }

    Task<void> stop_check() { co_await end_host(); }

    // An empty state means the host should be running; a value is the reason it is not.
    Task<void> report(std::optional<std::string> const& state) {
        if (!state) {
            if (!m_host) co_return;
            std::optional<std::string> lost;
            bool any_linked = false;
            co_await blocking([this, &lost, &any_linked] {
                auto const linked = load_agents_config(m_start.home).linked;
                any_linked = linked.claude || linked.codex || linked.cursor || linked.grok || linked.antigravity;
                // Takes the lock again in each report of a running host, which shows whether it is
                // still held here. The linked tools are read in the same trip to the pool.
                auto taken = take_agents_lock(m_agent_home, m_workspace, "helper", m_start.limits.lock);
                if (!taken) lost = taken.error().text;
                else if (*taken) lost = fmt::format("{} holds the agents on this computer", (*taken)->app);
                return 0;
            });
            if (lost) {
                // This process no longer holds the lock: another may take the workspace's agents.
                agents_log_line(fmt::format("stopping: {}", *lost));
                // The host ends before the error is written, so the status does not say the agents
                // have stopped while they still run.
                co_await end_host();
                std::string const* text = &*lost;
                co_await blocking([this, text] {
                    status_agents_error(*m_start.status, *text, m_device);
                    return 0;
                });
                co_return;
            }
            // The host keeps running with no tool linked; the status says so in place of a task
            // count.
            if (!any_linked) {
                co_await blocking([this] {
                    status_agents_no_tools(*m_start.status, m_device);
                    return 0;
                });
                co_return;
            }
            auto const status = agent::agent_status(*m_host->agent);
            auto const& running = json::member_or_null(json::member_or_null(status, "capacity"), "running");
            // The count may be stored as an unsigned or a signed number, so both are read. A
            // stored 3 gives 3 either way; a negative, missing or non-numeric value leaves 0.
            std::uint32_t count = 0;
            if (running.is_number_unsigned()) count = static_cast<std::uint32_t>(running.get<std::uint64_t>());
            else if (running.is_number_integer() && running.get<std::int64_t>() >= 0)
                count = static_cast<std::uint32_t>(running.get<std::int64_t>());
            set_running_agent_tasks(m_workspace, count);
            co_await blocking([this, count] {
                status_agents_running(*m_start.status, count, m_device);
                return 0;
            });
            co_return;
        }
        // m_on starts as false, so before the first successful read the state is "off" without the
        // owner having chosen it. Later failures do not come here, and the last known state is
        // shown.
        if (*state == "off" && !m_last_read && m_read_error) {
            // Until the switch has been read once, the status says why it could not be.
            std::string const* text = &*m_read_error;
            co_await blocking([this, text] {
                status_agents_error(*m_start.status, *text, m_device);
                return 0;
            });
            co_return;
        }
        // A state that lasts is logged once: off, off, held gives two lines.
        if (*state != m_last_logged) {
            agents_log_line(agents_state_text(*state, m_device).message);
            m_last_logged = *state;
        }
        std::string const* reason = &*state;
        co_await blocking([this, reason] {
            status_agents_state(*m_start.status, *reason, m_device);
            return 0;
        });
    }

    // Sleeps in short naps so that a stop or a requested refresh is noticed within about one nap.
    // The last nap is cut to the time left: with the defaults, 10 s is at most about 40 naps of
    // 250 ms.
    Task<void> wait() {
        auto const deadline = Clock::now() + m_start.limits.round;
        while (Clock::now() < deadline && !stopping() && !agents_refresh_pending(m_workspace))
            co_await agent::sleep_for(std::min<Clock::duration>(m_start.limits.nap, deadline - Clock::now()));
    }

    // Must stay declared before m_workspace, which is initialised from it because the
    // constructor's parameter has been moved from by then.
    AgentsStart const m_start;
    std::string const m_workspace;
    asio::thread_pool& m_pool;
    std::shared_ptr<Running> const m_running;

    fs::path m_agent_home;
    // Empty until device_id succeeds; no host starts without it.
    std::string m_device;
    std::string m_device_error;
    std::shared_ptr<agent::HttpClient> m_client;
    std::unique_ptr<agent::HostHandle> m_host;
    bool m_on = false;
    bool m_held_elsewhere = false;
    bool m_skip_report = false;
    // The last successful read, or the last refusal because agents are off; empty while the switch
    // is unknown.
    std::optional<Clock::time_point> m_last_read;
    std::optional<std::string> m_read_error;  // the last failed read's text, until a read succeeds
    std::string m_last_logged;
};

}  // namespace

// Limits not set here keep their defaults, such as the four blocking threads.
SupervisorLimits short_supervisor_limits() {
    SupervisorLimits l;
    l.round = std::chrono::milliseconds(300);
    l.reread = std::chrono::milliseconds(30'000);
    l.nap = std::chrono::milliseconds(50);
    l.request = std::chrono::milliseconds(10'000);
    l.exit_wait = std::chrono::milliseconds(5'000);
    // About ten rounds of 300 ms fit into this period.
    l.lock.live = std::chrono::seconds(3);
    // A claim's retries a second apart (not 25 s) and a catch-up pass every 2 s.
    l.host.flow.retry_unit = std::chrono::milliseconds(40);
    l.host.catch_up = std::chrono::seconds(2);
    return l;
}

// The strings are taken by value because the coroutine's frame must own them across its waits. The
// client is held by reference and must outlive the task.
agent::Task<std::expected<json::Value, Error>> read_self(agent::HttpClient& client, std::string workspace,
                                                         std::string secret) {
    agent::HttpRequest request;
    request.method = "GET";
    // Trailing slashes are cut first, so an address ending in "//" still gets a single slash
    // before "v1".
    request.url = fmt::format("{}/v1/helpers/self", without_trailing_slashes(std::move(workspace)));
    request.headers.push_back({"Authorization", fmt::format("Helper {}", secret)});
    request.max_body = platform::kWorkspaceAnswerCap;
    // Copied because the request is moved into send, and the too-large message below needs the
    // address.
    std::string const url = request.url;
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(Error{agent::unreachable_error(answer.error()).message});
    // Redirects are not followed, so a 302 arrives here and is a failure like a 404 or a 500.
    if (answer->status() < 200 || answer->status() > 299)
        co_return fail(
            fmt::format("the workspace answered {}", platform::http_status_text(static_cast<int>(answer->status()))));
    auto body = co_await answer->read_all();
    if (!body && body.error().kind == agent::HttpFailure::TooLarge)
        co_return fail(fmt::format("could not reach the workspace: {}", platform::answer_too_large_text(url)));
    if (!body) co_return std::unexpected(Error{agent::unreachable_error(body.error()).message});
    auto value = json::read_strict(*body);
    if (!value) co_return std::unexpected(value.error());
    co_return std::move(*value);
}

// The entry's name starts with the workspace and a space, the prefix change_workspace_tokens keeps
// entries by. The lambda returns whether it changed anything; false skips the write, so the same
// key arriving with every read is stored once.
void keep_gemini_key(fs::path const& home, Config const& config, std::string const& key) {
    auto const name = token_key(config.workspace, kGeminiName);
    auto changed = change_workspace_tokens(token_place(home, config), [&](AgentTokens& tokens) {
        if (!key.empty()) {
            auto it = tokens.find(name);
            if (it != tokens.end() && it->second == key) return false;
            tokens[name] = key;
            return true;
        }
        return tokens.erase(name) > 0;
    });
    if (!changed) agents_log_line(fmt::format("could not keep the Gemini key: {}", changed.error().text));
}

void agents_thread_main(AgentsStart start) {
    set_log_tag(log_tag());
    std::unique_ptr<asio::thread_pool> pool;
    try {
        // Starting threads can throw. The failure is logged and the thread ends before it has
        // entered the running set.
        pool = std::make_unique<asio::thread_pool>(start.limits.blocking_threads);
    } catch (std::exception const& e) {
        agents_log_line(fmt::format("could not start: {}", e.what()));
        return;
    }
    // Each worker of the pool carries the runner's log tag: one task per worker, held until all run.
    {
        // A worker that has taken one task blocks in it until all have arrived, so no worker can
        // take two. With four threads, four tasks reach four different workers. The latch is
        // shared because workers may still be leaving it when this thread goes on.
        auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(start.limits.blocking_threads));
        for (std::size_t i = 0; i < start.limits.blocking_threads; ++i)
            asio::post(*pool, [all, tag = log_tag()] {
                set_log_tag(tag);
                all->arrive_and_wait();
            });
        all->wait();
    }
    auto running = enter_running();
    {
        asio::io_context io(1);
        // While the coroutine waits for the pool, the io_context may have nothing queued. Without
        // this guard run_one would then stop the context and return at once, and the loop below
        // would spin without resuming the coroutine.
        auto work = asio::make_work_guard(io);
        std::atomic<bool> done{false};
        Supervisor supervisor(std::move(start), *pool, running);
        // The handler runs on this thread, inside run_one. An exception out of run() ends the loop
        // just as a normal return does, and its text is logged when it is a std::exception.
        asio::co_spawn(io, supervisor.run(), [&done](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (std::exception const& e) {
                    agents_log_line(fmt::format("could not go on: {}", e.what()));
                } catch (...) {
                }
            }
            done = true;
        });
        while (!done.load()) io.run_one();
        io.stop();
    }
    // Waits for the workers before the entry leaves the set, so the exit path does not take this
    // supervisor for finished while pool work is running.
    pool->join();
    leave_running(running.get());
}

std::thread start_agents_thread(AgentsStart start) {
    fill_agent_log_sink();
    // A process that ends without stopping its runners stops their supervisors before its statics go.
    static std::once_flag at_exit;
    // Registered once per process, however many workspaces start a thread. When the supervisors
    // have already left, the handler finds an empty set and does not wait.
    std::call_once(at_exit, [] { std::atexit([] { stop_agents_supervisors(); }); });
    return spawn_with_log_tag([start = std::move(start)]() mutable { agents_thread_main(std::move(start)); });
}

// Copies what it is given by reference, so the caller's objects need not outlive the call. Null
// limits mean the defaults.
std::thread start_agents_thread(fs::path const& home, fs::path const& workspace_dir, Config const& config,
                                std::string const& secret, std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<std::atomic<bool>> runner_ended, std::shared_ptr<LiveStatus> status,
                                std::shared_ptr<SupervisorLimits const> const& limits) {
    AgentsStart start{.home = home,
                      .workspace_key = workspace_dir.filename().string(),
                      .config = config,
                      .secret = secret,
                      .stop = std::move(stop),
                      .runner_ended = std::move(runner_ended),
                      .status = std::move(status),
                      .limits = limits ? *limits : SupervisorLimits{}};
    return start_agents_thread(std::move(start));
}

// Leaves the loops to end by themselves first, and kills adapters only for entries still in the
// set afterwards. With a 5 s wait and two hosts left whose adapter locks stay taken, this takes
// about 7 s.
void stop_agents_supervisors(std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<Running>> left;
    {
        std::unique_lock lock(g_running_mutex);
        for (auto& [key, entry] : g_running) entry->exit = true;
        // Waiting releases the mutex, which leave_running needs to erase its entry. An empty set
        // returns at once.
        g_running_changed.wait_for(lock, wait, [] { return g_running.empty(); });
        for (auto& [key, entry] : g_running) left.push_back(entry);
    }
    for (auto const& entry : left) {
        agent::AgentStateHandle agents;
        {
            // Held just for the copy, so a supervisor clearing its handle in end_host need not
            // wait for the killing.
            std::lock_guard lock(entry->mutex);
            agents = entry->agents;
        }
        if (agents) kill_adapters_of(*agents);
    }
}

void stop_agents_supervisors() { stop_agents_supervisors(SupervisorLimits{}.exit_wait); }

}  // namespace palvenor::helper
