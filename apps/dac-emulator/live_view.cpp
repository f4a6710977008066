#include "live_view.h"

#include "page_encoding.h"

#include <sys/socket.h>

#include <algorithm>

namespace dac_emulator {

namespace {

using json = nlohmann::ordered_json;
using Clock = LiveFrames::Clock;

}

std::string server_sent_event(const char* name, const json& data)
{
    // A JSON dump holds no line break, which would end the event's data.
    return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

LiveFrames::LiveFrames(std::size_t dacs)
    : m_slots(std::make_unique<Slot[]>(dacs))
    , m_dacs(dacs)
{
}

void LiveFrames::offer(
    std::size_t dac, const quorvane_dac_emulator::Frame& frame, std::uint64_t sequence)
{
    Slot& slot = m_slots[dac];
    Buffer* free = nullptr;
    {
        std::lock_guard lock(m_mutex);
        for (Buffer& buffer : slot.buffers) {
            if (&buffer != slot.newest && buffer.readers == 0) {
                free = &buffer;
                break;
            }
        }
    }
    // Each buffer is being read: the viewers miss this one, and count it when they send a later.
    if (!free)
        return;
    // No viewer takes a buffer but the newest, so this one is the program thread's until swapped
    // in. Its storage is kept from frame to frame: no allocation once it has held the largest.
    const auto points = frame.points().first(std::min(frame.size(), MAX_FRAME_POINTS));
    free->points.resize(points.size() * PAGE_POINT_BYTES);
    for (std::size_t n = 0; n < points.size(); ++n)
        put_page_point(free->points.data() + n * PAGE_POINT_BYTES, points[n]);
    free->sequence = sequence;
    free->point_rate = frame.point_rate();
    free->encoded = false;
    {
        std::lock_guard lock(m_mutex);
        slot.newest = free;
    }
    m_changed.notify_all();
}

std::unique_ptr<LiveFrames::Viewer> LiveFrames::join(int socket)
{
    std::lock_guard lock(m_mutex);
    if (m_closed || m_joined.size() >= MAX_VIEWERS)
        return nullptr;
    // Frames kept from before, while nobody watched, are older than some played since.
    if (m_joined.empty()) {
        for (std::size_t dac = 0; dac < m_dacs; ++dac)
            m_slots[dac].newest = nullptr;
    }
    auto viewer = std::make_unique<Viewer>(*this, socket);
    m_joined.push_back(viewer.get());
    m_viewers.store(m_joined.size(), std::memory_order_relaxed);
    return viewer;
}

void LiveFrames::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // A viewer waiting on a socket that does not drain would see the close only at the
        // write's timeout; its socket shut, the write fails at once. The socket stays open while
        // its viewer is joined, so it cannot be another's by now.
        for (const Viewer* viewer : m_joined)
            ::shutdown(viewer->m_socket, SHUT_RDWR);
    }
    m_changed.notify_all();
}

LiveFrames::Viewer::Viewer(LiveFrames& live, int socket)
    : m_live(live)
    , m_socket(socket)
    , m_cursors(live.m_dacs)
{
}

LiveFrames::Viewer::~Viewer()
{
    std::lock_guard lock(m_live.m_mutex);
    std::erase(m_live.m_joined, this);
    m_live.m_viewers.store(m_live.m_joined.size(), std::memory_order_relaxed);
}

bool LiveFrames::Viewer::next(std::string& events, const RigState& rig_state)
{
    bool state_due = false;
    m_taking.clear();
    {
        std::unique_lock lock(m_live.m_mutex);
        for (;;) {
            if (m_live.m_closed)
                return false;
            const auto now = Clock::now();
            auto wake_at = m_next_state;
            for (std::size_t dac = 0; dac < m_live.m_dacs; ++dac) {
                Buffer* newest = m_live.m_slots[dac].newest;
                const Cursor& cursor = m_cursors[dac];
                if (!newest || newest->sequence <= cursor.sent)
                    continue;
                const auto may_send_at = cursor.theoretical_arrival - FRAME_PERIOD;
                if (now >= may_send_at)
                    m_taking.emplace_back(dac, newest);
                else
                    wake_at = std::min(wake_at, may_send_at);
            }
            state_due = now >= m_next_state;
            if (state_due || !m_taking.empty())
                break;
            m_live.m_changed.wait_until(lock, wake_at);
        }
        for (const auto& [dac, buffer] : m_taking)
            ++buffer->readers;
    }

    const auto now = Clock::now();
    for (const auto& [dac, buffer] : m_taking) {
        {
            std::lock_guard lock(buffer->encoding);
            if (!buffer->encoded) {
                buffer->event = server_sent_event("frame",
                    json {
                        { "dac", dac + 1 },
                        { "frame", buffer->sequence },
                        { "point_rate", buffer->point_rate },
                        { "points", base64(buffer->points) },
                    });
                buffer->encoded = true;
            }
            events += buffer->event;
        }
        Cursor& cursor = m_cursors[dac];
        if (cursor.sent != 0)
            m_frames_missed += buffer->sequence - cursor.sent - 1;
        cursor.sent = buffer->sequence;
        cursor.theoretical_arrival = std::max(cursor.theoretical_arrival, now) + FRAME_PERIOD;
        ++m_frames_sent;
    }
    {
        std::lock_guard lock(m_live.m_mutex);
        for (const auto& [dac, buffer] : m_taking)
            --buffer->readers;
    }

    if (state_due) {
        events += server_sent_event("state",
            json {
                { "dacs", rig_state() },
                { "viewer",
                    { { "frames_sent", m_frames_sent }, { "frames_missed", m_frames_missed } } },
            });
        m_next_state = now + STATE_PERIOD;
    }
    return true;
}

}
