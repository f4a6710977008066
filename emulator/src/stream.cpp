#include "stream.h"

#include <quorvane_base/fatal.h>
#include <quorvane_base/thread.h>

#include <algorithm>

namespace quorvane_dac_emulator::stream {

using quorvane_base::fatal;
using quorvane_base::spawn_named;

namespace {

using quorvane::dac::Addressed;
using quorvane::dac::LightEngine;
using quorvane::dac::Playback;
using quorvane::protocol::ByteReader;
using quorvane::protocol::DacResponse;

[[nodiscard]] io::Result<InterpretedCommand> read_fixed_size(command::CommandKind kind,
    std::span<std::uint8_t> buffer, net::TcpStream& connection, net::Deadline deadline)
{
    auto bytes = buffer.first(command::fixed_size(kind));
    if (auto r = connection.read_exact(bytes, deadline); !r)
        return std::unexpected(r.error());
    ByteReader reader(bytes);
    auto read = command::read_command(kind, reader);
    if (!read)
        return std::unexpected(read.error());
    // Built in place, from an rvalue: a temporary of a command whose alternative g++ 12 cannot see
    // makes it warn that the command may be uninitialised.
    return io::Result<InterpretedCommand>(std::in_place, std::move(*read));
}

[[nodiscard]] io::Result<InterpretedCommand> read_data(
    std::span<std::uint8_t> buffer, net::TcpStream& connection, net::Deadline deadline)
{
    using command::Data;
    using quorvane::protocol::DacPoint;

    auto header = buffer.first(Data::HEADER_SIZE);
    if (auto r = connection.read_exact(header, deadline); !r)
        return std::unexpected(r.error());
    ByteReader header_reader(header.subspan(1));
    auto count = Data::read_n_points(header_reader);
    if (!count)
        return std::unexpected(count.error());

    // A command longer than the buffer can hold more points than the DAC could ever keep. Its
    // first points are read as if they were the whole command and the rest is consumed unread,
    // which keeps the client's stream in step without reading past the buffer.
    const std::size_t room = (buffer.size() - Data::HEADER_SIZE) / DacPoint::SIZE;
    const std::size_t kept = std::min<std::size_t>(*count, room);
    auto points = buffer.subspan(Data::HEADER_SIZE, kept * DacPoint::SIZE);
    if (auto r = connection.read_exact(points, deadline); !r)
        return std::unexpected(r.error());
    ByteReader reader(points);
    auto data = Data::read_after_header(reader, kept);
    if (!data)
        return std::unexpected(data.error());

    for (std::size_t unread = (*count - kept) * DacPoint::SIZE; unread > 0;) {
        auto piece = buffer.subspan(Data::HEADER_SIZE, std::min(unread, points.size()));
        if (auto r = connection.read_exact(piece, deadline); !r)
            return std::unexpected(r.error());
        unread -= piece.size();
    }
    InterpretedCommand read(Command(std::move(*data)));
    read.points_beyond_buffer = *count - kept;
    return read;
}

[[nodiscard]] DacResponse respond(const Addressed& dac, std::uint8_t response, std::uint8_t opcode)
{
    return DacResponse {
        .response = response,
        .command = opcode,
        .dac_status = dac->status.to_protocol(),
    };
}

[[nodiscard]] bool streaming(const Addressed& dac)
{
    return dac->status.light_engine == LightEngine::Ready
        && (dac->status.playback == Playback::Prepared
            || dac->status.playback == Playback::Playing);
}

// Each overload applies one command if the DAC's state allows it and gives the response byte.
struct Apply {
    Addressed& dac;
    output::Handle& output;

    std::uint8_t operator()(command::PrepareStream) const
    {
        auto& status = dac->status;
        if (status.light_engine != LightEngine::Ready || status.playback != Playback::Idle)
            return DacResponse::INVALID;
        status.playback = Playback::Prepared;
        status.point_count = 0;
        status.buffer_fullness = 0;
        return DacResponse::ACK;
    }

