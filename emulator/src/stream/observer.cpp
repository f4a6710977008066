/*
 * Turns each command of a client's stream into statistics and, when the session is traced, into a
 * record for the recorder. `seen` notes what is needed of a command before it is carried out,
 * `answered` counts it with its outcome, and `traced` completes the noted record with the answer
 * and offers it. Fault events go to the same tap as records of their own. A null `m_taps.commands`
 * means no tracing, and the statistics are kept either way.
 */
#include "stream/observer.h"

#include "stream.h"

#include <type_traits>
#include <variant>

namespace quorvane_dac_emulator::stream {

namespace {

// The command's own fields, for its trace record.
struct Describe {
    tap::CommandRecord& record;

    void operator()(const command::Begin& begin) const
    {
        record.low_water_mark = begin.low_water_mark;
        record.point_rate = begin.point_rate;
    }
    void operator()(const command::PointRate& rate) const { record.point_rate = rate.point_rate; }
    void operator()(const command::Data& data) const
    {
        // A data command may carry no points, and `front` and `back` of an empty vector are
        // undefined.
        if (!data.points.empty()) {
            record.first = data.points.front();
            record.last = data.points.back();
        }
    }
    // `std::visit` needs an overload for every alternative; commands without one above add nothing
    // to the record.
    template <typename Other> void operator()(const Other&) const { }
};

}

Observer::Observer(std::shared_ptr<SessionStatistics> statistics, tap::Taps taps)
    : m_statistics(std::move(statistics))
    , m_taps(std::move(taps))
{
}

Observer::Seen Observer::seen(const InterpretedCommand& command) const
{
    Seen seen;
    if (const auto* unrecognised = std::get_if<UnrecognisedOpcode>(&command.value)) {
        seen.opcode = unrecognised->opcode;
    } else {
        const auto& recognised = std::get<Command>(command.value);
        seen.opcode = command::opcode(recognised);
        if (const auto* data = std::get_if<command::Data>(&recognised)) {
            seen.points_unread = command.points_beyond_buffer;
            // With 800 points held by the buffer and 200 beyond it, `points` is 1000 and
            // `points_unread` 200.
            seen.points = data->points.size() + seen.points_unread;
        }
        if (m_taps.commands)
            std::visit(Describe { seen.record }, recognised);
    }
    seen.kind = command::command_kind(seen.opcode);
    if (m_taps.commands) {
        // Measured from the same start as the frame entries' times, so commands and frames share
        // one time line.
        seen.record.since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - m_statistics->started_steady());
        seen.record.kind = seen.kind;
        seen.record.opcode = seen.opcode;
        // Includes the unread points, whereas `last` is the last point that the buffer held.
        seen.record.point_count = static_cast<std::uint32_t>(seen.points);
    }
    return seen;
}

void Observer::answered(const Seen& seen, const quorvane::protocol::DacResponse& response,
    const quorvane::dac::Status& status)
{
    // The stream answers nothing but these three.
    const ResponseKind kind = response_kind(response.response).value_or(ResponseKind::Invalid);
    if (seen.kind == command::CommandKind::Data) {
        m_statistics->points_received(seen.points);
        // A carried-out command's points were counted kept or cut where it was carried out; those
        // of a command longer than the buffer were never read, and are dropped with the cut.
        if (kind == ResponseKind::Invalid)
            m_statistics->points_refused(seen.points);
        else
            m_statistics->points_dropped(seen.points_unread);
    }
    m_statistics->command_answered(
        seen.kind, seen.opcode, kind, status.light_engine, status.playback);
}

void Observer::traced(const Seen& seen, const quorvane::protocol::DacResponse& response,
    std::optional<std::chrono::nanoseconds> answer_delay)
{
    if (!m_taps.commands)
        return;
    // Completed in a copy, as `seen` is const here.
    tap::CommandRecord record = seen.record;
    record.response = response.response;
    record.status = response.dac_status;
    record.answer_delay = answer_delay;
    m_taps.commands->offer(record);
}

void Observer::fault_traced(const FaultRecord& fault)
{
    if (!m_taps.commands)
        return;
    // Only the time and the event are set; the command fields keep their defaults.
    tap::CommandRecord record;
    record.since_start = fault.since_start;
    record.fault = fault.event;
    m_taps.commands->offer(record);
}

void Observer::ended(const quorvane::io::Error& error)
{
    m_statistics->ended(error);
}

}
