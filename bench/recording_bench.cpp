// Plays a steady 100000 points per second through two output processors at the same time, one
// without recording and one whose frames go through a frame tap to a session recorder writing
// frames.ild, each with a client keeping its buffer full and a window releasing every frame. Prints
// for both, side by side, the frames and points per second they played, their frames cut short by
// an underflow (which would show a client falling behind, not the processor), their threads' CPU
// shares and allocations per frame after warm-up; then the ratio of the two and the recorder's
// writer thread's CPU share. First, what appending a frame to a buffer of ILDA costs when the
// buffer gathers 10 frames and when it gathers 1000: the same a frame, if appending is linear.

#include "recording/session_recorder.h"
#include "stream/output.h"
#include "tap.h"
#include <quorvane_dac_emulator/statistics.h>
#include <quorvane_ilda/writer.h>
#include <quorvane_test_support/allocations.h>
#include <quorvane_test_support/tasks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace emulator = quorvane_dac_emulator;
namespace output = emulator::stream::output;

namespace {

// The two processor threads whose allocations are counted, once known.
std::atomic<long> g_plain_tid { 0 };
std::atomic<long> g_recorded_tid { 0 };
std::atomic<std::uint64_t> g_plain_allocations { 0 };
std::atomic<std::uint64_t> g_recorded_allocations { 0 };

void note_allocation() noexcept
{
    // Asked of the kernel: no thread-local state that could itself allocate.
    const long tid = ::syscall(SYS_gettid);
    if (tid == g_plain_tid.load(std::memory_order_relaxed))
        g_plain_allocations.fetch_add(1, std::memory_order_relaxed);
    else if (tid == g_recorded_tid.load(std::memory_order_relaxed))
        g_recorded_allocations.fetch_add(1, std::memory_order_relaxed);
}

}

namespace {

constexpr std::uint32_t POINT_RATE = 100000;
constexpr std::uint32_t FRAME_RATE = 60;
constexpr std::uint16_t BUFFER_CAPACITY = 1800;
// Long enough for every slot of the frame tap to have held a whole frame once.
constexpr auto WARM_UP = std::chrono::seconds(3);
constexpr auto MEASURE = std::chrono::seconds(10);

// The one thread that appeared since `before`.
std::optional<int> new_task(const std::set<int>& before)
{
    std::optional<int> found;
    for (int id : quorvane::tests::task_ids()) {
        if (!before.contains(id)) {
            if (found)
                return std::nullopt;
            found = id;
        }
    }
    return found;
}

// Seconds the thread has spent on a CPU, from the kernel's scheduler statistics.
double cpu_seconds(int tid)
{
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long run_ns = 0;
    schedstat >> run_ns;
    return static_cast<double>(run_ns) / 1e9;
}

// Counted by the processor itself, so that the figures do not depend on when the window looked.
struct Tally {
    std::uint64_t frames { 0 };
    std::uint64_t points { 0 };
    std::uint64_t underflowed { 0 };

    static Tally of(const emulator::SessionStatistics& statistics)
    {
        const auto snapshot = statistics.snapshot();
        return { snapshot.frames_played, snapshot.points_played, snapshot.frames_underflowed };
    }
    Tally operator-(const Tally& before) const
    {
        return { frames - before.frames, points - before.points, underflowed - before.underflowed };
    }
};

// One processor with its client and its window.
struct Playback {
    output::Handle handle;
    emulator::Output consumer;
    int tid { 0 };
    std::uint32_t next_x { 0 };

    void top_up()
    {
        const std::size_t fullness = handle.buffer_fullness();
        if (fullness >= BUFFER_CAPACITY)
            return;
        emulator::PointChunk chunk;
        for (std::size_t k = fullness; k < BUFFER_CAPACITY; ++k) {
            quorvane::protocol::DacPoint point;
            point.x = static_cast<std::int16_t>(next_x++ % 20000);
            point.r = 0xFFFF;
            chunk.push_back(point);
        }
        (void)handle.push_data(std::move(chunk));
    }

    void drain()
    {
        for (;;) {
            auto next = consumer.try_next_frame();
            if (!std::holds_alternative<emulator::Frame>(next))
                return;
        }
    }
};

std::optional<Playback> start(std::shared_ptr<emulator::SessionStatistics> statistics,
    std::shared_ptr<emulator::tap::FrameTap> frames)
{
    const std::set<int> before = quorvane::tests::task_ids();
    auto handle
        = output::Processor::create(FRAME_RATE, std::move(statistics), std::move(frames)).spawn();
    if (!handle) {
        std::fprintf(stderr, "cannot start a processor: %s\n", handle.error().to_string().c_str());
        return std::nullopt;
    }
    auto tid = new_task(before);
    if (!tid) {
        std::fprintf(stderr, "cannot find the processor thread\n");
        return std::nullopt;
    }
    auto consumer = handle->output();
    return Playback { std::move(*handle), std::move(consumer), *tid };
}

// Nanoseconds a frame of 500 points costs to append to a buffer that gathers `frames` of them,
// the best of several rounds.
double append_cost(std::size_t frames)
{
    const std::vector<quorvane::protocol::DacPoint> frame(500, { .x = 1, .r = 0xFFFF });
    double best = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::uint8_t> gathered;
        const auto start_time = std::chrono::steady_clock::now();
        for (std::size_t n = 0; n < frames; ++n)
            (void)quorvane_ilda::append_frame(gathered, frame, static_cast<std::uint16_t>(n));
        const double each = std::chrono::duration<double, std::nano>(
                                std::chrono::steady_clock::now() - start_time)
                                .count()
            / static_cast<double>(frames);
        best = round == 0 ? each : std::min(best, each);
    }
    return best;
}

