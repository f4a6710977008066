/*
 * Keeps the results of the run as ready-made XML, one piece of text per session, along with
 * running totals. `create` writes an empty suite first, then each `add` renders its session and
 * has `write` put the totals and all the pieces together again. The totals stand in attributes
 * ahead of the test cases, so the file cannot simply be appended to.
 */
#include "junit.h"

#include "replace_file.h"

#include <cstdio>

namespace dac_emulator {

namespace {

namespace fs = std::filesystem;

std::string seconds_attribute(std::chrono::nanoseconds duration)
{
    char text[32];
    // Rounded to the millisecond: 1234567890 ns becomes "1.235".
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
    return text;
}

std::string test_case(const SessionResult& session)
{
    std::string xml = "    <testcase name=\"" + xml_escaped(session.dac + "/" + session.name)
        + "\" classname=\"dac-emulator\" time=\"" + seconds_attribute(session.statistics.duration)
        + "\">\n";
    // A session without findings gets no failure element, which is how JUnit marks a passed test.
    for (const Finding& finding : session.findings) {
        std::string detail = finding.what + ": " + std::to_string(finding.count);
        if (!finding.first.empty())
            detail += ", first " + finding.first;
        xml += "      <failure type=\"" + xml_escaped(finding.what) + "\" message=\""
            + xml_escaped(finding.message) + "\">" + xml_escaped(detail) + "</failure>\n";
    }
    xml += "      <system-out>" + xml_escaped(session.summary) + "</system-out>\n";
    xml += "    </testcase>\n";
    return xml;
}

}

std::string xml_escaped(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would
            // compare below 0x20, turning each into '?'.
            const auto byte = static_cast<unsigned char>(c);
            escaped += byte < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : c;
        }
    }
    return escaped;
}

JunitResults::JunitResults(fs::path file, std::chrono::system_clock::time_point started)
    : m_file(std::move(file))
    , m_started(started)
{
}

quorvane::io::Result<JunitResults> JunitResults::create(
    fs::path file, std::chrono::system_clock::time_point started)
{
    JunitResults results(std::move(file), started);
    // If the first write fails, the caller gets its error and no object.
    if (auto written = results.write(); !written)
        return std::unexpected(written.error());
    return results;
}

quorvane::io::Result<void> JunitResults::add(const SessionResult& session)
{
    // The session is stored before the write, so if that fails, the next `add` still includes it.
    m_cases.push_back(test_case(session));
    // One per session however many findings it has, so `failures` never exceeds `tests`.
    m_failed += session.findings.empty() ? 0 : 1;
    m_time += session.statistics.duration;
    return write();
}

quorvane::io::Result<void> JunitResults::write() const
{
    // Used for both the outer element and the suite, whose totals are equal as there is just one
    // suite.
    const std::string counts = "tests=\"" + std::to_string(m_cases.size()) + "\" failures=\""
        + std::to_string(m_failed) + "\" errors=\"0\" time=\"" + seconds_attribute(m_time) + "\"";
    std::string xml
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"dac-emulator\" " + counts
        + ">\n  <testsuite name=\"dac-emulator\" " + counts + " skipped=\"0\" timestamp=\""
        + utc_text(m_started) + "\">\n";
    for (const std::string& test_case : m_cases)
        xml += test_case;
    xml += "  </testsuite>\n</testsuites>\n";

    return replace_file(m_file, xml);
}

}
