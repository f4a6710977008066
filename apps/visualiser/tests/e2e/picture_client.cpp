/*
 * Plays one picture over and over on a DAC across a TCP connection. The constructor connects and
 * reads the greeting; play() prepares the stream, fills the buffer and begins playback on the
 * caller's thread, then starts a feeder thread that keeps topping up. Each command goes through
 * exchange(), which waits for its answer before the next is sent. The mutex guards what both
 * threads touch: the problems, the reason the connection ended, the light engine flags and the
 * stop flag.
 */
#include "e2e/picture_client.h"

#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/bytes.h>
#include <quorvane_test_support/bytes.h>
#include <quorvane_test_support/result.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace e2e {

namespace {

namespace protocol = quorvane::protocol;
namespace command = protocol::command;
using namespace std::chrono_literals;
using quorvane::tests::encoded;
using quorvane::tests::must;

}

// The capacity must be at least HEADROOM, as the subtraction is unsigned, and the picture must
// hold at least one point, as its size is later a divisor.
PictureClient::PictureClient(
    std::vector<DacPoint> picture, std::size_t buffer_capacity, net::Ipv4Address dac)
    : m_picture(std::move(picture))
    , m_reserve(buffer_capacity - HEADROOM)
    , m_connection(must(net::TcpStream::connect({ dac, protocol::DAC_PORT }), "connect to the DAC"))
{
    must(m_connection->set_nodelay(true), "set no-delay");
    // Generous, for sanitized builds on a loaded machine; a DAC that never answers still fails
    // the test instead of hanging it.
    must(m_connection->set_read_timeout(20s), "set the read timeout");
    m_local = must(m_connection->local_addr(), "local address");
    // Read before any command goes out, or these bytes would be taken for the first answer.
    must(m_connection->read_exact(m_greeting), "read the greeting");
}

// Destroying a thread that is still joinable would terminate the process.
PictureClient::~PictureClient()
{
    stop_feeding();
}

void PictureClient::note(std::string problem)
{
    std::lock_guard lock(m_mutex);
    m_problems.push_back(std::move(problem));
}

std::vector<std::string> PictureClient::problems()
{
    std::lock_guard lock(m_mutex);
    return m_problems;
}

std::optional<std::string> PictureClient::ended_by()
{
    std::lock_guard lock(m_mutex);
    return m_ended_by;
}

std::uint16_t PictureClient::light_engine_flags()
{
    std::lock_guard lock(m_mutex);
    return m_light_engine_flags;
}

// False means that the connection failed, with the reason kept for ended_by(). A refused or
// undecodable answer is noted as a problem and still returns true, so feeding goes on.
template <typename Command>
bool PictureClient::exchange(const Command& command, std::uint8_t opcode)
{
    if (auto sent = m_connection->write_all(encoded(command)); !sent) {
        std::lock_guard lock(m_mutex);
        m_ended_by = sent.error().to_string();
        return false;
    }
    std::array<std::uint8_t, protocol::DacResponse::SIZE> bytes {};
    if (auto read = m_connection->read_exact(bytes); !read) {
        std::lock_guard lock(m_mutex);
        m_ended_by = read.error().to_string();
        return false;
    }
    protocol::ByteReader reader(bytes);
    auto response = protocol::DacResponse::read_from_bytes(reader);
    if (!response) {
        note("an answer that does not decode: " + response.error().to_string());
        return true;
    }
    if (response->response != protocol::DacResponse::ACK || response->command != opcode)
        note("command " + std::to_string(opcode) + " answered " + std::to_string(response->response)
            + " for command " + std::to_string(response->command));
    // Written without the lock: play() runs its exchanges before the feeder thread starts, and
    // top_up() reads it on the thread that wrote it.
    m_fullness = response->dac_status.buffer_fullness;
    std::lock_guard lock(m_mutex);
    m_light_engine_flags = response->dac_status.light_engine_flags;
    return true;
}

bool PictureClient::top_up()
{
    // A data command without points refreshes the buffer's fullness in the answer; it is the
    // only command that does.
    if (!exchange(command::DataRef {}, command::Data::OPCODE))
        return false;
    // Whole pictures only, so the stream never breaks off mid-picture. With a reserve of 1000, a
    // fullness of 300 and 200 points a picture, 700 / 200 gives 3. The min keeps a fullness above
    // the reserve from wrapping round.
    std::size_t pictures
        = (m_reserve - std::min<std::size_t>(m_fullness, m_reserve)) / m_picture.size();
    if (pictures == 0)
        return true;
    std::vector<DacPoint> points;
    points.reserve(pictures * m_picture.size());
    for (std::size_t n = 0; n < pictures; ++n)
        points.insert(points.end(), m_picture.begin(), m_picture.end());
    return exchange(command::DataRef { points }, command::Data::OPCODE);
}

void PictureClient::play()
{
    if (!exchange(command::PrepareStream {}, command::PrepareStream::OPCODE) || !top_up()
        || !exchange(command::Begin { .low_water_mark = 0,
                         .point_rate = static_cast<std::uint32_t>(m_picture.size()) * FRAME_RATE },
            command::Begin::OPCODE))
        throw std::runtime_error(
            "the DAC ended the connection while the client began: " + ended_by().value_or("?"));
    m_feeder = std::thread([this] { feed(); });
}

void PictureClient::feed()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // top_up() takes this mutex itself through exchange(), so holding it here would deadlock.
        lock.unlock();
        bool connected = top_up();
        lock.lock();
        if (!connected)
            return;
        // A quarter of the time that the reserve lasts, so that a large picture, whose reserve is
        // gone in a fraction of a second, is topped up in time too; a tenth of a second at most.
        const auto reserve_lasts
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
                double(m_reserve / m_picture.size()) / double(FRAME_RATE)));
        // The predicate is checked under the lock, so a stop requested during top_up() ends the
        // wait at once.
        m_wake.wait_for(lock, std::min<std::chrono::milliseconds>(100ms, reserve_lasts / 4),
            [this] { return m_stopping; });
    }
}

// Can be called again, or without play(): joinable() is then false. The lock is released before
// the join because the feeder needs it to see the flag.
void PictureClient::stop_feeding()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_feeder.joinable())
        m_feeder.join();
}

void PictureClient::disconnect()
{
    // The feeder uses the connection, so it must have finished before the reset.
    stop_feeding();
    m_connection.reset();
}

}
