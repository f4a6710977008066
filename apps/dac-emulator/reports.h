#pragma once

// What the program makes of each ended session for CI, beside the recorder's files: the golden
// comparison, the JUnit results, and the HTML reports.

#include "findings.h"
#include "golden.h"
#include "junit.h"
#include "options.h"

#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_dac_emulator/statistics.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dac_emulator {

struct EndedSession {
    std::uint64_t number { 0 };
    // The address of the DAC that served it.
    std::string dac;
    quorvane_base::net::SocketAddressV4 client;
    quorvane_dac_emulator::StatisticsSnapshot statistics;
    std::string summary;
    // Its recording's folder, once the recorder has finished; nothing when not recorded or when
    // the recording failed.
    std::optional<std::filesystem::path> folder;
    // What the recorder made of it; nothing without --record.
    std::optional<quorvane_dac_emulator::recording::Outcome> recording;
};

class Reports {
public:
    // Reads the golden recording and writes the JUnit file's first, empty version: what the
    // options ask for that can fail, refused before the emulator binds any port. The error says
    // what failed, for the program's one line.
    [[nodiscard]] static quorvane::io::Result<Reports> start(
        const Options& options, std::chrono::system_clock::time_point started);

    // Compares, reports and records `session`, printing its golden line through `print_line` and
    // what could not be written through `warn`. Returns whether it had any finding.
    [[nodiscard]] bool session_ended(const EndedSession& session,
        const std::function<void(std::string)>& print_line,
        const std::function<void(const std::string&)>& warn);

private:
    Reports(const Options& options, std::optional<golden::Points> golden,
        std::optional<JunitResults> junit);

    [[nodiscard]] std::optional<golden::Comparison> compare(
        const EndedSession& session, const std::function<void(const std::string&)>& warn) const;

    const Options* m_options;
    std::optional<golden::Points> m_golden;
    std::optional<JunitResults> m_junit;
    std::vector<SessionResult> m_sessions;
};

}
