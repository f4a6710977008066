// Plays a steady 100000 points per second through an output processor, with a consumer that takes
// and releases every frame, and prints what steady playback costs: allocations made on the
// processor thread per frame, frames and points played per second by the frames' own times (with
// the frames that found the buffer short, which the feeder's lag costs points), and the processor
// thread's CPU time as a share of one core.

#include "stream/output.h"

#include <quorvane_test_support/allocations.h>
#include <quorvane_test_support/tasks.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace output = quorvane_dac_emulator::stream::output;

namespace {

std::atomic<bool> g_counting { false };
std::atomic<std::uint64_t> g_processor_allocations { 0 };

bool on_processor_thread()
{
    // Asked of the kernel on every allocation: no thread-local state that could itself allocate,
    // and correct even for allocations made before the thread named itself.
    char name[16] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        return false;
    return output::THREAD_NAME == name;
}

void note_allocation() noexcept
{
    if (g_counting.load(std::memory_order_relaxed) && on_processor_thread())
        g_processor_allocations.fetch_add(1, std::memory_order_relaxed);
}

constexpr std::uint32_t POINT_RATE = 100000;
constexpr std::uint32_t FRAME_RATE = 60;
constexpr std::size_t BUFFER_CAPACITY = 1800;
constexpr auto WARM_UP = std::chrono::seconds(1);
constexpr auto MEASURE = std::chrono::seconds(4);

std::optional<int> find_processor_tid()
{
    for (const int id : quorvane::tests::task_ids()) {
        if (quorvane::tests::task_name(id) == output::THREAD_NAME)
            return id;
    }
    return std::nullopt;
}

// Nanoseconds the thread has spent on a CPU: schedstat when the kernel keeps it, else the coarser
// user and system clock ticks of stat.
std::optional<double> cpu_seconds(int tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream schedstat(task + "/schedstat");
    unsigned long long run_ns = 0;
    if (schedstat >> run_ns)
        return static_cast<double>(run_ns) / 1e9;
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    auto rest = line.substr(line.rfind(')') + 2);
    unsigned long long utime = 0, stime = 0;
    std::string skip;
    std::istringstream fields(rest);
    for (int field = 3; field < 14; ++field)
        fields >> skip;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Frames and points as taken, and the span of the frames' own times, from the first frame's to the
// last's: the rates over that span count every frame but the last, which starts where it ends.
struct Tally {
    std::uint64_t frames { 0 };
    std::uint64_t points { 0 };
    std::chrono::steady_clock::time_point first_played_at;
    std::chrono::steady_clock::time_point last_played_at;
    std::uint64_t last_points { 0 };

    [[nodiscard]] double seconds() const
    {
        return std::chrono::duration<double>(last_played_at - first_played_at).count();
    }
};

}

int main()
{
    quorvane::tests::observe_allocations(note_allocation);
    g_counting.store(true);
    // Frames that found the buffer short: the feeder fell behind, and the points played with it.
    static std::atomic<std::uint64_t> short_frames { 0 };
    quorvane_dac_emulator::Diagnostics diagnostics;
    diagnostics.sink
        = [](std::string_view) { short_frames.fetch_add(1, std::memory_order_relaxed); };
    auto handle = output::Processor::create(FRAME_RATE, nullptr, nullptr, diagnostics).spawn();
    if (!handle) {
        std::fprintf(
            stderr, "cannot start the processor: %s\n", handle.error().to_string().c_str());
        return 1;
    }
    auto consumer = handle->output();

    std::optional<int> tid;
    for (int attempt = 0; attempt < 1000 && !tid; ++attempt) {
        tid = find_processor_tid();
        if (!tid)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!tid) {
        std::fprintf(stderr, "cannot find the processor thread\n");
        return 1;
    }

    // A client keeping the DAC's buffer full, each top-up in a chunk of its own as the stream
    // decodes every data command, and a window releasing every frame as soon as it comes; both
    // polled each millisecond.
    std::uint32_t next_x = 0;
    auto top_up = [&] {
        std::size_t fullness = handle->buffer_fullness();
        if (fullness >= BUFFER_CAPACITY)
            return;
        quorvane_dac_emulator::PointChunk chunk;
        for (std::size_t k = fullness; k < BUFFER_CAPACITY; ++k) {
            quorvane::protocol::DacPoint point;
            point.x = static_cast<std::int16_t>(next_x++ % 20000);
            chunk.push_back(point);
        }
        (void)handle->push_data(std::move(chunk));
    };
    auto drain = [&](Tally& tally) {
        for (;;) {
            auto next = consumer.try_next_frame();
            auto* frame = std::get_if<quorvane_dac_emulator::Frame>(&next);
            if (!frame)
                return;
            if (tally.frames == 0)
                tally.first_played_at = frame->played_at();
            tally.last_played_at = frame->played_at();
            tally.last_points = frame->size();
            tally.frames += 1;
            tally.points += frame->size();
        }
    };

    top_up();
    handle->begin(POINT_RATE, 0);
    Tally warm_up;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < WARM_UP) {
        top_up();
        drain(warm_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Tally measured;
    const std::uint64_t short_before = short_frames.load();
    auto cpu_before = cpu_seconds(*tid);
    const std::uint64_t warm_up_allocations = g_processor_allocations.load();
    auto measure_start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - measure_start < MEASURE) {
        top_up();
        drain(measured);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint64_t allocations = g_processor_allocations.load() - warm_up_allocations;
    g_counting.store(false);
    auto measure_end = std::chrono::steady_clock::now();
    auto cpu_after = cpu_seconds(*tid);

    const double seconds = std::chrono::duration<double>(measure_end - measure_start).count();
    const double frames = static_cast<double>(measured.frames);
    std::printf("steady playback at %u points per second, %u frames per second requested, "
                "%.1f s measured after %.1f s warm-up\n",
        POINT_RATE, FRAME_RATE, seconds, std::chrono::duration<double>(WARM_UP).count());
    // Warm-up allocations show that the count sees the processor thread at all.
    std::printf("allocations on the processor thread: %llu during warm-up (%llu frames)\n",
        static_cast<unsigned long long>(warm_up_allocations),
        static_cast<unsigned long long>(warm_up.frames));
    std::printf("allocations on the processor thread per frame after warm-up: %.4f (%llu in %llu "
                "frames)\n",
        frames > 0 ? static_cast<double>(allocations) / frames : 0.0,
        static_cast<unsigned long long>(allocations),
        static_cast<unsigned long long>(measured.frames));
    // By the frames' own times, which a window of the bench's clock would cut a frame either way.
    const double played_seconds = measured.seconds();
    const double frames_per_second = (frames - 1) / played_seconds;
    const double points_per_second
        = static_cast<double>(measured.points - measured.last_points) / played_seconds;
    std::printf("frames per second played: %.2f (%.3f of the frame rate)\n", frames_per_second,
        frames_per_second / FRAME_RATE);
    std::printf("points per second played: %.0f (%.4f of the requested rate; %llu frames found the "
                "buffer short)\n",
        points_per_second, points_per_second / POINT_RATE,
        static_cast<unsigned long long>(short_frames.load() - short_before));
    if (cpu_before && cpu_after)
        std::printf("processor thread CPU time: %.3f%% of one core\n",
            (*cpu_after - *cpu_before) / seconds * 100.0);
    else
        std::printf("processor thread CPU time: unavailable\n");

    handle->close();
    return 0;
}
