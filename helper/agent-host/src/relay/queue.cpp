/*
 * Moves a chat's waiting user messages through their claims and prepares them for the agent. A
 * batch is picked from the thread, leaving out what already runs or is taken, and spawned with its
 * newest message; claiming stamps the stored copies and records their cids, and the end of the
 * task releases them. The thread's messages and the chat's claims sit behind separate locks, and
 * where both are held the thread's is taken first. The rest readies a turn: a notice when earlier
 * context is gone, and the files the message refers to.
 */
#include "helper/agent-host/src/relay/queue.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/chat/thread/items.h"
#include "helper/agent-host/src/relay/records.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/staging.h"
#include "helper/agent-host/src/stream/attachments.h"

namespace palvenor::agent {
namespace {

using json::Value;

// A `staged_path` the workspace sent is kept only when it is the name staging builds for the entry
// and that file is in the session's working folder; any other could point the agent anywhere.
bool staged_here(Value const& entry, std::string const& cwd) {
    auto const& staged = json::member_or_null(entry, "staged_path");
    if (!staged.is_string() || cwd.empty()) return false;
    // The name is rebuilt from the entry's own path and label, and the sent one must equal it
    // exactly.
    auto const expected = attachment_path(json::text_or_empty(entry, "file_path"), json::text_or_empty(entry, "label"));
    if (!expected || *expected != staged.get_ref<std::string const&>()) return false;
    std::error_code error;
    // With the error code given, a file that cannot be examined counts as not there instead of
    // throwing.
    return std::filesystem::is_regular_file(std::filesystem::path(cwd) / *expected, error);
}

}  // namespace

// `cid` is passed on its own because the message is moved into the claim run, while the clean-up
// afterwards still needs it. That clean-up also happens when no claim function is set.
Task<void> claim_task(HeldChatHandle chat, ChatMessage message, std::optional<std::vector<ChatMessage>> batch,
                      std::string cid) {
    co_await pass_through_executor();
    if (auto const& claim = chat->relay->options.claim_relay) co_await claim(chat, std::move(message), std::move(batch));
    {
        std::lock_guard lock(chat->state_mutex);
        chat->state.claims.end_task(cid);
    }
    if (chat->relay->hub) forget_in_flight(*chat->relay->hub, cid);
}

Value relay_claim_now(Relay const& relay) {
    return Value{{"device", relay.device}, {"at", iso_timestamp_ms(relay.wall_now())}};
}

Task<void> claim_queued_messages(std::vector<ChatMessage> batch, HeldChatHandle chat, Placement placement,
                                 std::optional<Value> claim) {
    co_await pass_through_executor();
    // The thread's sync writes these claims: none is stamped once the host's stop began.
    if (chat->relay->stopping.load()) co_return;
    // One claim serves the whole batch, so all its messages carry the same time.
    if (!claim) claim = relay_claim_now(*chat->relay);
    {
        auto locked = co_await lock_thread(chat->thread);
        for (auto const& message : batch) {
            // A message that has left the thread is skipped here, yet its cid is still taken
            // below.
            auto* stored = message_by_cid(locked->messages, message_cid(message));
            if (!stored) continue;
            (*stored)["relay_claim"] = *claim;
            stored->erase("queued");
            stored->erase("relay_context");
            if (placement == Placement::Yes) (*stored)["placement"] = "placed";
        }
    }
    {
        std::lock_guard lock(chat->state_mutex);
        for (auto const& message : batch) chat->state.claims.take(message_cid(message));
    }
    // Told after both locks are released, so a woken watcher finds the claims complete and need
    // not wait for them.
    notify_thread_watchers(chat->thread);
    request_relay_publish(*chat);
}

Task<void> run_next_batch(HeldChatHandle chat) {
    co_await pass_through_executor();
    std::vector<ChatMessage> batch;
    {
        // Both locks are held together so the messages and the claims are seen at one moment.
        auto locked = co_await lock_thread(chat->thread);
        std::lock_guard lock(chat->state_mutex);
        auto const& claims = chat->state.claims;
        batch = next_user_batch(locked->messages, claims.offered_cids());
        // With a, b and c waiting and b already running, a and c remain; when nothing remains, no
        // task is spawned.
        drop_messages_in_sets(batch, claims.running_cids(), claims.taken_cids());
    }
    if (batch.empty()) co_return;
    // Copied before the batch is moved away in the same call.
    auto newest = batch.back();
    spawn_with_chat(*chat, std::move(newest), std::move(batch));
}

Task<void> note_fresh_context(HeldChatHandle chat, ChatMessage message, bool opened_anew) {
    co_await pass_through_executor();
    // A turn counter of 0 means there was no earlier context to lose, and a kickoff starts its own
    // work, so neither gets the notice.
    if (!opened_anew || is_kickoff(message) || session_turn_counter(*chat->session) == 0) co_return;
    auto locked = co_await lock_thread(chat->thread);
    // A notice already marked in the thread is not repeated.
    if (fresh_context_marked(locked->messages) != true) locked->messages.push_back(fresh_context_notice());
}

Task<void> stage_context_files(HeldChatHandle chat, ChatMessage& message, ImagesOnly images_only) {
    co_await pass_through_executor();
    if (!message.is_object() || !json::member_or_null(message, "context_refs").is_array()) co_return;
    auto const snapshot = session_snapshot(*chat->session);
    // The entries are changed in place, so the caller's message carries the results.
    for (auto& entry : message["context_refs"]) {
        if (json::member_or_null(entry, "kind") != "file") continue;
        if (json::is_set(json::member_or_null(entry, "staged_path"))) {
            if (staged_here(entry, snapshot.cwd)) continue;
            // A path that fails the check is removed before anything else, so even an entry
            // skipped below, such as a non-image under ImagesOnly, does not keep it.
            entry.erase("staged_path");
        }
        auto const& path = json::member_or_null(entry, "file_path");
        if (!path.is_string() || path.get_ref<std::string const&>().empty()) continue;
        bool const image = attachment_is_image(entry);
        if (images_only == ImagesOnly::Yes && !image) continue;
        auto staged = co_await chat->relay->jobs->stage_attachments(snapshot.session_id, path.get<std::string>(),
                                                                   std::string(json::text_or_empty(entry, "label")));
        if (staged) {
            entry["staged_path"] = std::move(*staged);
        } else {
            // One failed file does not stop the others; only an image carries the error on in its
            // entry.
            host_log(fmt::format("agent host: file staging failed: {}", staged.error().text));
            if (image) entry["stage_error"] = staged.error().text;
        }
    }
}

}  // namespace palvenor::agent
