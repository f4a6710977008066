#pragma once

// What a client's stream tells those who watch it about each command it answers: counts into the
// session's statistics and, when the session is traced, a record of the command for the recorder.
// Everything here runs on the stream's thread and never waits.

#include "tap.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_dac_emulator/statistics.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace quorvane_dac_emulator::stream {

struct InterpretedCommand;

class Observer {
public:
    // What was seen of a command before it was carried out, for `answered`.
    struct Seen {
        quorvane::protocol::command::CommandKind kind {
            quorvane::protocol::command::CommandKind::Unknown
        };
        std::uint8_t opcode { 0 };
        // The points of a data command as the client sent them, and of those the ones beyond
        // the stream's buffer, consumed unread.
        std::size_t points { 0 };
        std::size_t points_unread { 0 };
        tap::CommandRecord record {};
    };

    // `statistics` must not be null.
    Observer(std::shared_ptr<SessionStatistics> statistics, tap::Taps taps);

    [[nodiscard]] Seen seen(const InterpretedCommand& command) const;
    // After the command was carried out or refused; `status` is the DAC's status after it.
    void answered(const Seen& seen, const quorvane::protocol::DacResponse& response,
        const quorvane::dac::Status& status);
    // Once its answer has been written, or has failed to be: `answer_delay` is how long after the
    // command was carried out the answer left, where a latency held it back.
    void traced(const Seen& seen, const quorvane::protocol::DacResponse& response,
        std::optional<std::chrono::nanoseconds> answer_delay);
    // A fault event of the session, for its trace.
    void fault_traced(const FaultRecord& fault);
    // The stream has ended with `error`.
    void ended(const quorvane::io::Error& error);

    [[nodiscard]] const std::shared_ptr<SessionStatistics>& statistics() const
    {
        return m_statistics;
    }
    [[nodiscard]] const tap::Taps& taps() const { return m_taps; }

private:
    std::shared_ptr<SessionStatistics> m_statistics;
    tap::Taps m_taps;
};

}