void print_row(
    const char* name, const Tally& tally, double seconds, double cpu, std::uint64_t allocations)
{
    std::printf("%-20s %10.2f %12.0f %12llu %13.3f%% %12.4f\n", name,
        static_cast<double>(tally.frames) / seconds, static_cast<double>(tally.points) / seconds,
        static_cast<unsigned long long>(tally.underflowed), cpu / seconds * 100.0,
        tally.frames > 0 ? static_cast<double>(allocations) / static_cast<double>(tally.frames)
                         : 0.0);
}

}

int main()
{
    const double few = append_cost(10);
    const double many = append_cost(1000);
    std::printf("appending a 500-point frame to ILDA: %.0f ns gathering 10 frames, %.0f ns "
                "gathering 1000: ratio %.2f\n",
        few, many, many / few);

    char pattern[] = "/tmp/recording-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;

    auto plain_statistics = std::make_shared<emulator::SessionStatistics>(BUFFER_CAPACITY);
    auto recorded_statistics = std::make_shared<emulator::SessionStatistics>(BUFFER_CAPACITY);
    const emulator::tap::Taps taps = emulator::tap::Taps::make({ .frames = true }, FRAME_RATE);

    auto plain = start(plain_statistics, nullptr);
    auto recorded = start(recorded_statistics, taps.frames);
    if (!plain || !recorded)
        return 1;
    const std::set<int> before_recorder = quorvane::tests::task_ids();
    std::optional<emulator::recording::SessionRecorder> recorder;
    recorder.emplace(emulator::recording::record_hand_offs(
        root / "0001-127.0.0.1-1", "127.0.0.1:1", taps, [](const std::string& warning) {
            std::fprintf(stderr, "warning: %s\n", warning.c_str());
        }));
    const auto recorder_tid = new_task(before_recorder);
    if (!recorder_tid) {
        std::fprintf(stderr, "cannot find the recorder's thread\n");
        return 1;
    }

    plain->top_up();
    recorded->top_up();
    plain->handle.begin(POINT_RATE, 0);
    recorded->handle.begin(POINT_RATE, 0);
    // Both clients and both windows polled every millisecond, one after the other.
    auto run_for = [&](std::chrono::steady_clock::duration span) {
        const auto start_time = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start_time < span) {
            plain->top_up();
            recorded->top_up();
            plain->drain();
            recorded->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    run_for(WARM_UP);

    g_plain_tid = plain->tid;
    g_recorded_tid = recorded->tid;
    quorvane::tests::observe_allocations(note_allocation);
    const Tally plain_before = Tally::of(*plain_statistics);
    const Tally recorded_before = Tally::of(*recorded_statistics);
    const double plain_cpu_before = cpu_seconds(plain->tid);
    const double recorded_cpu_before = cpu_seconds(recorded->tid);
    const double recorder_cpu_before = cpu_seconds(*recorder_tid);
    const auto measure_start = std::chrono::steady_clock::now();
    run_for(MEASURE);
    const auto measure_end = std::chrono::steady_clock::now();
    const Tally plain_tally = Tally::of(*plain_statistics) - plain_before;
    const Tally recorded_tally = Tally::of(*recorded_statistics) - recorded_before;
    const double plain_cpu = cpu_seconds(plain->tid) - plain_cpu_before;
    const double recorded_cpu = cpu_seconds(recorded->tid) - recorded_cpu_before;
    const double recorder_cpu = cpu_seconds(*recorder_tid) - recorder_cpu_before;
    quorvane::tests::observe_allocations(nullptr);

    plain->handle.stop();
    recorded->handle.stop();
    plain->handle.close();
    recorded->handle.close();
    // The processor's end marker: after it no frame can follow.
    const auto end_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::holds_alternative<emulator::Frame>(
        recorded->consumer.next_frame(std::chrono::ceil<std::chrono::milliseconds>(
            end_deadline - std::chrono::steady_clock::now())))) { }
    const auto outcome = recorder->finish(recorded_statistics->snapshot());
    const auto written = std::filesystem::file_size(root / "0001-127.0.0.1-1" / "frames.ild");
    recorder.reset();
    std::filesystem::remove_all(root);

    const double seconds = std::chrono::duration<double>(measure_end - measure_start).count();
    std::printf("steady playback at %u points per second, %u frames per second requested: two "
                "processors side by side, %.1f s measured after %.1f s warm-up\n",
        POINT_RATE, FRAME_RATE, seconds, std::chrono::duration<double>(WARM_UP).count());
    std::printf("%-20s %10s %12s %12s %14s %12s\n", "", "frames/s", "points/s", "underflowed",
        "processor CPU", "allocs/frame");
    print_row("without recording", plain_tally, seconds, plain_cpu, g_plain_allocations.load());
    print_row(
        "with recording", recorded_tally, seconds, recorded_cpu, g_recorded_allocations.load());
    std::printf("with / without: frames %.4f, points %.4f\n",
        static_cast<double>(recorded_tally.frames) / static_cast<double>(plain_tally.frames),
        static_cast<double>(recorded_tally.points) / static_cast<double>(plain_tally.points));
    std::printf("recorder's writer thread CPU: %.3f%% of one core\n", recorder_cpu / seconds * 100);
    std::printf("recording: %llu frames recorded, %llu not recorded, %.1f MB written%s%s\n",
        static_cast<unsigned long long>(outcome.frames_recorded),
        static_cast<unsigned long long>(outcome.frames_not_recorded),
        static_cast<double>(written) / 1e6, outcome.error ? "; error: " : "",
        outcome.error ? outcome.error->c_str() : "");
    return 0;
}
