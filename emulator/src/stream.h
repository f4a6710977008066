#pragma once

// One client's connection: reads its commands, applies them to the DAC, answers each with the
// DAC's status, and feeds points, rates, begin and stop to the connection's output processor.

#include "faults/state.h"
#include "stream/observer.h"
#include "stream/output.h"
#include "tap.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/diagnostics.h>
#include <quorvane_dac_emulator/statistics.h>
#include <quorvane_dac_emulator/wake.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::stream {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace command = quorvane::protocol::command;

inline constexpr std::string_view THREAD_NAME = "qdac-stream";

using command::Command;

// A first byte that matched no command. It is answered like a refused command, so that a client
// sending garbage gets an answer per byte instead of losing its stream.
struct UnrecognisedOpcode {
    std::uint8_t opcode { 0 };
};

struct InterpretedCommand {
    std::variant<Command, UnrecognisedOpcode> value;
    // Points of a data command beyond those the buffer held, consumed unread.
    std::size_t points_beyond_buffer { 0 };

    InterpretedCommand(Command&& command)
        : value(std::move(command))
    {
    }
    InterpretedCommand(UnrecognisedOpcode opcode)
        : value(opcode)
    {
    }

    // Reads one whole command from `connection` into the start of `buffer` and decodes it. The
    // buffer holds a data command of up to (size − 3) / 18 points; a longer one is consumed whole
    // and delivered with just that many points, the most the DAC could ever keep of it. A command
    // not complete within the connection's read timeout of its first byte fails as a read that
    // times out does.
    [[nodiscard]] static io::Result<InterpretedCommand> read_from_tcp_stream(
        std::span<std::uint8_t> buffer, net::TcpStream& connection);
};

// Applies `command` to the DAC and forwards what the output processor needs; the response carries
// the status after the command.
[[nodiscard]] quorvane::protocol::DacResponse process_command(
    quorvane::dac::Addressed& dac, Command command, output::Handle& output);

[[nodiscard]] quorvane::protocol::DacResponse process_interpreted_command(
    quorvane::dac::Addressed& dac, InterpretedCommand command, output::Handle& output);

// What the stream thread leaves behind: the DAC as the stream left it and the error that ended
// the stream (a client closing its connection is one too).
struct ThreadResult {
    quorvane::dac::Addressed dac;
    io::Error error;
};

class Handle;

class Stream {
public:
    // Starts the connection's output processor, switches on no-delay so that every response leaves
    // at once, and sizes the scratch buffer for the largest data command the DAC can take. The
    // session's statistics start here; `recording` says which hand-offs to a recorder it gets, and
    // the output processor reports to `diagnostics` and tells `wake` of every frame. The DAC is
    // under `faults`; without them, under none.
    [[nodiscard]] static io::Result<Stream> create(quorvane::dac::Addressed dac,
        net::TcpStream connection, std::uint32_t frame_rate, Recording recording = {},
        Diagnostics diagnostics = {}, Wake wake = {},
        std::shared_ptr<faults::FaultState> faults = nullptr);

    Stream(Stream&&) noexcept = default;
    // The light-engine watch holds a reference to the stream's fault state, which cannot be
    // reseated.
    Stream& operator=(Stream&&) noexcept = delete;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() = default;

    // Starts the stream thread, which takes the stream over.
    [[nodiscard]] static io::Result<Handle> spawn(Stream stream);

    // Serves commands until the first read or write error, which it returns after stopping the
    // output and shutting the connection down.
    [[nodiscard]] io::Error run();

private:
    Stream(quorvane::dac::Addressed dac, net::TcpStream connection, output::Handle output,
        Observer observer, std::shared_ptr<faults::FaultState> faults);

    [[nodiscard]] io::Result<void> read_command_via_tcp_and_respond();
    // The next command, read once no stall holds the DAC back.
    [[nodiscard]] io::Result<InterpretedCommand> read_command();
    // Writes the answer to a command carried out at `carried_out` once its latency has passed and
    // no stall holds it back; tells how long after `carried_out` it left, where it was held.
    [[nodiscard]] io::Result<std::optional<std::chrono::nanoseconds>> write_answer(
        std::span<const std::uint8_t> answer, faults::Clock::time_point carried_out);
    // Traces the fault events that the session has had since the last call.
    void trace_faults();

    quorvane::dac::Addressed m_dac;
    net::TcpStream m_connection;
    std::vector<std::uint8_t> m_buffer;
    output::Handle m_output;
    Observer m_observer;
    // Behind a pointer, so that the watch below keeps its reference when the stream moves.
    std::shared_ptr<faults::FaultState> m_faults;
    faults::LightEngineWatch m_light_engine;
    // Draws each answer's jitter.
    std::minstd_rand m_random;
    // Fault events of the session already traced.
    std::size_t m_faults_traced { 0 };
};

// The owner's side of a running stream: frames come out through it, and closing it ends the
// connection and hands back the DAC.
class Handle {
public:
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) noexcept = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // A handle that was never closed or waited for is closed here, so that no thread is left
    // running unowned; its result is dropped.
    ~Handle();

    [[nodiscard]] Output output() const { return m_output; }
    [[nodiscard]] std::shared_ptr<const SessionStatistics> statistics() const
    {
        return m_statistics;
    }
    [[nodiscard]] const tap::Taps& taps() const { return m_taps; }

    // Shuts the connection down, which ends the thread's blocking read, then waits for the thread.
    [[nodiscard]] ThreadResult close() &&;
    // Waits for the thread to end on its own.
    [[nodiscard]] ThreadResult wait() &&;

private:
    friend class Stream;

    using ResultSlot = std::optional<ThreadResult>;

    Handle(std::thread thread, std::shared_ptr<ResultSlot> result, Output output,
        net::TcpStream socket, std::shared_ptr<SessionStatistics> statistics, tap::Taps taps)
        : m_thread(std::move(thread))
        , m_result(std::move(result))
        , m_output(std::move(output))
        , m_socket(std::move(socket))
        , m_statistics(std::move(statistics))
        , m_taps(std::move(taps))
    {
    }

    [[nodiscard]] ThreadResult join();

    std::thread m_thread;
    // Written by the stream thread just before it ends, read after the join.
    std::shared_ptr<ResultSlot> m_result;
    Output m_output;
    // A duplicate of the connection, used for nothing but the shutdown.
    net::TcpStream m_socket;
    // Told before the shutdown, so that the session's end reads as the owner's doing.
    std::shared_ptr<SessionStatistics> m_statistics;
    tap::Taps m_taps;
};

}
