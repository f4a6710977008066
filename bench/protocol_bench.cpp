// Decoding a full data command against copying its bytes with memcpy, in the same run so that the
// ratio survives a noisy machine; and encoding one response.
//
//   build/protocol/bench/protocol_bench
//
// Prints Google Benchmark's table (the `per_point` counter is the time per point), then one line
// with the ratio decode / memcpy of the medians of five repetitions each.

#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvane::protocol;
using namespace quorvane::protocol::command;

constexpr std::size_t POINTS = 1800;

// A data command of 1800 points with random fields, the largest that the emulator's buffer takes.
const std::vector<std::uint8_t>& data_command()
{
    // Built on the first call and then shared, so decode and copy work on the same bytes. Both
    // fetch it before their timed loop, which keeps the building out of the figures.
    static const std::vector<std::uint8_t> bytes = [] {
        // The fixed seed gives the same points on every run with the same standard library.
        std::mt19937 random { 1800 };
        std::uniform_int_distribution<std::uint32_t> word(0, 0xFFFF);
        Data data;
        for (std::size_t n = 0; n < POINTS; ++n) {
            // Points 0, 100, 200 and so on up to 1700 get 0x8000, 18 of the 1800. The casts below
            // keep all 16 random bits, so 0xFFFF becomes -1 in a signed field.
            data.points.push_back(DacPoint {
                .control = static_cast<std::uint16_t>(n % 100 == 0 ? 0x8000 : 0),
                .x = static_cast<std::int16_t>(word(random)),
                .y = static_cast<std::int16_t>(word(random)),
                .i = static_cast<std::uint16_t>(word(random)),
                .r = static_cast<std::uint16_t>(word(random)),
                .g = static_cast<std::uint16_t>(word(random)),
                .b = static_cast<std::uint16_t>(word(random)),
                .u1 = 0,
                .u2 = 0,
            });
        }
        VectorWriter writer;
        if (!data.write_to_bytes(writer))
            std::abort();
        return writer.take();
    }();
    return bytes;
}

// The counter multiplies the points by the iterations, divides by the time and inverts the result:
// an iteration of 3600 ns gives 2 ns per point. Call it after the timed loop, when the iteration
// count is final.
void set_per_point(benchmark::State& state)
{
    state.counters["per_point"] = benchmark::Counter(static_cast<double>(POINTS),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_command().size()));
}

void decode_data(benchmark::State& state)
{
    const std::vector<std::uint8_t>& bytes = data_command();
    for (auto _ : state) {
        // A fresh reader starts each iteration at the first byte again.
        ByteReader reader(bytes);
        auto data = Data::read_from_bytes(reader);
        // A failed or short decode marks the run as an error, and the reporter then leaves that
        // run out.
        if (!data || data->points.size() != POINTS)
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(data);
    }
    set_per_point(state);
}

void copy_data(benchmark::State& state)
{
    const std::vector<std::uint8_t>& bytes = data_command();
    // Allocated once, outside the loop, so the baseline is the bare copy, whereas each decode
    // produces a new Data.
    std::vector<std::uint8_t> copy(bytes.size());
    for (auto _ : state) {
        // Exposing the source pointer here and clobbering memory after the copy keep the compiler
        // from dropping a memcpy whose result is never read.
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    set_per_point(state);
}

void encode_response(benchmark::State& state)
{
    const DacResponse response {
        .response = DacResponse::ACK,
        .command = Data::OPCODE,
        .dac_status = DacStatus { .playback_state = 2,
            .buffer_fullness = 1800,
            .point_rate = 30000,
            .point_count = 513 },
    };
    std::array<std::uint8_t, DacResponse::SIZE> buffer {};
    for (auto _ : state) {
        // A new writer each time, so that every response is written from the start of the buffer.
        ByteWriter writer(buffer);
        auto r = write_bytes(writer, response);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
}

// Repetitions make the library compute the median aggregates that RatioReporter picks up. The
// function names double as the keys that main looks up.
BENCHMARK(decode_data)->Repetitions(5);
BENCHMARK(copy_data)->Repetitions(5);
BENCHMARK(encode_response)->Repetitions(5);

// Prints the table as usual and keeps the median time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that piped output has no escape codes.
    RatioReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    // The base class prints first, so the table does not depend on which runs are kept below.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            // With five repetitions the single runs carry repetitions = 5 and are passed over,
            // leaving the median aggregate. A benchmark run once has no aggregate, so its only run
            // stands in for the median.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single)
                m_median_ns[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    // Returns 0.0 for a benchmark with no stored time, for example one excluded by a filter on the
    // command line. main takes 0 to mean that there is nothing to print.
    [[nodiscard]] double median_ns(const std::string& name) const
    {
        auto it = m_median_ns.find(name);
        return it == m_median_ns.end() ? 0.0 : it->second;
    }

private:
    // Time of a whole iteration, not of a point, by bare function name. It is in nanoseconds
    // because the benchmarks keep the library's default time unit.
    std::map<std::string, double> m_median_ns;
};

}

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv, so whatever remains is unrecognized and ends the
    // program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double decode = reporter.median_ns("decode_data");
    const double copy = reporter.median_ns("copy_data");
    const double encode = reporter.median_ns("encode_response");
    // Both times are needed, and the check on copy also rules out a division by zero. Medians of
    // 3600 ns and 900 ns would print 2.00 and 0.50 ns per point and a ratio of 4.00.
    if (decode > 0 && copy > 0) {
        std::printf("data command of %zu points: decode %.2f ns per point, memcpy %.2f ns per "
                    "point, decode / memcpy = %.2f (target at most 4)\n",
            POINTS, decode / POINTS, copy / POINTS, decode / copy);
    }
    if (encode > 0)
        std::printf("22-byte response: encode %.1f ns\n", encode);
    // The ratio is for the reader to judge: it does not affect the exit status.
    return 0;
}
