#pragma once

// The simulated DAC behind TCP port 7765 of 127.0.0.1, so that the tool itself can be run against
// it, with a clock that follows the steady clock. After a number of prompt answers it can turn
// slow: trickling each answer a byte at a time, sending each late, or answering nothing more. It
// reads and records every command all the while, as a DAC busy sending still reads.

#include "connection.h"
#include "simulated_dac.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvane_dac_client::tests {

class NetworkDac {
public:
    enum class Slowness {
        // A pause before every byte of an answer.
        Trickle,
        // A pause before every answer, which then goes out whole.
        Late,
        Silent,
    };

    struct Manner {
        // Answers, the greeting first, sent at once before the slowness begins.
        std::size_t prompt_answers { std::numeric_limits<std::size_t>::max() };
        Slowness slowness { Slowness::Trickle };
        Duration pause {};
    };

    explicit NetworkDac(Manner manner)
        : m_manner(manner)
        , m_dac(m_clock, {})
    {
        auto listener = net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, DAC_PORT });
        if (!listener)
            throw std::runtime_error(listener.error().message);
        m_serving
            = std::thread([this, listener = std::move(*listener)]() mutable { serve(listener); });
        m_answering = std::thread([this] { answer(); });
    }

    NetworkDac(const NetworkDac&) = delete;
    NetworkDac& operator=(const NetworkDac&) = delete;

    ~NetworkDac()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            // A reader blocked on the client's connection returns once it is shut down.
            if (m_connection)
                (void)m_connection->shutdown();
        }
        m_changed.notify_all();
        // Wakes an accept that found no client yet.
        (void)net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, DAC_PORT });
        m_serving.join();
        m_answering.join();
    }

    // The opcodes of the commands received so far.
    std::vector<std::uint8_t> opcodes()
    {
        std::lock_guard lock(m_mutex);
        return m_dac.opcodes;
    }

private:
    void serve(net::TcpListener& listener)
    {
        auto accepted = listener.accept();
        if (!accepted)
            return;
        auto reading = std::move(accepted->first);
        // Each byte of a trickled answer leaves on its own.
        (void)reading.set_nodelay(true);
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            auto writing = reading.try_clone();
            if (!writing)
                return;
            m_connection.emplace(std::move(*writing));
            const protocol::DacResponse greeting { .response = protocol::DacResponse::ACK,
                .command = command::Ping::OPCODE,
                .dac_status = {} };
            m_answers.push_back(protocol::encode(greeting));
        }
        m_changed.notify_all();
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> bytes;
        while (read_command(reading, bytes)) {
            std::lock_guard lock(m_mutex);
            // The simulated DAC plays its buffer by its own clock: bring it to the real time.
            const auto real = std::chrono::steady_clock::now() - started;
            if (const auto behind = real - m_clock.now().time_since_epoch(); behind > behind.zero())
                m_clock.sleep_for(behind);
            auto response = m_dac.exchange(bytes, Patience { .limit = std::chrono::hours(1) });
            if (response)
                m_answers.push_back(protocol::encode(*response));
            m_changed.notify_all();
        }
    }

    // Reads one whole command: its opcode, the rest of what its kind fixes, and for a data command
    // the points its count announces.
    static bool read_command(net::TcpStream& stream, std::vector<std::uint8_t>& bytes)
    {
        bytes.assign(1, 0);
        if (!stream.read_exact(bytes))
            return false;
        const auto kind = command::command_kind(bytes[0]);
        bytes.resize(command::fixed_size(kind));
        if (bytes.size() > 1 && !stream.read_exact(std::span(bytes).subspan(1)))
            return false;
        if (kind != command::CommandKind::Data)
            return true;
        const std::size_t count = bytes[1] | (bytes[2] << 8);
        bytes.resize(command::Data::size_for(count));
        return count == 0
            || stream.read_exact(std::span(bytes).subspan(command::Data::HEADER_SIZE)).has_value();
    }

    void answer()
    {
        for (std::size_t sent = 0;; ++sent) {
            std::array<std::uint8_t, protocol::DacResponse::SIZE> bytes;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || !m_answers.empty(); });
                if (m_stopping)
                    return;
                bytes = m_answers.front();
                m_answers.pop_front();
            }
            if (sent < m_manner.prompt_answers) {
                (void)m_connection->write_all(bytes);
                continue;
            }
            switch (m_manner.slowness) {
            case Slowness::Silent:
                break;
            case Slowness::Late:
                if (pause())
                    return;
                (void)m_connection->write_all(bytes);
                break;
            case Slowness::Trickle:
                for (std::uint8_t byte : bytes) {
                    if (pause())
                        return;
                    (void)m_connection->write_all(std::span(&byte, 1));
                }
                break;
            }
        }
    }

    // Waits for the pause; true when the DAC is being stopped instead.
    bool pause()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, m_manner.pause, [&] { return m_stopping; });
    }

    const Manner m_manner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    VirtualClock m_clock;
    SimulatedDac m_dac;
    std::optional<net::TcpStream> m_connection;
    std::deque<std::array<std::uint8_t, protocol::DacResponse::SIZE>> m_answers;
    bool m_stopping { false };
    std::thread m_serving;
    std::thread m_answering;
};

}
