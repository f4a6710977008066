#pragma once

// A bounded hand-off from exactly one producer thread to exactly one consumer thread. Its slots are
// made once and reused in place: the producer fills the next free slot and publishes it, the
// consumer uses the oldest published slot and frees it. Neither side ever waits for the other: a
// full ring refuses the producer, an empty one the consumer. A slot that keeps its storage (a
// vector refilled with `assign`) makes steady use free of allocations.

#include <atomic>
#include <cstddef>
#include <vector>

namespace quorvane_dac_emulator {

template <typename T> class SpscRing {
public:
    // `capacity` slots, at least one.
    explicit SpscRing(std::size_t capacity)
        : m_slots(capacity < 1 ? 1 : capacity)
    {
    }

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer only. Calls `fill(slot)` on the next free slot and publishes it; false, without
    // calling `fill`, when every slot is taken.
    template <typename Fill> bool try_push(Fill&& fill)
    {
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) == m_slots.size())
            return false;
        fill(m_slots[head % m_slots.size()]);
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer only. Calls `use(slot)` on the oldest published slot and frees it; false, without
    // calling `use`, when none is published.
    template <typename Use> bool try_pop(Use&& use)
    {
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire))
            return false;
        use(m_slots[tail % m_slots.size()]);
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    [[nodiscard]] std::size_t capacity() const { return m_slots.size(); }

private:
    std::vector<T> m_slots;
    // Slots published so far. Written by the producer only, with release after filling the slot;
    // the consumer's acquire load therefore sees the slot's contents.
    alignas(64) std::atomic<std::size_t> m_head { 0 };
    // Slots freed so far. Written by the consumer only, with release after it is done with the
    // slot; the producer's acquire load therefore never refills a slot still in use. Kept on a
    // cache line of its own so that the two sides do not slow each other down.
    alignas(64) std::atomic<std::size_t> m_tail { 0 };
};

}
