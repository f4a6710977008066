#pragma once

// This process's threads as the kernel lists them, for tests and benchmarks that find or count
// the threads a piece of code starts. Needs no GoogleTest.

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace quorvane::tests {

// The ids of this process's threads now.
inline std::set<int> task_ids()
{
    std::set<int> ids;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
        ids.insert(std::stoi(task.path().filename().string()));
    return ids;
}

// The OS name of this process's thread `id`; nothing once that thread has ended.
inline std::optional<std::string> task_name(int id)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    if (!std::getline(comm, name))
        return std::nullopt;
    return name;
}

}
