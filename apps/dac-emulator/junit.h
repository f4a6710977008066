#pragma once

// JUnit results for a CI system's test view: one test suite for the run, one test case per ended
// session with a failure for each finding. The file is rewritten whole after every session,
// through a file beside it that is renamed over it, so that it is complete and well formed
// whenever the run stops, even killed.

#include "findings.h"

#include <quorvane/io.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dac_emulator {

class JunitResults {
public:
    // Writes the file with a suite of no test cases, so that a run that ends before any session
    // has ended leaves one too.
    [[nodiscard]] static quorvane::io::Result<JunitResults> create(
        std::filesystem::path file, std::chrono::system_clock::time_point started);

    [[nodiscard]] quorvane::io::Result<void> add(const SessionResult& session);

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

private:
    JunitResults(std::filesystem::path file, std::chrono::system_clock::time_point started);
    [[nodiscard]] quorvane::io::Result<void> write() const;

    std::filesystem::path m_file;
    std::chrono::system_clock::time_point m_started;
    std::vector<std::string> m_cases;
    std::size_t m_failed { 0 };
    std::chrono::nanoseconds m_time { 0 };
};

// `text` as XML character data or an attribute value: the five special characters escaped, and
// the characters XML 1.0 cannot carry at all (control characters other than tab, line feed and
// carriage return) replaced by '?'.
[[nodiscard]] std::string xml_escaped(std::string_view text);

}
