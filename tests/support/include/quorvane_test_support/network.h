#pragma once

// Helpers for tests that watch the emulator's threads and datagrams from outside.

#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_test_support/result.h>
#include <quorvane_test_support/tasks.h>
#include <quorvane_test_support/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <net/if.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace network_support {

namespace net = quorvane_base::net;
namespace io = quorvane::io;

// Every thread that the emulator and its programs start is named with this and what it does:
// "qdac-broadcast", "qdac-timer", "qdac-accept", "qdac-stream", "qdac-output", "qdac-recorder",
// "qdac-console".
inline constexpr std::string_view EMULATOR_THREAD_PREFIX = "qdac-";

// How many threads of this process have an OS name that `matches` now.
template <typename F> int count_threads_where(F matches)
{
    int count = 0;
    for (const int id : quorvane::tests::task_ids()) {
        // A thread that ended since the list was read has no name left to read.
        const auto name = quorvane::tests::task_name(id);
        if (name && matches(std::string_view(*name)))
            ++count;
    }
    return count;
}

// How many threads of this process carry `os_name` now.
inline int count_threads_named(std::string_view os_name)
{
    return count_threads_where([&](std::string_view name) { return name == os_name; });
}

// How many of the emulator's threads, of any kind, this process has now.
inline int count_emulator_threads()
{
    return count_threads_where(
        [](std::string_view name) { return name.starts_with(EMULATOR_THREAD_PREFIX); });
}

// How many threads this process has now, named or not.
inline int count_threads()
{
    return static_cast<int>(quorvane::tests::task_ids().size());
}

inline bool emulator_threads_reach(int count, std::chrono::milliseconds timeout)
{
    return quorvane::tests::wait_until([&] { return count_emulator_threads() == count; }, timeout);
}

// True where the test runs in a private network namespace whose one interface is loopback, where
// a broadcast to 255.255.255.255 or a change of routes stays inside. The interfaces are looked at
// rather than trusting that the test was started through netns-exec: a test binary run by hand
// outside a namespace must keep its traffic on loopback all the same.
inline bool in_private_network_namespace()
{
    if (std::getenv("QUORVANE_NO_NETNS") != nullptr)
        return false;
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr)
        return false;
    bool loopback_only = true;
    for (auto* interface = interfaces; interface->if_index != 0; ++interface)
        loopback_only = loopback_only && std::string_view(interface->if_name) == "lo";
    ::if_freenameindex(interfaces);
    return loopback_only;
}

// A TCP socket of this network namespace as /proc/net/tcp lists it: addresses in hex
// ("0100007F:1E55" is 127.0.0.1:7765), the state in hex too ("0A" listening, "02" a connect
// waiting for its answer).
struct TcpSocketEntry {
    std::string local;
    std::string remote;
    std::string state;
};

// Whether any TCP socket of this network namespace matches, seen from outside the program that
// holds it.
template <typename F> bool any_tcp_socket(F matches)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line names the columns: "sl local_address rem_address st ...".
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        TcpSocketEntry entry;
        fields >> slot >> entry.local >> entry.remote >> entry.state;
        if (matches(entry))
            return true;
    }
    return false;
}

struct Datagram {
    std::vector<std::uint8_t> bytes;
    net::SocketAddressV4 from;
};

// A UDP socket where discovery datagrams arrive.
class DatagramReceiver {
public:
    explicit DatagramReceiver(net::SocketAddressV4 address)
        : m_socket(quorvane::tests::must(net::UdpSocket::bind(address)))
    {
    }

    // The next datagram, or nothing if none comes within `timeout`.
    std::optional<Datagram> next(std::chrono::milliseconds timeout)
    {
        quorvane::tests::must(m_socket.set_read_timeout(timeout));
        std::vector<std::uint8_t> buffer(2048);
        auto received = m_socket.recv_from(buffer);
        if (!received) {
            if (received.error().kind == io::ErrorKind::WouldBlock)
                return std::nullopt;
            throw std::runtime_error(received.error().to_string());
        }
        buffer.resize(received->first);
        return Datagram { std::move(buffer), received->second };
    }

private:
    net::UdpSocket m_socket;
};

// Counts the DACs' announcements on the broadcast port by their source address.
class AnnouncementCounter {
public:
    AnnouncementCounter()
        : m_receiver({ net::Ipv4Address::UNSPECIFIED, 7654 })
    {
    }

    // Whether `from` has been heard `count` times, waiting up to `deadline` for it.
    [[nodiscard]] bool hear(net::Ipv4Address from, int count, std::chrono::milliseconds deadline)
    {
        return quorvane::tests::wait_until(
            [&] {
                if (auto datagram = m_receiver.next(std::chrono::milliseconds(100)))
                    ++m_heard[datagram->from.ip];
                return m_heard[from] >= count;
            },
            deadline);
    }

    // How often `from` has been heard so far.
    [[nodiscard]] int heard(net::Ipv4Address from) { return m_heard[from]; }

private:
    DatagramReceiver m_receiver;
    std::map<net::Ipv4Address, int> m_heard;
};

}