    std::uint8_t operator()(command::Begin begin) const
    {
        auto& status = dac->status;
        if (status.light_engine != LightEngine::Ready || status.playback != Playback::Prepared
            || output.buffer_fullness() == 0)
            return DacResponse::INVALID;
        output.begin(begin.point_rate, begin.low_water_mark);
        status.playback = Playback::Playing;
        status.point_rate = begin.point_rate;
        return DacResponse::ACK;
    }

    std::uint8_t operator()(command::PointRate rate) const
    {
        if (!streaming(dac))
            return DacResponse::INVALID;
        output.push_point_rate(rate.point_rate);
        return DacResponse::ACK;
    }

    std::uint8_t operator()(command::Data& data) const
    {
        if (!streaming(dac))
            return DacResponse::INVALID;
        // Only this thread raises the fullness, so the free space read here can only grow before
        // the push: the buffer never holds more than its capacity.
        const std::size_t capacity = dac->buffer_capacity;
        const std::size_t fullness = output.buffer_fullness();
        std::uint8_t response = DacResponse::ACK;
        auto& points = data.points;
        const std::size_t sent = points.size();
        if (fullness + points.size() >= capacity) {
            points.resize(capacity - std::min(fullness, capacity));
            // The chunk waits in the processor's queue until playback takes it; it must not keep
            // the storage of the points it dropped, or a client that keeps sending into a full
            // buffer would pile up memory.
            points.shrink_to_fit();
            response = DacResponse::BUFFER_FULL;
        }
        if (auto* statistics = output.statistics()) {
            statistics->points_kept(points.size());
            statistics->points_dropped(sent - points.size());
        }
        auto& status = dac->status;
        // An empty chunk would change nothing but the length of the processor's queue, so none is
        // queued; the counters are refreshed all the same.
        const std::size_t new_fullness
            = points.empty() ? output.buffer_fullness() : output.push_data(std::move(points));
        status.buffer_fullness = static_cast<std::uint16_t>(new_fullness);
        status.point_count = static_cast<std::uint32_t>(output.point_count());
        return response;
    }

    std::uint8_t operator()(command::Stop) const
    {
        if (!streaming(dac))
            return DacResponse::INVALID;
        // Returns once the processor holds nothing of the session: every later command of the
        // client, the prepare and data that restart a show at once among them, finds it empty.
        output.stop();
        dac->status.playback = Playback::Idle;
        return DacResponse::ACK;
    }

    std::uint8_t operator()(command::EmergencyStop) const
    {
        output.stop();
        dac->status.light_engine = LightEngine::EmergencyStop;
        dac->status.playback = Playback::Idle;
        return DacResponse::ACK;
    }

    std::uint8_t operator()(command::ClearEmergencyStop) const
    {
        using quorvane::dac::LightEngineFlags;
        auto& status = dac->status;
        // The light engine cannot start while what stopped it lasts; the status says why.
        if (status.light_engine_flags.contains(
                LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE)
            || status.light_engine_flags.contains(
                LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE))
            return DacResponse::ACK;
        if (status.light_engine == LightEngine::Ready)
            return DacResponse::INVALID;
        status.light_engine = LightEngine::Ready;
        // What stopped it is over, or it would be active still.
        status.light_engine_flags = *LightEngineFlags::from_bits(status.light_engine_flags.bits()
            & ~(LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT
                | LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE)
                   .bits());
        return DacResponse::ACK;
    }

