/*
 * Builds the HTML pages from recordings and session results. `write_session` pairs the lines of
 * the frame log with the recorded frames, picks the frames worth drawing, thins the plot's series
 * and marks, and gathers it all in one JSON value that `page` sets into the template. The pairing
 * rests on position alone, so when the counts disagree everything that needs a recorded frame's
 * log line is left out and the rest is still shown. `write_index` needs only the session results
 * and writes its table directly as markup.
 */
#include "html_report.h"

#include "junit.h"
#include "page_encoding.h"
#include "recorded_frames.h"
#include "replace_file.h"

#include <quorvane_dac_emulator/recorder.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace dac_emulator::html_report {

namespace {

namespace fs = std::filesystem;
namespace emulator = quorvane_dac_emulator;
using json = nlohmann::ordered_json;

// The template has to hold exactly this text where the data goes; `page` cuts it there.
constexpr std::string_view DATA_PLACEHOLDER = "/*REPORT_DATA*/";
// Marks closer together than this share of the session fall on one pixel of the plot.
constexpr double MARKS_ACROSS = 4000.0;

// One line of the frame log. `points` may be 0: such a frame is logged but has no counterpart
// among the recorded frames.
struct LoggedFrame {
    double time { 0 };
    std::uint32_t points { 0 };
    std::uint32_t fullness { 0 };
    std::uint32_t rate { 0 };
    bool underflowed { false };
};

// The frame log as the recorder wrote it; a line it cannot read ends the log there (a recording
// stopped by a full disk may end in a broken one).
std::vector<LoggedFrame> read_frame_log(const fs::path& file)
{
    std::vector<LoggedFrame> log;
    std::ifstream in(file);
    std::string line;
    // The first line is dropped unparsed. A file that cannot be opened fails here and in the loop,
    // and gives an empty log rather than an error.
    std::getline(in, line);
    while (std::getline(in, line)) {
        LoggedFrame frame;
        int underflowed = 0;
        // All five fields must convert, or the line and those after it are left out.
        if (std::sscanf(line.c_str(), "%lf,%u,%u,%u,%d", &frame.time, &frame.points,
                &frame.fullness, &frame.rate, &underflowed)
            != 5)
            break;
        frame.underflowed = underflowed != 0;
        log.push_back(frame);
    }
    return log;
}

// Eight bytes a point, as the page decodes them.
std::string encoded_points(const std::vector<quorvane::protocol::DacPoint>& points)
{
    std::vector<std::uint8_t> bytes(points.size() * PAGE_POINT_BYTES);
    for (std::size_t n = 0; n < points.size(); ++n)
        put_page_point(bytes.data() + n * PAGE_POINT_BYTES, points[n]);
    return base64(bytes);
}

// One mark per pixel column is all the plot can show.
json marks(const std::vector<double>& times, double duration)
{
    json kept = json::array();
    std::set<long long> columns;
    for (const double time : times) {
        // The column is the time's share of the session in 4000 parts, and the first time in each
        // column is kept. In a session of 10 s a column is 2.5 ms: 1.001 and 1.002 both fall in
        // column 400, so the second is dropped, and 1.003 opens column 401. `duration` must be
        // above zero.
        if (columns.insert(static_cast<long long>(time / duration * MARKS_ACROSS)).second)
            kept.push_back(time);
    }
    return kept;
}

json plotted(const std::vector<LoggedFrame>& log)
{
    // Rounded up so that the plot never exceeds its limit: 20000 frames give a step of 1, 20001 a
    // step of 2 and 10001 plotted entries. The lower bound of 1 covers an empty log.
    const std::size_t step
        = std::max<std::size_t>(1, (log.size() + MAX_PLOTTED_FRAMES - 1) / MAX_PLOTTED_FRAMES);
    json times = json::array(), fullness = json::array(), rates = json::array();
    for (std::size_t at = 0; at < log.size(); at += step) {
        const std::size_t end = std::min(log.size(), at + step);
        std::uint32_t lowest = log[at].fullness;
        for (std::size_t n = at; n < end; ++n)
            lowest = std::min(lowest, log[n].fullness);
        // A group takes the time of its first frame, the lowest fullness within it and the rate of
        // its last. Times are rounded to the microsecond, which keeps the JSON short.
        times.push_back(std::round(log[at].time * 1e6) / 1e6);
        fullness.push_back(lowest);
        rates.push_back(log[end - 1].rate);
    }
    return { { "t", std::move(times) }, { "fullness", std::move(fullness) },
        { "rate", std::move(rates) } };
}

// The recorded frames to draw, each with why it is there when it is there for a reason.
std::map<std::size_t, std::string> chosen_frames(std::size_t recorded,
    const std::vector<std::size_t>& after_underflows, const std::optional<std::size_t>& differing,
    const std::vector<std::pair<std::size_t, std::string>>& at_refusals)
{
    std::map<std::size_t, std::string> chosen;
    // Frames beyond the recording are dropped here, so callers may ask for one past the end.
    // `emplace` leaves an existing entry alone, so the earliest reason stands: a frame that is
    // both the first golden difference and cut short by an underflow is marked as the difference.
    auto choose = [&](std::size_t frame, const std::string& why) {
        if (frame < recorded)
            chosen.emplace(frame, why);
    };
    if (differing) {
        choose(*differing, "first golden difference");
        if (*differing > 0)
            choose(*differing - 1, "");
        choose(*differing + 1, "");
    }
    for (const auto& [frame, why] : at_refusals) {
        if (frame > 0)
            choose(frame - 1, "");
        choose(frame, why);
    }
    for (std::size_t n = 0; n < after_underflows.size() && n < UNDERFLOWS_SHOWN; ++n) {
        // The recorded frame cut short by the underflow, or the first after it.
        const std::size_t frame = after_underflows[n];
        if (frame > 0)
            choose(frame - 1, "");
        choose(frame, "underflow");
    }
    // The unmarked picks come last, where they can only add frames and cannot take the place of a
    // reason.
    for (std::size_t n = 0; n < FIRST_FRAMES; ++n)
        choose(n, "");
    for (std::size_t n = 0; n < SPACED_FRAMES && recorded > 0; ++n)
        choose(n * recorded / SPACED_FRAMES, "");
    return chosen;
}

json counts(const SessionResult& session, std::size_t recorded)
{
    const auto& s = session.statistics;
    using emulator::ResponseKind;
    // `recorded` is counted from the opened recording, not taken from the statistics, so the page
    // can show both.
    return { { "points_received", s.points_received }, { "points_played", s.points_played },
        { "points_dropped", s.points_dropped }, { "points_refused", s.points_refused },
        { "frames_played", s.frames_played }, { "frames_empty", s.frames_empty },
        { "frames_underflowed", s.frames_underflowed }, { "frames_recorded", recorded },
        { "ack", s.response_count(ResponseKind::Ack) },
        { "buffer_full", s.response_count(ResponseKind::BufferFull) },
        { "invalid", s.response_count(ResponseKind::Invalid) } };
}

// The page with its data in place. '<' is written as an escape inside the JSON, so that no text
// in it (a path, say) can end the script element early.
std::string page(const json& data)
{
    const std::string text = data.dump();
    const std::string_view page_template = session_template();
    const std::size_t placeholder = page_template.find(DATA_PLACEHOLDER);
    std::string html;
    html.reserve(page_template.size() + text.size());
    html.append(page_template.substr(0, placeholder));
    // Copied in runs between the escapes: the data runs to megabytes.
    for (std::size_t from = 0; from < text.size();) {
        // Without a further bracket the run reaches to the end of the text, and `from` then lands
        // past it and ends the loop. In JSON a '<' occurs only inside strings, where the escape
        // reads back as the same character.
        const std::size_t bracket = std::min(text.find('<', from), text.size());
        html.append(text, from, bracket - from);
        if (bracket < text.size())
            html += "\\u003c";
        from = bracket + 1;
    }
    html.append(page_template.substr(placeholder + DATA_PLACEHOLDER.size()));
    return html;
}

// Neither argument is escaped here: text has to come escaped already, and `attributes` needs its
// own leading space.
std::string cell(const std::string& content, const std::string& attributes = "")
{
    return "<td" + attributes + ">" + content + "</td>";
}

}

