#include "helper/agent-host/src/host/jobs.h"

#include <functional>
#include <set>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/setup/lanes/teardown.h"
#include "helper/agent-host/src/setup/task/folder.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "helper/agent-host/src/tools/accounts.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using json::Value;

template <class T>
using Maybe = std::expected<T, PbError>;

Maybe<void> dropped(PbResult const& answer) {
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace

Task<Maybe<Value>> JobsHandler::thread_record(std::string record_id) {
    co_return co_await pb_get(*m_parts.client, "ai_chat_sessions", std::move(record_id), "id,backend,relay_seen");
}

Task<Maybe<Value>> JobsHandler::message_record(std::string record_id) {
    co_return co_await pb_get(*m_parts.client, "ai_chat_messages", std::move(record_id), "id,extra");
}

Task<Maybe<void>> JobsHandler::patch_thread(std::string record_id, Value body) {
    auto answer = co_await pb_update(*m_parts.client, "ai_chat_sessions", std::move(record_id), std::move(body));
    co_return dropped(answer);
}

Task<Maybe<void>> JobsHandler::patch_message(std::string record_id, Value body) {
    auto answer = co_await pb_update(*m_parts.client, "ai_chat_messages", std::move(record_id), std::move(body));
    co_return dropped(answer);
}

Task<Maybe<void>> JobsHandler::patch_messages(std::vector<std::pair<std::string, Value>> updates) {
    std::vector<BatchOp> ops;
    ops.reserve(updates.size());
    for (auto& [id, body] : updates) ops.emplace_back(BatchUpdate{"ai_chat_messages", std::move(id), std::move(body)});
    auto answer = co_await pb_batch(*m_parts.client, std::move(ops));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Maybe<void>{};
}

Task<Maybe<Value>> JobsHandler::card_record(std::string card_id) {
    co_return co_await pb_get(*m_parts.client, "cards", std::move(card_id), "id,board");
}

Task<std::string> JobsHandler::board_repo_remote(std::string board_id) {
    ListQuery query{.filter = pb_bind_filter("board = {:board}", {{"board", board_id}}), .fields = "id,remote_url"};
    // Two asked for: a board with two or more repositories has none to offer, as one with none.
    auto list = co_await pb_list(*m_parts.client, "git_repositories", std::move(query), 1, 2);
    if (!list || list->size() != 1) co_return std::string();
    auto const& remote = json::member_or_null(list->front(), "remote_url");
    co_return remote.is_string() ? remote.get<std::string>() : std::string();
}

Task<Maybe<Value>> JobsHandler::claim_kickoff(std::string kickoff_id, std::string device_id) {
    Value body = Value::object();
    body["device"] = std::move(device_id);
    co_return co_await pb_request(*m_parts.client, Method::Post,
                                  fmt::format("/v1/agent-kickoffs/{}/claim", pb_encode(kickoff_id)), std::move(body));
}

Task<Maybe<void>> JobsHandler::defer_kickoff(std::string kickoff_id, std::string reason) {
    Value body = Value::object();
    body["reason"] = std::move(reason);
    auto answer = co_await pb_request(*m_parts.client, Method::Post,
                                      fmt::format("/v1/agent-kickoffs/{}/defer", pb_encode(kickoff_id)),
                                      std::move(body));
    co_return dropped(answer);
}

Task<Maybe<Records>> JobsHandler::my_kickoffs() {
    auto answer = co_await pb_request(*m_parts.client, Method::Get, "/v1/agent-kickoffs/mine");
    if (!answer) co_return Maybe<Records>(std::unexpected(std::move(answer.error())));
    Records items;
    if (auto const* list = json::member(*answer, "items"); list && list->is_array())
        for (auto const& item : *list) items.push_back(item);
    co_return Maybe<Records>(std::move(items));
}

Task<std::expected<ThreadList, PbError>> JobsHandler::recent_threads(std::string since) {
    co_return co_await read_recent_threads(*m_parts.client, std::move(since));
}

Task<Maybe<Records>> JobsHandler::recent_messages(std::string thread_record_id, std::string since) {
    co_return co_await read_recent_messages(*m_parts.client, std::move(thread_record_id), std::move(since));
}

Task<std::expected<ThreadList, PbError>> read_recent_threads(PbClient& client, std::string since) {
    auto const session = co_await pb_session(client);
    ListQuery query{.filter = pb_bind_filter("user = {:uid} && last_active >= {:since}",
                                             {{"uid", session.user}, {"since", since}}),
                    .sort = "-last_active",
                    .fields = "id,backend,relay_seen"};
    auto threads = co_await pb_list(client, "ai_chat_sessions", std::move(query), 1, 50);
    if (!threads) co_return std::unexpected(std::move(threads.error()));
    // The workspace need not move a thread's `last_active` for a person's message: the threads of
    // the person's messages made or written again since then (a claim written into one that waited
    // long) are listed too, whatever their stamp (the user's own threads alone: the second read asks
    // for them by the user as well as by id). Either read failing leaves the threads of the first to
    // the pass; the next pass looks for the others again.
    ListQuery made{.filter = pb_bind_filter("role = 'user' && (created >= {:since} || updated >= {:since})",
                                            {{"since", since}}),
                   .sort = "-updated",
                   .fields = "session"};
    auto messages = co_await pb_list(client, "ai_chat_messages", std::move(made), 1, 200);
    if (!messages) {
        host_log(fmt::format("agent host: could not read the person's recent messages for their threads: {}",
                             pb_error_text(messages.error())));
        co_return ThreadList{std::move(*threads), true};
    }
    std::set<std::string> known;
    for (auto const& t : *threads) known.emplace(json::text_or_empty(t, "id"));
    QueryPairs pairs{{"uid", session.user}};
    std::string ids;
    for (auto const& m : *messages) {
        std::string const id(json::text_or_empty(m, "session"));
        if (id.empty() || !known.insert(id).second) continue;
        auto const name = fmt::format("t{}", pairs.size());
        ids += fmt::format("{}id = {{:{}}}", ids.empty() ? "" : " || ", name);
        pairs.emplace_back(name, id);
    }
    if (ids.empty()) co_return ThreadList{std::move(*threads), false};
    ListQuery more{.filter = pb_bind_filter(fmt::format("user = {{:uid}} && ({})", ids), pairs),
                   .fields = "id,backend,relay_seen"};
    auto const wanted = static_cast<std::uint32_t>(pairs.size() - 1);
    auto others = co_await pb_list(client, "ai_chat_sessions", std::move(more), 1, wanted);
    if (!others) {
        host_log(fmt::format("agent host: could not read the threads of the person's recent messages: {}",
                             pb_error_text(others.error())));
        co_return ThreadList{std::move(*threads), true};
    }
    threads->insert(threads->end(), std::make_move_iterator(others->begin()), std::make_move_iterator(others->end()));
    co_return ThreadList{std::move(*threads), false};
}

Task<Maybe<Records>> read_recent_messages(PbClient& client, std::string thread_record_id, std::string since) {
    // Made since then, or changed since then: a record written again lately (a claim written into a
    // message that waited long, the end of a reply begun long ago) counts whenever it was made.
    ListQuery const query{.filter = pb_bind_filter("session = {:s} && (created >= {:since} || updated >= {:since})",
                                                   {{"s", thread_record_id}, {"since", since}}),
                          .sort = "seq,created"};
    Records all;
    std::set<std::string, std::less<>> listed;
    for (std::uint32_t page = 1;; ++page) {
        auto items = co_await pb_list(client, "ai_chat_messages", query, page, kRecentMessagesPage);
        if (!items) co_return std::unexpected(std::move(items.error()));
        // The thread may change between two pages: a record stored meanwhile before the end of the
        // last page pushes its last record onto this one, where it is listed once (one deleted meanwhile
        // pulls this page's first record onto the last, unread until the next pass). A page that
        // brings nothing new ends the read as a short one does.
        bool fresh = false;
        for (auto& item : *items) {
            auto const id = json::text_or_empty(item, "id");
            if (!id.empty() && !listed.emplace(id).second) continue;
            fresh = true;
            all.push_back(std::move(item));
        }
        if (items->size() < kRecentMessagesPage || !fresh) co_return all;
    }
}

Task<std::expected<Records, Error>> JobsHandler::user_agents() {
    using Result = std::expected<Records, Error>;
    auto answer = co_await pb_request(*m_parts.client, Method::Get, "/api/user/agents");
    if (!answer) co_return Result(fail(fmt::format("agent list failed: {}", pb_error_text(answer.error()))));
    auto const settings = m_parts.settings->host_settings();
    auto agents = agents_with_token_flags(*answer, *m_parts.settings, settings.workspace);
    co_return Result(std::move(agents));
}

Task<Records> JobsHandler::live_desktops() {
    if (!m_parts.presence) co_return Records{};
    co_return co_await m_parts.presence->live_devices();
}

Task<Records> JobsHandler::listed_desktops() {
    if (!m_parts.presence) co_return Records{};
    co_return co_await m_parts.presence->listed_devices();
}

Value JobsHandler::brand_switches() {
    auto const linked = m_parts.settings->host_settings().linked;
    Value out = Value::object();
    out["claude"] = linked.claude;
    out["codex"] = linked.codex;
    out["antigravity"] = linked.antigravity;
    out["cursor"] = linked.cursor;
    out["grok"] = linked.grok;
    return out;
}

std::string JobsHandler::own_helper_id() { return m_parts.settings->host_settings().helper_id; }

std::vector<std::string> JobsHandler::models_of_brand(std::string brand) {
    if (!m_parts.setup) return {};
    std::lock_guard lock(m_parts.setup->mutex);
    auto it = m_parts.setup->models.find(brand);
    return it == m_parts.setup->models.end() ? std::vector<std::string>{} : it->second;
}

Task<std::expected<std::string, Error>> JobsHandler::stage_attachments(std::string session_id,
                                                                              std::string file_path,
                                                                              std::string file_name) {
    if (!m_parts.agents) co_return std::expected<std::string, Error>(fail("unknown agent session"));
    co_return co_await agent::stage_attachments(*m_parts.client, *m_parts.agents, std::move(session_id),
                                                std::move(file_path), std::move(file_name), m_parts.staging);
}

Task<std::optional<std::filesystem::path>> JobsHandler::task_folder(std::string board_id, std::string folder_text) {
    // What the blocking work reads, gathered here and then handed to it.
    struct Work {
        HostSettings settings;
        std::vector<paths::RootEntry> roots;
        std::string repo;
        std::string text;
    } work;
    work.repo = co_await board_repo_remote(std::move(board_id));
    work.settings = m_parts.settings->host_settings();
    work.text = std::string(text::trim_white_space(folder_text));
    // A prefixed text resolves through its root; a "~" or full path must lie inside one (or a clone root).
    work.roots = co_await roots_fetch(*m_parts.client, *m_parts.settings, work.text);
    auto resolve = [work = std::move(work)]() -> std::optional<std::filesystem::path> {
        try {
            return resolve_task_folder(work.settings, work.roots, work.repo, work.text).folder;
        } catch (...) {
            return std::nullopt;
        }
    };
    auto folder = co_await run_blocking(m_pool, std::move(resolve));
    co_return folder;
}

Task<Maybe<void>> JobsHandler::answer_change(std::string change_id, Value body) {
    auto answer = co_await pb_request(*m_parts.client, Method::Post,
                                      fmt::format("/v1/agent-changes/{}/answer", pb_encode(change_id)),
                                      std::move(body));
    co_return dropped(answer);
}

Task<void> JobsHandler::card_heartbeat(std::string card_id, std::string agent_id) {
    co_await agent::card_heartbeat(*m_parts.client, std::move(card_id), std::move(agent_id));
}

Task<std::expected<Value, CallStatus>> JobsHandler::post_kickoff_permission(std::string kickoff_id, Value body) {
    co_return co_await agent::post_kickoff_permission(*m_parts.client, std::move(kickoff_id), std::move(body));
}

Task<void> JobsHandler::dismiss_card_question(std::string card_id, std::string question_id) {
    co_await agent::dismiss_card_question(*m_parts.client, std::move(card_id), std::move(question_id));
}

std::optional<KeepAwakeHold> JobsHandler::hold_awake() {
    // The power request waits to see the system's inhibitor stay up: that runs on the host's pool for
    // blocking work, never on the host's event loop, whose every chat would stall meanwhile.
    AwakeRunner run;
    if (auto agents = m_parts.agents) {
        run = [agents = std::move(agents)](std::function<void()> job) { asio::post(agents->pool, std::move(job)); };
    } else {
        run = [pool = &m_pool](std::function<void()> job) { asio::post(*pool, std::move(job)); };
    }
    return m_parts.settings->awake_hold(std::move(run));
}

Task<void> JobsHandler::teardown_task(std::string folder) {
    co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends
    if (folder.empty() || !m_parts.agents) co_return;
    TeardownParts parts{m_parts.agents, m_parts.client, m_parts.worktrees};
    (void)co_await agent::teardown_task(parts, std::filesystem::path(folder));
}

Task<void> JobsHandler::after_turn(std::string cwd) { co_await teardown_task(std::move(cwd)); }

Task<std::expected<void, CallStatus>> JobsHandler::report_task_usage(std::string card_id, Value record) {
    co_return co_await agent::report_task_usage(*m_parts.client, std::move(card_id), std::move(record));
}

Task<std::string> JobsHandler::billing_kind(std::string brand) {
    Programs programs;
    if (m_parts.settings) programs = m_parts.settings->host_settings().programs;
    auto const claude = text::trimmed(fill_program_defaults(std::move(programs)).claude_code);
    try {
        co_return co_await run_blocking(m_probes, [brand = std::move(brand), claude] {
            return agent::billing_kind(brand, claude);
        });
    } catch (...) {
        co_return std::string();  // the worker failed: the kind cannot be told
    }
}

std::shared_ptr<JobsHandler> host_jobs_new(JobsParts parts) { return std::make_shared<JobsHandler>(std::move(parts)); }

}  // namespace palvenor::agent
