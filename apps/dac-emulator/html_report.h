#pragma once

// Reports for a person to open from a CI artifact: report.html beside each session's report.json,
// and index.html at the top of the recording folder listing every session. Each is one file that
// needs nothing else: no network, no script or font from elsewhere.

#include "findings.h"

#include <quorvane/io.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dac_emulator::html_report {

inline constexpr std::string_view SESSION_FILE = "report.html";
inline constexpr std::string_view INDEX_FILE = "index.html";

// Frames drawn in the strip: the first ones, evenly spaced ones, those around each underflow, the
// first golden difference and the first refusal of each kind, until the points they hold reach
// `MAX_THUMBNAIL_POINTS`, so that a session of large frames still gives a report of bounded size.
inline constexpr std::size_t FIRST_FRAMES = 6;
inline constexpr std::size_t SPACED_FRAMES = 24;
inline constexpr std::size_t UNDERFLOWS_SHOWN = 16;
inline constexpr std::size_t MAX_THUMBNAIL_POINTS = 300000;
// The plot's series are thinned to this many frames, each keeping the lowest fullness of those it
// stands for, so that a dip is never thinned away.
inline constexpr std::size_t MAX_PLOTTED_FRAMES = 20000;

// Writes `folder`/report.html from the session's recording there (frames.ild and frames.csv) and
// from `session`.
[[nodiscard]] quorvane::io::Result<void> write_session(
    const std::filesystem::path& folder, const SessionResult& session, std::uint16_t capacity);

// Writes `root`/index.html listing `sessions`, each linked to its report.html.
[[nodiscard]] quorvane::io::Result<void> write_index(
    const std::filesystem::path& root, const std::vector<SessionResult>& sessions);

// The HTML page of a session, without its data: what report_template.html holds.
[[nodiscard]] std::string_view session_template();

}