    std::uint8_t operator()(command::Ping) const { return DacResponse::ACK; }
};

}

io::Result<InterpretedCommand> InterpretedCommand::read_from_tcp_stream(
    std::span<std::uint8_t> buffer, net::TcpStream& connection)
{
    // Every fixed-size command and a data command's header with at least one point must fit.
    if (buffer.size() < DacResponse::SIZE)
        return io::fail(io::ErrorKind::InvalidInput, "command buffer shorter than a response");
    auto peeked = connection.peek(buffer.first(1));
    if (!peeked)
        return std::unexpected(peeked.error());
    if (*peeked == 0)
        return std::unexpected(io::closed_by_peer());
    // The read timeout covers the whole command from its first byte, not each read of it: a client
    // that sent a byte now and then could otherwise hold the DAC, and every client waiting behind
    // it, for as long as it liked.
    const net::Deadline deadline = connection.read_deadline_from_now();

    const std::uint8_t opcode = buffer[0];
    switch (const command::CommandKind kind = command::command_kind(opcode)) {
    case command::CommandKind::Data:
        return read_data(buffer, connection, deadline);
    case command::CommandKind::Unknown:
        // 0xFF lands here too: on a connection only 0x00 is an emergency stop.
        if (auto r = connection.read_exact(buffer.first(1), deadline); !r)
            return std::unexpected(r.error());
        return InterpretedCommand(UnrecognisedOpcode { opcode });
    default:
        return read_fixed_size(kind, buffer, connection, deadline);
    }
}

DacResponse process_command(Addressed& dac, Command command, output::Handle& output)
{
    const std::uint8_t opcode = command::opcode(command);
    const std::uint8_t response = std::visit(Apply { dac, output }, command);
    return respond(dac, response, opcode);
}

DacResponse process_interpreted_command(
    Addressed& dac, InterpretedCommand command, output::Handle& output)
{
    if (auto* unrecognised = std::get_if<UnrecognisedOpcode>(&command.value))
        return respond(dac, DacResponse::INVALID, unrecognised->opcode);
    return process_command(dac, std::move(std::get<Command>(command.value)), output);
}

Stream::Stream(Addressed dac, net::TcpStream connection, output::Handle output, Observer observer,
    std::shared_ptr<faults::FaultState> faults)
    : m_dac(std::move(dac))
    , m_connection(std::move(connection))
    // Never shorter than a response, which is encoded into the same buffer.
    , m_buffer(std::max(command::Data::size_for(m_dac->buffer_capacity), DacResponse::SIZE), 0)
    , m_output(std::move(output))
    , m_observer(std::move(observer))
    , m_faults(std::move(faults))
    , m_light_engine(*m_faults, m_dac->status)
    , m_random(faults::jitter_seed())
{
}

io::Result<Stream> Stream::create(Addressed dac, net::TcpStream connection,
    std::uint32_t frame_rate, Recording recording, Diagnostics diagnostics, Wake wake,
    std::shared_ptr<faults::FaultState> faults)
{
    if (!faults)
        faults = std::make_shared<faults::FaultState>();
    auto statistics = std::make_shared<SessionStatistics>(dac->buffer_capacity);
    auto made = tap::Taps::make(recording, frame_rate);
    auto output = output::Processor::create(
        frame_rate, statistics, made.frames, std::move(diagnostics), std::move(wake), faults)
                      .spawn();
    if (!output)
        return std::unexpected(output.error());
    if (auto r = connection.set_nodelay(true); !r)
        return std::unexpected(r.error());
    return Stream(std::move(dac), std::move(connection), std::move(*output),
        Observer(std::move(statistics), std::move(made)), std::move(faults));
}

io::Result<Handle> Stream::spawn(Stream stream)
{
    auto output = stream.m_output.output();
    auto socket = stream.m_connection.try_clone();
    if (!socket)
        return std::unexpected(socket.error());
    auto statistics = stream.m_observer.statistics();
    auto taps = stream.m_observer.taps();
    // A handle of the faults' own, through which a reset reaches the connection.
    auto for_faults = stream.m_connection.try_clone();
    if (!for_faults)
        return std::unexpected(for_faults.error());
    auto faults = stream.m_faults;
    faults->session_started(std::move(*for_faults), statistics);
    auto result = std::make_shared<Handle::ResultSlot>();
    auto thread
        = spawn_named(std::string(THREAD_NAME), [stream = std::move(stream), result]() mutable {
              io::Error error = stream.run();
              stream.m_faults->session_ended();
              stream.trace_faults();
              // Before the close, so that whoever has seen the processor's end marker sees how the
              // session ended.
              stream.m_observer.ended(error);
              stream.m_output.close();
              result->emplace(ThreadResult { std::move(stream.m_dac), std::move(error) });
          });
    if (!thread) {
        faults->session_ended();
        return std::unexpected(thread.error());
    }
    return Handle(std::move(*thread), std::move(result), std::move(output), std::move(*socket),
        std::move(statistics), std::move(taps));
}

io::Error Stream::run()
{
    for (;;) {
        if (auto r = read_command_via_tcp_and_respond(); !r) {
            m_output.stop();
            (void)m_connection.shutdown();
            return std::move(r.error());
        }
    }
}

io::Result<void> Stream::read_command_via_tcp_and_respond()
{
    auto command = read_command();
    if (!command)
        return std::unexpected(command.error());
    // A condition that stopped the light engine since the last command did so as an emergency
    // stop does, and the command finds it stopped.
    if (m_light_engine.update(m_dac->status))
        m_output.stop();
    const Observer::Seen seen = m_observer.seen(*command);
    const DacResponse response = process_interpreted_command(m_dac, std::move(*command), m_output);
    const auto carried_out = faults::Clock::now();
    m_observer.answered(seen, response, m_dac->status);
    quorvane::protocol::ByteWriter writer(
        std::span<std::uint8_t>(m_buffer).first(DacResponse::SIZE));
    if (auto r = quorvane::protocol::write_bytes(writer, response); !r)
        return r;
    // Those that came while the command was read and carried out go before it in the trace; those
    // that come once its answer has left, after it.
    trace_faults();
    auto written = write_answer(writer.written(), carried_out);
    m_observer.traced(seen, response, written ? *written : std::nullopt);
    if (!written)
        return std::unexpected(written.error());
    return {};
}

io::Result<InterpretedCommand> Stream::read_command()
{
    for (;;) {
        const auto began = faults::Clock::now();
        auto command = InterpretedCommand::read_from_tcp_stream(m_buffer, m_connection);
        if (command) {
            // A command read as a stall began is carried out once the stall is over.
            if (auto until = m_faults->stalled_until())
                faults::wait_on_connection(m_connection, *until);
            return command;
        }
        if (command.error().kind != io::ErrorKind::WouldBlock || !m_faults->stalled_since(began))
            return command;
        // The read timed out while the DAC stalled, a time its read timeout does not count.
        if (auto until = m_faults->stalled_until())
            faults::wait_on_connection(m_connection, *until);
    }
}

io::Result<std::optional<std::chrono::nanoseconds>> Stream::write_answer(
    std::span<const std::uint8_t> answer, faults::Clock::time_point carried_out)
{
    const auto delay = m_faults->answer_delay(m_random);
    const bool held = delay > faults::Clock::duration::zero();
    if (held)
        faults::wait_on_connection(m_connection, carried_out + delay);
    if (auto until = m_faults->stalled_until())
        faults::wait_on_connection(m_connection, *until);
    if (auto r = m_connection.write_all(answer); !r)
        return std::unexpected(r.error());
    if (!held)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(faults::Clock::now() - carried_out);
}

void Stream::trace_faults()
{
    const SessionStatistics& statistics = *m_observer.statistics();
    for (const std::size_t logged = statistics.faults_logged(); m_faults_traced < logged;
         ++m_faults_traced)
        m_observer.fault_traced(statistics.logged_fault(m_faults_traced));
}

Handle::~Handle()
{
    if (m_thread.joinable())
        (void)std::move(*this).close();
}

ThreadResult Handle::close() &&
{
    if (m_statistics)
        m_statistics->owner_closing();
    (void)m_socket.shutdown();
    return join();
}

ThreadResult Handle::wait() &&
{
    return join();
}

ThreadResult Handle::join()
{
    m_thread.join();
    if (!m_result || !m_result->has_value())
        fatal("failed to join stream thread");
    ThreadResult result = std::move(**m_result);
    m_result.reset();
    return result;
}

}
