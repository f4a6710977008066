#pragma once

// The live view's hand-off of frames, from the program's thread to the viewers of /live. The
// program's thread offers each DAC's newest frame into a buffer of that DAC's own; each viewer
// takes the newest of each DAC when it is ready to send it, so that a viewer slow or stalled only
// misses frames, counted, and never holds up the program's thread, let alone a DAC. A frame's
// event is made once, by the first viewer that sends it, whatever the number of viewers.

#include <quorvane_dac_emulator/frame.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dac_emulator {

class LiveFrames {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t MAX_VIEWERS = 16;
    // A frame plays at most what a DAC's buffer holds.
    static constexpr std::size_t MAX_FRAME_POINTS = 65535;
    // The display's rate: each viewer is sent at most this many frames a second of each DAC.
    static constexpr std::chrono::nanoseconds FRAME_PERIOD { 1'000'000'000 / 60 };
    static constexpr std::chrono::milliseconds STATE_PERIOD { 100 };

    explicit LiveFrames(std::size_t dacs);
    LiveFrames(const LiveFrames&) = delete;
    LiveFrames& operator=(const LiveFrames&) = delete;

    // The program's thread. Whether any viewer watches: offering is for nothing otherwise.
    [[nodiscard]] bool watched() const { return m_viewers.load(std::memory_order_relaxed) != 0; }
    // `dac` counts from 0; `sequence` numbers every frame that DAC has played, offered or not,
    // from 1.
    void offer(std::size_t dac, const quorvane_dac_emulator::Frame& frame, std::uint64_t sequence);

    class Viewer;
    // A viewer's thread, for the viewer on the connection `socket`: nothing once `MAX_VIEWERS`
    // watch, or after `close`.
    [[nodiscard]] std::unique_ptr<Viewer> join(int socket);
    // Ends every viewer's stream at once, even one stuck writing to its socket, and refuses later
    // viewers.
    void close();

private:
    // A frame as offered, with its event once a viewer has made it.
    struct Buffer {
        // Written by the program's thread only while no viewer can reach it: not the newest, and
        // no reader left.
        std::vector<std::uint8_t> points;
        std::uint64_t sequence { 0 };
        std::uint32_t point_rate { 0 };
        // Guarded by `m_mutex`.
        std::size_t readers { 0 };
        // Guarded by `encoding`, and reset by the program's thread with the rest.
        std::mutex encoding;
        bool encoded { false };
        std::string event;
    };
    // The newest buffer, one a viewer may still be reading, one to fill.
    struct Slot {
        std::array<Buffer, 3> buffers;
        // Guarded by `m_mutex`.
        Buffer* newest { nullptr };
    };

    std::unique_ptr<Slot[]> m_slots;
    const std::size_t m_dacs;

    // Held only to swap or take a newest buffer, count its readers, or join or leave.
    std::mutex m_mutex;
    // Told of every offer and of the close.
    std::condition_variable m_changed;
    // Guarded by `m_mutex`.
    std::vector<Viewer*> m_joined;
    bool m_closed { false };
    // Written under `m_mutex` as viewers join and leave; read by the program's thread without it,
    // relaxed: an offer missed as the first viewer joins, or made as the last leaves, is harmless.
    std::atomic<std::size_t> m_viewers { 0 };
};

// One stream of /live.
class LiveFrames::Viewer {
public:
    // What `next` puts in a state event beside the viewer's own counts: every DAC's state.
    using RigState = std::function<nlohmann::ordered_json()>;

    Viewer(LiveFrames& live, int socket);
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;
    // Leaves.
    ~Viewer();

    // Waits until a DAC has a frame newer than the one last sent and may be sent it, or a state
    // event is due, and appends those events to `events`. False once the live view is closed.
    [[nodiscard]] bool next(std::string& events, const RigState& rig_state);

private:
    friend class LiveFrames;

    struct Cursor {
        std::uint64_t sent { 0 };
        // The next frame may go from FRAME_PERIOD before this: a frame early by up to a period
        // is not missed, and on average no more than one a period goes.
        Clock::time_point theoretical_arrival {};
    };

    LiveFrames& m_live;
    const int m_socket;
    std::vector<Cursor> m_cursors;
    std::vector<std::pair<std::size_t, Buffer*>> m_taking;
    Clock::time_point m_next_state {};
    std::uint64_t m_frames_sent { 0 };
    std::uint64_t m_frames_missed { 0 };
};

// The live view's page: what live_view.html holds.
[[nodiscard]] std::string_view live_view_page();

// One event of a server-sent event stream.
[[nodiscard]] std::string server_sent_event(const char* name, const nlohmann::ordered_json& data);

}
