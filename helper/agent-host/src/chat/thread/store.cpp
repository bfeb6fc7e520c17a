#include "helper/agent-host/src/chat/thread/store.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace palvenor::agent {

Task<ChatThread::Locked> ChatThread::lock() {
    auto guard = co_await m_lock.lock();
    co_return Locked(std::move(guard), m_state);
}

Task<ChatThread::Locked> lock_thread(ThreadHandle const& thread) { return thread->lock(); }

Task<std::string> thread_field_text(ThreadHandle const& thread) {
    auto locked = co_await thread->lock();
    co_return locked->id;
}

void notify_thread_watchers(ThreadHandle const& thread) { thread->changes().notify_all(); }

std::string message_cid(ChatMessage const& message) {
    if (!message.is_object()) return {};
    auto it = message.find("cid");
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

namespace {
template <class Messages>
auto find_cid(Messages& messages, std::string_view cid) -> decltype(&messages.front()) {
    for (auto& m : messages) {
        if (!m.is_object()) continue;
        auto it = m.find("cid");
        bool const is_text = it != m.end() && it->is_string();
        if (is_text ? it->template get_ref<std::string const&>() == cid : cid.empty()) return &m;
    }
    return nullptr;
}
}  // namespace

ChatMessage* message_by_cid(std::vector<ChatMessage>& messages, std::string_view cid) {
    return find_cid(messages, cid);
}
ChatMessage const* message_by_cid(std::vector<ChatMessage> const& messages, std::string_view cid) {
    return find_cid(messages, cid);
}

std::string new_local_id() {
    static std::atomic<std::uint64_t> counter{0};
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("h{}{}", ns < 0 ? 0 : ns, counter.fetch_add(1));
}

std::string iso_timestamp_ms(std::int64_t unix_ms) {
    auto const secs = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    auto const ms = static_cast<int>(unix_ms - static_cast<std::int64_t>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace palvenor::agent
