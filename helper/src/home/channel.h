#pragma once
// An unbounded channel between threads: any number of senders, one receiver. The receiver sees the
// end once every sender is gone; a sender learns that the receiver is gone from send's answer.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace palvenor::helper {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    int senders = 0;
    bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) { add(); }
    Sender(Sender const& other) : m_state(other.m_state) { add(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (or this sender was reset).
    bool send(T value) const {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver) return false;
            m_state->items.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }
    // False once the receiver is gone (or this sender was reset).
    bool receiver_open() const {
        if (!m_state) return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver;
    }
    // Drops this sender now.
    void reset() {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->ready.notify_all();
        m_state.reset();
    }

private:
    void add() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
class Receiver {
public:
    enum class Status { Value, Timeout, Closed };
    struct Received {
        Status status;
        std::optional<T> value;
    };

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { reset(); }

    // Waits at most `limit` for the next value; Closed once every sender is gone and nothing is left.
    Received recv_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_state->mutex);
        bool woke = m_state->ready.wait_for(lock, limit, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (!m_state->items.empty()) {
            T value = std::move(m_state->items.front());
            m_state->items.pop_front();
            return {Status::Value, std::move(value)};
        }
        return {woke ? Status::Closed : Status::Timeout, std::nullopt};
    }
    // Drops the receiving end: later sends answer false.
    void reset() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver = false;
        m_state->items.clear();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace palvenor::helper