// Fails if the recording cannot be opened, a chosen frame cannot be read or the page cannot be
// written. An absent log is no failure; it only leaves the log's details out.
quorvane::io::Result<void> write_session(
    const fs::path& folder, const SessionResult& session, std::uint16_t capacity)
{
    auto frames = RecordedFrames::open(folder / emulator::recording::FRAMES_FILE);
    if (!frames)
        return std::unexpected(frames.error());
    const std::vector<LoggedFrame> log
        = read_frame_log(folder / emulator::recording::FRAME_LOG_FILE);

    // The log's frames with points are the recording's frames, in order, unless the recording
    // lost some; then the frames are shown without their times.
    std::vector<const LoggedFrame*> logged_of_recorded;
    for (const LoggedFrame& frame : log) {
        if (frame.points > 0)
            logged_of_recorded.push_back(&frame);
    }
    const bool log_matches = logged_of_recorded.size() == frames->size();

    std::vector<double> underflow_times;
    std::vector<std::size_t> after_underflows;
    std::size_t recorded_so_far = 0;
    for (const LoggedFrame& frame : log) {
        // Counts the current frame before it is used below. After frames of 100 and 80 points, the
        // count is 2 and an underflow in the second shows recorded frame 1, itself. If the second
        // were empty, the count would be 1 and recorded frame 1 would be the next one with points.
        recorded_so_far += frame.points > 0 ? 1 : 0;
        if (!frame.underflowed)
            continue;
        underflow_times.push_back(frame.time);
        const std::size_t shown = frame.points > 0 ? recorded_so_far - 1 : recorded_so_far;
        // Underflows in a run of empty frames lead to the same recorded frame, and as the numbers
        // never fall, a look at the last entry is enough to keep them single.
        if (after_underflows.empty() || after_underflows.back() != shown)
            after_underflows.push_back(shown);
    }
    // Numbers counted from the log would point at the wrong frames of a recording that lost some.
    // The underflow times stay valid for the plot.
    if (!log_matches)
        after_underflows.clear();
    std::optional<std::size_t> differing;
    if (session.comparison && session.comparison->first_difference)
        differing = session.comparison->first_difference->frame;

    // The recorded frame playing when the first command of each kind was refused.
    std::vector<std::pair<std::size_t, std::string>> at_refusals;
    for (const auto response :
        { emulator::ResponseKind::BufferFull, emulator::ResponseKind::Invalid }) {
        const auto& refusals = session.statistics.refusals;
        const auto first = std::find_if(refusals.begin(), refusals.end(),
            [&](const emulator::Refusal& refusal) { return refusal.response == response; });
        if (first == refusals.end() || !log_matches)
            continue;
        const double time = std::chrono::duration<double>(first->since_start).count();
        // The first recorded frame logged at or after the refusal: with times 0.1, 0.2 and 0.3, a
        // refusal at 0.15 gives frame 1. One after the last frame gives the frame count, which
        // `chosen_frames` drops while still drawing the frame before it.
        const auto after = std::find_if(logged_of_recorded.begin(), logged_of_recorded.end(),
            [&](const LoggedFrame* frame) { return frame->time >= time; });
        at_refusals.emplace_back(static_cast<std::size_t>(after - logged_of_recorded.begin()),
            "first " + std::string(emulator::name(response)) + " answer");
    }

    json thumbnails = json::array();
    std::size_t points_drawn = 0;
    for (const auto& [number, why] :
        chosen_frames(frames->size(), after_underflows, differing, at_refusals)) {
        // Checked before the frame is read. A frame over the budget is skipped, not the end of the
        // strip: with 299000 points drawn, one of 2000 is left out and a later one of 1000 still
        // fits. The map yields frames by number, so earlier frames have first call on the budget,
        // marked or not.
        if (points_drawn + frames->points(number) > MAX_THUMBNAIL_POINTS)
            continue;
        auto points = frames->read(number);
        if (!points)
            return std::unexpected(points.error());
        points_drawn += points->size();
        // `number` is below the recording's frame count, which equals the size of this vector when
        // the log matches.
        const LoggedFrame* logged = log_matches ? logged_of_recorded[number] : nullptr;
        thumbnails.push_back({ { "number", number },
            { "time", logged ? json(std::round(logged->time * 1e6) / 1e6) : json(nullptr) },
            { "points", points->size() }, { "rate", logged ? json(logged->rate) : json(nullptr) },
            { "fullness", logged ? json(logged->fullness) : json(nullptr) },
            { "marked", why.empty() ? json(nullptr) : json(why) },
            { "data", encoded_points(*points) } });
    }

    // At least a millisecond, so that `marks` does not divide by zero for a session that ended at
    // once.
    const double duration
        = std::max(std::chrono::duration<double>(session.statistics.duration).count(), 1e-3);
    std::vector<double> refusal_times;
    json refusals = json::array();
    for (const auto& refusal : session.statistics.refusals)
        refusal_times.push_back(std::chrono::duration<double>(refusal.since_start).count());
    // Each refusal goes out as an object with a `t`, unlike the underflows, which go out as bare
    // times.
    for (const double time : marks(refusal_times, duration).get<std::vector<double>>())
        refusals.push_back({ { "t", time } });

    json findings = json::array();
    for (const Finding& finding : session.findings)
        findings.push_back({ { "what", finding.what }, { "count", finding.count },
            { "first", finding.first }, { "message", finding.message } });

    const auto& s = session.statistics;
    // `duration_s` is the measured duration, without the lower bound applied for the marks.
    const json data = {
        { "session",
            { { "number", session.number }, { "dac", session.dac }, { "name", session.name },
                { "client", session.client }, { "started", utc_text(s.started) + " UTC" },
                { "duration_s", std::chrono::duration<double>(s.duration).count() },
                { "end", s.end ? std::string(emulator::name(*s.end)) : std::string("running") },
                { "summary", session.summary } } },
        { "counts", counts(session, frames->size()) },
        { "findings", std::move(findings) },
        { "comparison", session.comparison ? golden::to_json(*session.comparison) : json(nullptr) },
        { "capacity", capacity },
        { "log", plotted(log) },
        { "underflows", marks(underflow_times, duration) },
        { "refusals", std::move(refusals) },
        { "frames", std::move(thumbnails) },
    };
    return replace_file(folder / SESSION_FILE, page(data));
}

