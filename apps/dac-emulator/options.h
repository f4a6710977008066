#pragma once

// The dac-emulator program's command line.

#include "rig_options.h"

#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/faults.h>

#include <quorvane_cli/cli.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dac_emulator {

inline constexpr int STATUS_OK = quorvane_cli::STATUS_OK;
inline constexpr int STATUS_FAILURE = 1;
inline constexpr int STATUS_USAGE = quorvane_cli::STATUS_USAGE;
// A session showed something that --fail-on names.
inline constexpr int STATUS_FAILED_ON = 3;

// What a session may show that makes the program's exit status 3.
struct FailOn {
    // A frame found the point buffer short while the client was still sending: not the buffer
    // running dry after its last data.
    bool underflow { false };
    // A data command was answered BUFFER_FULL.
    bool buffer_full { false };
    // A command was answered INVALID.
    bool invalid { false };
    // A session's recording did not begin, or left out a frame or a command, or stopped early.
    bool not_recorded { false };

    friend bool operator==(const FailOn&, const FailOn&) = default;
};

// A golden recording that every session's played points must match.
struct Expect {
    // A frames.ild, or a session's folder holding one.
    std::filesystem::path golden;
    // How far a point may lie from the golden one, in DAC units on x and on y.
    std::uint16_t tolerance { 0 };
    // How far each 8-bit colour channel may be from the golden one.
    std::uint8_t colour_tolerance { 0 };
};

struct Options {
    // The one DAC on every interface, or the DACs of the rig that --dacs or --address asked for.
    std::vector<quorvane_dac_emulator::options::RigDac> dacs;
    // Where each session's folder goes; in a rig, in a folder of its DAC's.
    std::optional<std::filesystem::path> record;
    bool trace { false };
    // End after this many sessions of the whole rig have ended.
    std::optional<std::uint64_t> sessions;
    // End after this long.
    std::optional<double> seconds;
    FailOn fail_on;
    std::optional<Expect> expect;
    // Where the JUnit results go, rewritten whole after every session.
    std::optional<std::filesystem::path> junit;
    // Each DAC's fault events at start, in the order of `dacs`.
    std::vector<std::vector<quorvane_dac_emulator::FaultEvent>> start_faults;
    // Events to apply as their times come.
    std::optional<std::filesystem::path> scenario;
    // Where the control API is served.
    std::optional<quorvane_base::net::SocketAddressV4> control;
};

// The program ends before it starts: with its help or with a usage error.
using Exit = quorvane_cli::Exit;

[[nodiscard]] std::variant<Options, Exit> parse(int argc, const char* const* argv);

}
