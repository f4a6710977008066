#pragma once

// An unbounded multi-producer, single-consumer FIFO channel between threads. Values arrive in the
// order they were sent. Sending fails once the receiver is gone; receiving reports the end once
// every sender is gone and nothing is left to take.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane_dac_emulator {

// A value that could not be sent because the receiver is gone, handed back to the sender.
template <typename T> struct SendError {
    T value;
};

enum class TryRecvError {
    // Nothing is queued now, but a sender may still send.
    Empty,
    // Nothing is queued and every sender is gone.
    Disconnected,
};

namespace detail {

// A mutex is fine here: channels carry a message a second or a client at a time, never points.
template <typename T> struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders { 1 };
    bool receiver_alive { true };
};

}

template <typename T> class Receiver;

template <typename T> class Sender {
public:
    // A sender without a receiver, as a moved-from one is: every send fails.
    Sender() = default;
    Sender(const Sender& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    Sender& operator=(Sender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value` for the receiver, or hands it back if the receiver is gone.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value)
    {
        if (!m_state)
            return std::unexpected(SendError<T> { std::move(value) });
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return std::unexpected(SendError<T> { std::move(value) });
            m_state->queue.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return {};
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release()
    {
        if (!m_state)
            return;
        bool last;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->ready.notify_one();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T> class Receiver {
public:
    Receiver(Receiver&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
    {
    }
    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits for the next value; std::nullopt once every sender is gone and the queue is empty.
    [[nodiscard]] std::optional<T> recv()
    {
        if (!m_state)
            return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take_front();
    }

    // Waits for the next value for `timeout` at most; std::nullopt if none came in that time, or
    // once every sender is gone and the queue is empty.
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout)
    {
        if (!m_state)
            return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait_for(
            lock, timeout, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return take_front();
    }

    // The next value if one is queued now.
    [[nodiscard]] std::expected<T, TryRecvError> try_recv()
    {
        if (!m_state)
            return std::unexpected(TryRecvError::Disconnected);
        std::lock_guard lock(m_state->mutex);
        if (auto value = take_front())
            return std::move(*value);
        return std::unexpected(
            m_state->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    // Called with the mutex held.
    std::optional<T> take_front()
    {
        if (m_state->queue.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        return value;
    }

    void release()
    {
        if (!m_state)
            return;
        std::deque<T> unreceived;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            unreceived.swap(m_state->queue);
        }
        // Destroyed outside the lock: a value's destructor may block or use a channel itself.
        unreceived.clear();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T> [[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return { Sender<T>(state), Receiver<T>(state) };
}

}
