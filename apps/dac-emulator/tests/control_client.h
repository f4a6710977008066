#pragma once

// The program's control server as its tests reach it: plain HTTP/1.1 requests on connections of
// their own, the address the program says it serves on, and its threads by name.

#include "program.h"

#include <quorvane_test_support/result.h>
#include <quorvane_test_support/wait.h>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane_dac_emulator::testing {

struct HttpResponse {
    int status { 0 };
    std::string body;

    [[nodiscard]] nlohmann::json parsed() const { return nlohmann::json::parse(body); }
};

// Everything the server sends until it closes the connection (or the read fails).
inline std::string read_to_end(net::TcpStream& connection)
{
    std::string answer;
    std::uint8_t buffer[4096];
    for (;;) {
        auto n = connection.read(buffer);
        if (!n || *n == 0)
            break;
        answer.append(reinterpret_cast<const char*>(buffer), *n);
    }
    return answer;
}

// One request on a connection of its own, read to its end: the least HTTP/1.1 that a test suite in
// any language would send.
inline HttpResponse http(const net::SocketAddressV4& server, const std::string& method,
    const std::string& path, const std::string& body = {})
{
    auto connection = quorvane::tests::must(net::TcpStream::connect(server), "connect");
    quorvane::tests::must(connection.set_read_timeout(std::chrono::seconds(20)));
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + server.to_string()
        + "\r\nConnection: close\r\nContent-Type: application/json\r\n"
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A refused body may be answered before it has all been sent, and the rest then refused.
    (void)connection.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    const std::string answer = read_to_end(connection);
    HttpResponse response;
    if (answer.rfind("HTTP/1.1 ", 0) == 0)
        response.status = std::stoi(answer.substr(9, 3));
    if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos)
        response.body = answer.substr(end + 4);
    return response;
}

// The address the program says it serves the control API on, once its line is whole.
inline net::SocketAddressV4 control_address(e2e::Process& emulator)
{
    const std::string prefix = "Control API on http://";
    std::optional<net::SocketAddressV4> address;
    const bool said = quorvane::tests::wait_until(
        [&] {
            emulator.pump();
            const auto start = emulator.out().find(prefix);
            const auto end = emulator.out().find("/\n", start);
            if (start != std::string::npos && end != std::string::npos) {
                address = net::SocketAddressV4::parse(
                    emulator.out().substr(start + prefix.size(), end - start - prefix.size()));
            }
            return address.has_value() || emulator.status().has_value();
        },
        20000ms);
    if (!said || !address)
        throw std::runtime_error("no control API; the program said: " + emulator.err());
    return *address;
}

inline std::size_t threads_named(pid_t pid, std::string_view prefix)
{
    std::size_t count = 0;
    for (const auto& task :
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

}
