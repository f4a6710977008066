/*
 * Does the work due when a session ends: compares it with the golden recording, decides whether it
 * failed, and writes the comparison, the pages and the JUnit results. `start` loads what the whole
 * run needs and fails if it cannot; after that, `session_ended` handles one session at a time and
 * only warns when a file cannot be written. The object keeps a pointer to the `Options`, which
 * must outlive it, and a growing list of results from which the index is written anew each time.
 */
#include "reports.h"

#include "html_report.h"
#include "replace_file.h"

#include <quorvane_dac_emulator/recorder.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace dac_emulator {

namespace {

namespace fs = std::filesystem;
namespace recording = quorvane_dac_emulator::recording;

// report.json gains the comparison, written whole again.
quorvane::io::Result<void> add_to_report(
    const fs::path& folder, const golden::Comparison& comparison)
{
    const fs::path file = folder / recording::REPORT_FILE;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions gives a discarded value for bad JSON. A missing file ends here
    // too, since its text is empty and that is not JSON.
    auto report = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (report.is_discarded())
        return quorvane::io::fail(
            quorvane::io::ErrorKind::InvalidData, "read " + file.string() + ": not a report");
    report["expect"] = golden::to_json(comparison);
    return replace_file(file, report.dump(2) + "\n");
}

}

Reports::Reports(
    const Options& options, std::optional<golden::Points> golden, std::optional<JunitResults> junit)
    : m_options(&options)
    , m_golden(std::move(golden))
    , m_junit(std::move(junit))
{
}

// Problems with the golden recording or the JUnit file come out here, before a session has been
// handled, so that a run does not end without the results it was asked for.
quorvane::io::Result<Reports> Reports::start(
    const Options& options, std::chrono::system_clock::time_point started)
{
    std::optional<golden::Points> golden;
    if (options.expect) {
        auto points = golden::read(options.expect->golden);
        if (!points)
            return quorvane::io::fail(points.error().kind,
                "cannot read the golden recording " + options.expect->golden.string() + ": "
                    + points.error().message);
        golden = std::move(*points);
    }
    std::optional<JunitResults> junit;
    if (options.junit) {
        auto results = JunitResults::create(*options.junit, started);
        if (!results)
            return quorvane::io::fail(
                results.error().kind, "cannot write the JUnit results: " + results.error().message);
        junit.emplace(std::move(*results));
    }
    return Reports(options, std::move(golden), std::move(junit));
}

// No value means that no comparison was asked for, which differs from one that failed. `m_golden`
// is set only when `expect` is, so reading `*m_options->expect` past the first test is sound.
std::optional<golden::Comparison> Reports::compare(
    const EndedSession& session, const std::function<void(const std::string&)>& warn) const
{
    if (!m_golden)
        return std::nullopt;
    // A session whose recording failed is compared as one that played nothing, which no golden
    // with points matches: a comparison that cannot be made never passes.
    if (!session.folder)
        return golden::compare(*m_golden, golden::Points {}, *m_options->expect);
    auto comparison = golden::compare_recording(*m_golden, *session.folder, *m_options->expect);
    if (!comparison) {
        warn("cannot read the recording to compare: " + comparison.error().message);
        return golden::compare(*m_golden, golden::Points {}, *m_options->expect);
    }
    return *comparison;
}

// Returns whether the session had findings. Trouble in writing a report goes to `warn` and does
// not change the answer.
bool Reports::session_ended(const EndedSession& session,
    const std::function<void(std::string)>& print_line,
    const std::function<void(const std::string&)>& warn)
{
    const std::string name = recording::session_folder_name(session.number, session.client);
    const bool rig = !m_options->dacs.front().origin.empty();
    SessionResult result {
        .number = session.number,
        .dac = session.dac,
        .name = name,
        .path = rig ? session.dac + "/" + name : name,
        .client = session.client.to_string(),
        .statistics = session.statistics,
        .summary = session.summary,
        .comparison = compare(session, warn),
        .findings = {},
    };
    // Filled in afterwards because the findings depend on the comparison, which is made while
    // `result` is being built.
    result.findings = findings(session.number, m_options->fail_on, session.statistics,
        session.recording, result.comparison);
    if (result.comparison) {
        print_line(golden::line(session.number, *result.comparison));
        if (session.folder) {
            if (auto r = add_to_report(*session.folder, *result.comparison); !r)
                warn("report.json without the comparison: " + r.error().message);
        }
    }
    if (session.folder) {
        // Every DAC of a rig has the same capacity.
        if (auto r = html_report::write_session(
                *session.folder, result, m_options->dacs.front().description.buffer_capacity);
            !r)
            warn("no " + std::string(html_report::SESSION_FILE) + " for session "
                + std::to_string(session.number) + ": " + r.error().message);
    }
    // Taken now because `result` is moved into the list below, after which its findings can no
    // longer be relied on. The JUnit results need it before the move as well.
    const bool failed = !result.findings.empty();
    if (m_junit) {
        if (auto r = m_junit->add(result); !r)
            warn("JUnit results not written: " + r.error().message);
    }
    m_sessions.push_back(std::move(result));
    // Comes after the session has joined the list, so that the index includes it.
    if (m_options->record) {
        if (auto r = html_report::write_index(*m_options->record, m_sessions); !r)
            warn("no " + std::string(html_report::INDEX_FILE) + ": " + r.error().message);
    }
    return failed;
}

}
