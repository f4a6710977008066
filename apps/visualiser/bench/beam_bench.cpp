// What the beam view's model costs while a client streams 100000 points per second, with the
// default settings: a frame of 1666 points (a 60th of a second) through the scanner and light
// simulation alone; then with the warning monitor, with an afterglow the size of a 1024 × 768
// window, and with both; and developing that afterglow (and one of half its size) into pixels,
// as the window would once per frame.
//
//   build/default/dac-emulator/examples/visualiser/visualiser_beam_bench
//
// `per_point` is the time per point played; `core_share` the share of one core that the work
// takes at 100000 points per second (or, for developing, at 60 frames per second).

#include "beam/afterglow.h"
#include "beam/simulation.h"
#include "beam/warnings.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using namespace visualiser::beam;
using quorvane::protocol::DacPoint;

constexpr std::uint32_t POINT_RATE = 100000;
constexpr std::size_t POINTS_PER_FRAME = POINT_RATE / 60;
constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;

DacPoint point(double x, double y, bool lit, double hue)
{
    auto channel = [&](double phase) {
        double level = 0.5 + 0.5 * std::cos(2.0 * std::numbers::pi * (hue + phase));
        return static_cast<std::uint16_t>(lit ? 65535.0 * level : 0.0);
    };
    return DacPoint {
        .x = static_cast<std::int16_t>(std::lround(x)),
        .y = static_cast<std::int16_t>(std::lround(y)),
        .r = channel(0.0),
        .g = channel(1.0 / 3.0),
        .b = channel(2.0 / 3.0),
    };
}

// A test figure of the kind shows are checked with: a square with its corners held, the circle
// inside it and the square's diagonals, joined by blanked jumps, in `count` points.
std::vector<DacPoint> test_figure(std::size_t count)
{
    constexpr double HALF = 24000.0;
    constexpr std::size_t HELD = 4;
    std::vector<DacPoint> points;
    auto line = [&](double x0, double y0, double x1, double y1, std::size_t n, double hue) {
        for (std::size_t k = 0; k < n; ++k) {
            double t = double(k) / double(n);
            points.push_back(point(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, true, hue));
        }
    };
    auto jump_to = [&](double x, double y) {
        for (std::size_t k = 0; k < 8; ++k)
            points.push_back(point(x, y, false, 0.0));
    };

    const double corners[4][2]
        = { { -HALF, -HALF }, { HALF, -HALF }, { HALF, HALF }, { -HALF, HALF } };
    std::size_t per_side = count / 10;
    jump_to(-HALF, -HALF);
    for (int side = 0; side < 4; ++side) {
        const double* from = corners[side];
        const double* to = corners[(side + 1) % 4];
        for (std::size_t k = 0; k < HELD; ++k)
            points.push_back(point(from[0], from[1], true, 0.1 * side));
        line(from[0], from[1], to[0], to[1], per_side, 0.1 * side);
    }
    jump_to(HALF, 0.0);
    std::size_t around = count / 4;
    for (std::size_t k = 0; k < around; ++k) {
        double angle = 2.0 * std::numbers::pi * double(k) / double(around);
        points.push_back(
            point(HALF * std::cos(angle), HALF * std::sin(angle), true, double(k) / around));
    }
    jump_to(-HALF, -HALF);
    line(-HALF, -HALF, HALF, HALF, count / 12, 0.5);
    jump_to(HALF, -HALF);
    while (points.size() < count) {
        std::size_t left = count - points.size();
        line(HALF, -HALF, -HALF, HALF, left, 0.7);
    }
    points.resize(count);
    return points;
}

void set_counters(benchmark::State& state)
{
    double points = double(state.iterations()) * double(POINTS_PER_FRAME);
    state.counters["per_point"]
        = benchmark::Counter(points, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_share"] = benchmark::Counter(
        points / POINT_RATE, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void simulation_alone(benchmark::State& state)
{
    std::vector<DacPoint> frame = test_figure(POINTS_PER_FRAME);
    Simulation simulation;
    std::vector<Deposit> deposits;
    for (auto _ : state) {
        deposits.clear();
        simulation.play(frame, POINT_RATE, deposits);
        benchmark::DoNotOptimize(deposits.data());
        benchmark::ClobberMemory();
    }
    set_counters(state);
    state.counters["deposits_per_frame"] = double(deposits.size());
}
BENCHMARK(simulation_alone);

// The simulation with what watches it or pictures it: the warning monitor, the afterglow, or
// both.
enum class Consumers { WARNINGS, AFTERGLOW, BOTH };

void simulation_with(benchmark::State& state, Consumers consumers)
{
    std::vector<DacPoint> frame = test_figure(POINTS_PER_FRAME);
    Simulation simulation;
    WarningMonitor warnings;
    Afterglow afterglow(WIDTH, HEIGHT);
    std::vector<Deposit> deposits;
    for (auto _ : state) {
        deposits.clear();
        simulation.play(frame, POINT_RATE, deposits);
        if (consumers != Consumers::AFTERGLOW)
            warnings.add(deposits, simulation.time());
        if (consumers != Consumers::WARNINGS)
            afterglow.add(deposits);
        benchmark::ClobberMemory();
    }
    set_counters(state);
    state.counters["warnings"]
        = double(warnings.dwell_spots().size()) + (warnings.small_figure() ? 1.0 : 0.0);
}
BENCHMARK_CAPTURE(simulation_with, warnings, Consumers::WARNINGS);
BENCHMARK_CAPTURE(simulation_with, afterglow, Consumers::AFTERGLOW);
BENCHMARK_CAPTURE(simulation_with, warnings_and_afterglow, Consumers::BOTH);

void develop(benchmark::State& state)
{
    int width = int(state.range(0));
    int height = int(state.range(1));
    std::vector<DacPoint> frame = test_figure(POINTS_PER_FRAME);
    Simulation simulation;
    Afterglow afterglow(width, height);
    std::vector<Deposit> deposits;
    for (int n = 0; n < 10; ++n) {
        deposits.clear();
        simulation.play(frame, POINT_RATE, deposits);
        afterglow.add(deposits);
    }
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4);
    for (auto _ : state) {
        if (!afterglow.develop(simulation.time(), DEFAULT_EXPOSURE, pixels, std::size_t(width) * 4))
            state.SkipWithError("the pixels do not fit");
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.counters["core_share"] = benchmark::Counter(double(state.iterations()) / 60.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(develop)
    ->Args({ WIDTH, HEIGHT })
    ->Args({ WIDTH / 2, HEIGHT / 2 })
    ->Unit(benchmark::kMicrosecond);

}

BENCHMARK_MAIN();
