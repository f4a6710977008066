// Drives a client stream's command reading and handling with arbitrary bytes over a real loopback
// connection. Every complete command must get exactly one well-formed response, the buffer must
// never hold more than its capacity, and nothing may crash or hang.

#include "check.h"
#include "stream.h"
#include "stream/output.h"

#include <quorvane/dac.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace {

using namespace quorvane_dac_emulator;
namespace net = quorvane_base::net;
using quorvane::protocol::DacResponse;
namespace command = quorvane::protocol::command;

// Small, so that inputs of a few kilobytes overflow the buffer and the scratch space both.
constexpr std::uint16_t CAPACITY = 64;

// How many whole commands the bytes hold, framed as a connection frames them.
std::size_t complete_commands(std::span<const std::uint8_t> bytes)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const command::CommandKind kind = command::command_kind(bytes[at]);
        std::size_t length = command::fixed_size(kind);
        if (kind == command::CommandKind::Data) {
            if (bytes.size() - at < length)
                return count;
            length = command::Data::size_for(bytes[at + 1] | (bytes[at + 2] << 8));
        }
        if (bytes.size() - at < length)
            return count;
        at += length;
        ++count;
    }
    return count;
}

std::size_t thread_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

struct Loopback {
    net::TcpListener listener;
    net::SocketAddressV4 address;
};

Loopback& loopback()
{
    static Loopback instance = [] {
        auto listener = net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, 0 });
        CHECK(listener.has_value());
        auto address = listener->local_addr();
        CHECK(address.has_value());
        return Loopback { std::move(*listener), *address };
    }();
    return instance;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);
    auto& [listener, address] = loopback();
    auto client = net::TcpStream::connect(address);
    CHECK(client.has_value());
    auto accepted = listener.accept();
    CHECK(accepted.has_value());
    net::TcpStream& connection = accepted->first;
    CHECK(connection.set_read_timeout(std::chrono::seconds(1)).has_value());
    // libFuzzer's inputs fit the socket's buffer, so the whole input can be written first.
    CHECK(client->write_all(input).has_value());
    CHECK(client->shutdown().has_value());

    quorvane::dac::Addressed dac;
    dac->buffer_capacity = CAPACITY;
    const std::size_t threads_before = thread_count();
    std::optional<stream::output::Handle> output;
    {
        auto spawned = stream::output::Processor::create(60).spawn();
        CHECK(spawned.has_value());
        output.emplace(std::move(*spawned));
    }
    std::vector<std::uint8_t> buffer(command::Data::size_for(CAPACITY));

    std::size_t responses = 0;
    for (;;) {
        auto read = stream::InterpretedCommand::read_from_tcp_stream(buffer, connection);
        if (!read) {
            // The input ran out: either cleanly between commands or inside one.
            const auto kind = read.error().kind;
            CHECK(kind == quorvane::io::ErrorKind::InvalidData
                || kind == quorvane::io::ErrorKind::UnexpectedEof);
            break;
        }
        const DacResponse response
            = stream::process_interpreted_command(dac, std::move(*read), *output);
        ++responses;
        CHECK(response.response == DacResponse::ACK || response.response == DacResponse::BUFFER_FULL
            || response.response == DacResponse::INVALID);
        CHECK(quorvane::dac::Status::from_protocol(response.dac_status).has_value());
        CHECK(response.dac_status.buffer_fullness <= CAPACITY);
        CHECK(output->buffer_fullness() <= CAPACITY);
        std::array<std::uint8_t, DacResponse::SIZE> encoded {};
        quorvane::protocol::ByteWriter writer(encoded);
        CHECK(quorvane::protocol::write_bytes(writer, response).has_value());
    }
    CHECK(responses == complete_commands(input));

    // The processor thread ends on its own once its handle is gone. Wait for it, so that no input
    // leaves a thread behind for the next one or for the leak check at exit.
    const auto frames = output->output();
    output.reset();
    while (!std::holds_alternative<Closed>(frames.next_frame(std::chrono::seconds(1)))) { }
    while (thread_count() != threads_before)
        std::this_thread::yield();
    return 0;
}