// Writes the whole page anew on each call, so `sessions` has to hold every session to be listed,
// not just the latest.
quorvane::io::Result<void> write_index(
    const fs::path& root, const std::vector<SessionResult>& sessions)
{
    std::string rows;
    std::size_t failed = 0;
    for (const SessionResult& session : sessions) {
        std::string findings;
        for (const Finding& finding : session.findings)
            findings += "<div class=\"finding\">"
                + xml_escaped(finding.what + ": " + finding.message) + "</div>";
        // Counts sessions with findings, not the findings themselves.
        failed += session.findings.empty() ? 0 : 1;
        const auto& s = session.statistics;
        // Text from the session is escaped here, while `findings` is markup whose text was escaped
        // as it was built; escaping it again would show its tags to the reader. The link is the
        // session's path relative to `root`.
        rows += "<tr>" + cell(std::to_string(session.number)) + cell(xml_escaped(session.dac))
            + cell("<a href=\"" + xml_escaped(session.path) + "/" + std::string(SESSION_FILE)
                + "\">" + xml_escaped(session.name) + "</a>")
            + cell(xml_escaped(session.client)) + cell(time_text(s.duration))
            + cell(s.end ? std::string(emulator::name(*s.end)) : std::string("running"))
            + cell(std::to_string(s.points_played)) + cell(std::to_string(s.frames_underflowed))
            + cell(findings.empty() ? "<span class=\"ok\">none</span>" : findings) + "</tr>\n";
    }
    const std::string html = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>dac-emulator sessions</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 16px; color: #222; background: #fafafa; }
table { border-collapse: collapse; }
th, td { padding: 3px 10px; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top;
    white-space: nowrap; }
td:last-child { white-space: normal; }
.finding { color: #c00; font-weight: bold; }
.ok { color: #070; }
</style>
</head>
<body>
<h1>dac-emulator sessions</h1>
<p>)" + std::to_string(sessions.size())
        + " sessions, " + std::to_string(failed) + R"( with findings.</p>
<table>
<tr><th>Session</th><th>DAC</th><th>Folder</th><th>Client</th><th>Duration</th><th>End</th><th>Points played</th><th>Frames underflowed</th><th>Findings</th></tr>
)" + rows
        + R"(</table>
</body>
</html>
)";
    return replace_file(root / INDEX_FILE, html);
}

}
