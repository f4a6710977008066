#pragma once

// Files for tests that write real ones: a folder of the test's own, and a file's whole text.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvane::tests {

// A new empty folder under the system's temporary folder, removed with all it holds when this
// goes.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        m_path = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Something that takes a name a program means to make a folder under, for tests that it never
// writes into or through what it finds there.
struct NameTaker {
    const char* name;
    // Puts the thing at `at`; a link points into `aside`, a folder of the test's own that must
    // stay empty.
    void (*take)(const std::filesystem::path& at, const std::filesystem::path& aside);
};

// A folder, a file, a link to a folder and a dangling link.
inline const NameTaker NAME_TAKERS[] = {
    { "a folder",
        [](const std::filesystem::path& at, const std::filesystem::path&) {
            std::filesystem::create_directory(at);
        } },
    { "a file",
        [](const std::filesystem::path& at, const std::filesystem::path&) {
            std::ofstream(at) << "x";
        } },
    { "a link to a folder",
        [](const std::filesystem::path& at, const std::filesystem::path& aside) {
            std::filesystem::create_directory_symlink(aside, at);
        } },
    { "a dangling link",
        [](const std::filesystem::path& at, const std::filesystem::path& aside) {
            std::filesystem::create_symlink(aside / "nothing", at);
        } },
};

// The whole text of the file at `path`; empty if there is none.
inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}
