// Runs an emulated DAC in process and plays a few points through it as a laser client would, over
// a plain POSIX socket, with commands and responses encoded and decoded by the protocol library.
// Prints "consumer: ok" and exits 0 when every answer is the expected one.

#include <quorvane/dac.h>
#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_dac_emulator/dac_emulator.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace protocol = quorvane::protocol;
namespace command = quorvane::protocol::command;
namespace dac = quorvane::dac;
namespace emulator = quorvane_dac_emulator;
using namespace std::chrono_literals;

// Points per second. With 60 frames per second, one frame takes 6000 / 60 = 100 points.
constexpr std::uint32_t POINT_RATE = 6000;
constexpr std::uint32_t FRAME_RATE = 60;
// Ten frames' worth at these rates, so the first frame can be filled from the points sent.
constexpr std::size_t POINTS = 1000;

// Ends the process through std::exit, so destructors of local objects do not run and the system
// reclaims the socket. As it never returns, code after a failed test may rely on the condition.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "consumer: %s\n", what.c_str());
    std::exit(EXIT_FAILURE);
}

void check(bool condition, const std::string& what)
{
    if (!condition)
        fail(what);
}

// Owns one blocking TCP connection to the emulator. The descriptor belongs to this object alone,
// which is why it cannot be copied: a copy would close the same number twice.
class Client {
public:
    Client()
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        check(m_fd >= 0, "socket failed");
        // A silent emulator fails the run instead of hanging it.
        timeval timeout { .tv_sec = 5, .tv_usec = 0 };
        check(::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0,
            "setsockopt failed");
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(protocol::DAC_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
            "cannot connect to the emulator");
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(m_fd); }

    // TCP keeps no message boundaries, so a response may come in pieces and is gathered until all
    // its bytes are there. A recv of 0 means the peer closed, and -1 an error or the five-second
    // timeout; both end the run.
    [[nodiscard]] protocol::DacResponse read_response()
    {
        std::uint8_t bytes[protocol::DacResponse::SIZE];
        for (std::size_t got = 0; got < sizeof bytes;) {
            const ssize_t n = ::recv(m_fd, bytes + got, sizeof bytes - got, 0);
            check(n > 0, "no whole response from the emulator");
            got += static_cast<std::size_t>(n);
        }
        protocol::ByteReader reader(bytes);
        auto response = protocol::DacResponse::read_from_bytes(reader);
        check(response.has_value(), "response does not decode");
        return *response;
    }

    // Sends one command and takes the next response as its answer. Any earlier response must have
    // been read first, or it would be mistaken for this one.
    template <typename Command> [[nodiscard]] protocol::DacResponse exchange(const Command& sent)
    {
        protocol::VectorWriter writer;
        check(protocol::write_bytes(writer, sent).has_value(), "command does not encode");
        const std::vector<std::uint8_t>& bytes = writer.bytes();
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would otherwise kill the program before it could report anything.
        check(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                == static_cast<ssize_t>(bytes.size()),
            "cannot send a command");
        return read_response();
    }

    // Only shuts the connection down, which the other end sees as its end. The descriptor stays
    // open until the destructor closes it, so it is not closed twice.
    void close() { ::shutdown(m_fd, SHUT_RDWR); }

private:
    int m_fd;
};

// Checks one answer in steps, from the acknowledgement to the playback state, so that the message
// names the first thing that is wrong. The light engine must be ready in every answer.
void expect(const protocol::DacResponse& response, std::uint8_t opcode, dac::Playback playback,
    const std::string& what)
{
    check(response.response == protocol::DacResponse::ACK, what + ": not acknowledged");
    check(response.command == opcode, what + ": answers another command");
    auto status = dac::Status::from_protocol(response.dac_status);
    check(status.has_value(), what + ": status does not decode");
    check(status->light_engine == dac::LightEngine::Ready, what + ": light engine not ready");
    check(status->playback == playback, what + ": wrong playback state");
}

}

int main()
{
    emulator::Description description;
    // Announcements stay on loopback.
    description.broadcast_ip = quorvane_base::net::Ipv4Address::LOCALHOST;
    description.frame_rate = FRAME_RATE;
    auto started = emulator::Emulator::start(description);
    if (!started)
        fail("cannot start the emulator: " + started.error().to_string());

    // The emulator has to be started before this, since the constructor connects at once.
    Client client;
    // The emulator speaks first, with a response shaped like the answer to a ping. It is read here
    // so that the first exchange does not take it for its own answer.
    const protocol::DacResponse greeting = client.read_response();
    check(greeting.response == protocol::DacResponse::ACK
            && greeting.command == command::Ping::OPCODE
            && greeting.dac_status == dac::initial_status(),
        "greeting: not an acknowledged ping with the initial status");

    std::optional<emulator::Stream> stream = started->wait_for_client(5s);
    check(stream.has_value(), "the emulator handed over no stream");

    expect(client.exchange(command::PrepareStream {}), command::PrepareStream::OPCODE,
        dac::Playback::Prepared, "prepare");
    std::vector<protocol::DacPoint> points(POINTS);
    // Each x is the point's index, from 0 to 999, so a lost, repeated or reordered point shows up
    // in the comparison further down.
    for (std::size_t n = 0; n < POINTS; ++n)
        points[n] = { .x = static_cast<std::int16_t>(n), .y = -100, .r = 0xFFFF };
    const protocol::DacResponse data = client.exchange(command::DataRef { points });
    expect(data, command::Data::OPCODE, dac::Playback::Prepared, "data");
    // Playback has not begun, so nothing has been taken out and all 1000 points must still be
    // there.
    check(data.dac_status.buffer_fullness == POINTS, "data: the points are not in the buffer");
    const protocol::DacResponse begin
        = client.exchange(command::Begin { .low_water_mark = 0, .point_rate = POINT_RATE });
    expect(begin, command::Begin::OPCODE, dac::Playback::Playing, "begin");
    check(begin.dac_status.point_rate == POINT_RATE, "begin: another point rate");
    // A ping is answered with the current status, which shows that playback goes on after the
    // begin command was answered.
    expect(
        client.exchange(command::Ping {}), command::Ping::OPCODE, dac::Playback::Playing, "ping");

    // The first frame holds the first points sent, one frame's worth, played at the client's rate.
    const emulator::Output frames = stream->output();
    emulator::NextFrame next = frames.next_frame(5s);
    // The pointer refers into `next`, so it may be used only until `next` is assigned again below.
    const auto* frame = std::get_if<emulator::Frame>(&next);
    check(frame != nullptr, "no frame played");
    check(frame->size() == POINT_RATE / FRAME_RATE, "the frame is not one frame's worth");
    check(frame->point_rate() == POINT_RATE, "the frame was not played at the client's rate");
    for (std::size_t n = 0; n < frame->size(); ++n)
        check((*frame)[n] == points[n], "the frame does not hold the points sent, in order");

    // Once the client has gone, its stream ends with the end marker, after the frames played.
    client.close();
    // `next` still holds the frame checked above, so a new one is fetched before the test. The
    // remaining frames are skipped, and whatever else arrives ends the loop; only Closed passes
    // the check after it.
    do
        next = frames.next_frame(5s);
    while (std::holds_alternative<emulator::Frame>(next));
    check(std::holds_alternative<emulator::Closed>(next),
        "the stream did not end after the client had gone");

    std::puts("consumer: ok");
    return EXIT_SUCCESS;
}
