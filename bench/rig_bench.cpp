// The headless program as a rig: dac-emulator with 1, 4, 16 and 64 DACs in one process, each
// with a client of its own streaming 100000 points per second, then idle. Prints, for each size,
// the frames a second each DAC played and its underflows (from the session summary lines, over
// the time from the begin's answer to the client's close), the
// rig's CPU and its CPU per streaming DAC against one DAC's; then, side by side with
// `sleep infinity` in the same window, the CPU of the program idle with one DAC and with 64, and
// the threads and resident memory each idle DAC adds.
//
// Binds the DACs' ports on 127.0.0.1 to 127.0.0.64, so run it in a private network namespace:
//   cmake/netns-exec build/default/bench/rig_bench [STREAM_SECONDS] [IDLE_SECONDS]

#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_test_support/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = quorvane_base::net;
namespace protocol = quorvane::protocol;
namespace command = quorvane::protocol::command;
using namespace std::chrono_literals;
using quorvane::tests::must;

constexpr std::uint32_t POINT_RATE = 100000;
// Room for more than ten frames ahead, so that what is measured is the rig and not whether a
// client thread on a busy machine comes back within the 1.3 ms that the default 1800 points leave
// at this rate.
constexpr std::uint16_t CAPACITY = 20000;
constexpr std::size_t KEPT_AHEAD = 18000;

// A child process whose standard output goes to a file.
class Child {
public:
    Child(std::vector<std::string> argv, fs::path out)
        : m_out(std::move(out))
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", args[0]);
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void)wait();
        }
    }

    [[nodiscard]] pid_t pid() const { return m_pid; }
    void signal(int number) const { ::kill(m_pid, number); }
    int wait()
    {
        int status = 0;
        ::waitpid(std::exchange(m_pid, -1), &status, 0);
        return status;
    }
    [[nodiscard]] std::string out() const
    {
        std::ifstream file(m_out);
        return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    }

private:
    pid_t m_pid { -1 };
    fs::path m_out;
};

// The CPU time of all of a process's threads so far, to the nanosecond (clock ticks are too coarse
// for an idle process).
std::chrono::nanoseconds cpu_time(pid_t pid)
{
    std::chrono::nanoseconds total { 0 };
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        long long ran = 0;
        std::ifstream(task.path() / "schedstat") >> ran;
        total += std::chrono::nanoseconds(ran);
    }
    return total;
}

// A field of /proc/PID/status ("Threads", "VmRSS"), as its number.
long status_field(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":"))
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

net::Ipv4Address dac_address(std::size_t k)
{
    return net::Ipv4Address { { 127, 0, 0, static_cast<std::uint8_t>(k) } };
}

net::TcpStream connect_when_listening(net::Ipv4Address address)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (auto connection = net::TcpStream::connect({ address, 7765 }))
            return std::move(*connection);
        std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "DAC %s never listened\n", address.to_string().c_str());
    std::exit(1);
}

protocol::DacResponse round_trip(net::TcpStream& connection, const std::vector<std::uint8_t>& bytes)
{
    must(connection.write_all(bytes), "send");
    std::uint8_t answer[protocol::DacResponse::SIZE];
    must(connection.read_exact(answer), "read a response");
    protocol::ByteReader reader(answer);
    return must(protocol::DacResponse::read_from_bytes(reader), "decode a response");
}

template <typename Command> std::vector<std::uint8_t> encoded(const Command& record)
{
    protocol::VectorWriter writer;
    must(record.write_to_bytes(writer), "encode");
    return writer.take();
}

// Streams at `POINT_RATE` to the DAC at `address`, keeping `KEPT_AHEAD` points buffered, until
// `stop` is set; then closes the connection with the buffer still full. Returns how long the DAC
// played: from the begin's answer to the close.
double stream(net::Ipv4Address address, const std::atomic<bool>& stop)
{
    auto connection = connect_when_listening(address);
    must(connection.set_nodelay(true), "no delay");
    std::uint8_t greeting[protocol::DacResponse::SIZE];
    must(connection.read_exact(greeting), "read the greeting");
    std::vector<protocol::DacPoint> points(KEPT_AHEAD);
    for (std::size_t n = 0; n < points.size(); ++n)
        points[n].x = static_cast<std::int16_t>(n);
    (void)round_trip(connection, encoded(command::PrepareStream {}));
    std::size_t fullness
        = round_trip(connection, encoded(command::DataRef { points })).dac_status.buffer_fullness;
    (void)round_trip(
        connection, encoded(command::Begin { .low_water_mark = 0, .point_rate = POINT_RATE }));
    const auto began = std::chrono::steady_clock::now();
    while (!stop.load()) {
        const std::size_t missing = KEPT_AHEAD - std::min(fullness, KEPT_AHEAD);
        fullness
            = round_trip(connection, encoded(command::DataRef { std::span(points).first(missing) }))
                  .dac_status.buffer_fullness;
        std::this_thread::sleep_for(5ms);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

struct Streamed {
    double cpu_share { 0 };
    double slowest_frame_rate { 0 };
    double fastest_frame_rate { 0 };
    std::uint64_t underflows { 0 };
    std::size_t sessions { 0 };
};

// From the summary lines, "DAC 127.0.0.K: Session 1 with ... P points played in F frames, U
// underflowed; ...", and how long DAC K played, `played_seconds[K - 1]`.
void read_summaries(
    const std::string& out, const std::vector<double>& played_seconds, Streamed& streamed)
{
    std::istringstream lines(out);
    streamed.slowest_frame_rate = 1e9;
    for (std::string line; std::getline(lines, line);) {
        const auto in = line.find(" points played in ");
        if (!line.starts_with("DAC 127.0.0.") || in == std::string::npos)
            continue;
        const double seconds = played_seconds.at(std::stoul(line.substr(12)) - 1);
        const double frames = std::stod(line.substr(in + 18));
        const auto comma = line.find(" frames, ", in);
        streamed.underflows += std::stoull(line.substr(comma + 9));
        streamed.slowest_frame_rate = std::min(streamed.slowest_frame_rate, frames / seconds);
        streamed.fastest_frame_rate = std::max(streamed.fastest_frame_rate, frames / seconds);
        ++streamed.sessions;
    }
}

// Nothing when a client failed, as it said.
std::optional<Streamed> run_streaming(const std::string& program, std::size_t dacs, double seconds)
{
    Child rig({ program, "--dacs", std::to_string(dacs), "--capacity", std::to_string(CAPACITY),
                  "--sessions", std::to_string(dacs) },
        fs::temp_directory_path() / "rig_bench.out");
    std::atomic<bool> stop { false };
    std::atomic<int> failed { 0 };
    std::vector<double> played_seconds(dacs);
    std::vector<std::thread> clients;
    for (std::size_t k = 1; k <= dacs; ++k) {
        clients.emplace_back([&, k] {
            try {
                played_seconds[k - 1] = stream(dac_address(k), stop);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "client of DAC %zu: %s\n", k, error.what());
                ++failed;
            }
        });
    }
    // Every session started and settled.
    std::this_thread::sleep_for(1s);
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_before = cpu_time(rig.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto cpu = cpu_time(rig.pid()) - cpu_before;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& client : clients)
        client.join();
    // The rig goes with its sessions open, killed.
    if (failed > 0)
        return std::nullopt;
    (void)rig.wait();
    Streamed streamed;
    streamed.cpu_share = std::chrono::duration<double>(cpu).count()
        / std::chrono::duration<double>(elapsed).count();
    read_summaries(rig.out(), played_seconds, streamed);
    return streamed;
}

struct Idle {
    double program_share;
    double sleep_share;
    long threads;
    long resident_kib;
};

// The program with `arguments` and `sleep infinity`, measured over the same window.
Idle run_idle(const std::string& program, std::vector<std::string> arguments, double seconds)
{
    arguments.insert(arguments.begin(), program);
    Child idle(arguments, fs::temp_directory_path() / "rig_bench_idle.out");
    Child sleeper({ "/bin/sleep", "infinity" }, "/dev/null");
    // Started, bound and announcing.
    std::this_thread::sleep_for(1s);
    const auto program_before = cpu_time(idle.pid());
    const auto sleep_before = cpu_time(sleeper.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Idle measured {
        .program_share
        = std::chrono::duration<double>(cpu_time(idle.pid()) - program_before).count() / elapsed,
        .sleep_share
        = std::chrono::duration<double>(cpu_time(sleeper.pid()) - sleep_before).count() / elapsed,
        .threads = status_field(idle.pid(), "Threads"),
        .resident_kib = status_field(idle.pid(), "VmRSS"),
    };
    idle.signal(SIGTERM);
    (void)idle.wait();
    return measured;
}

}

int main(int argc, char** argv)
{
    const double stream_seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const double idle_seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const std::string program = DAC_EMULATOR_PATH;

    std::printf("streaming, %u points a second to each DAC, %.0f s measured:\n", POINT_RATE,
        stream_seconds);
    std::printf("%6s %10s %14s %22s %10s\n", "DACs", "rig CPU", "CPU per DAC", "frames/s per DAC",
        "underflows");
    double one_dac = 0;
    for (const std::size_t dacs : { 1, 4, 16, 64 }) {
        const auto measured = run_streaming(program, dacs, stream_seconds);
        if (!measured)
            return 1;
        const Streamed& streamed = *measured;
        const double per_dac = streamed.cpu_share / static_cast<double>(dacs);
        if (dacs == 1)
            one_dac = per_dac;
        std::printf("%6zu %9.1f%% %9.2f%% %4.2fx %10.2f to %6.2f %10llu%s\n", dacs,
            100 * streamed.cpu_share, 100 * per_dac, per_dac / one_dac, streamed.slowest_frame_rate,
            streamed.fastest_frame_rate, static_cast<unsigned long long>(streamed.underflows),
            streamed.sessions == dacs ? "" : "  (sessions missing)");
    }

    std::printf("\nidle, no client, %.0f s, side by side with sleep infinity:\n", idle_seconds);
    const Idle single = run_idle(program, {}, idle_seconds);
    std::printf("  one DAC on every interface: %.3f%% of a core (sleep infinity %.3f%%), %ld "
                "threads, %ld KiB resident\n",
        100 * single.program_share, 100 * single.sleep_share, single.threads, single.resident_kib);
    const Idle one = run_idle(program, { "--dacs", "1" }, idle_seconds);
    const Idle rig = run_idle(program, { "--dacs", "64" }, idle_seconds);
    std::printf("  --dacs 1:  %.3f%% of a core (sleep infinity %.3f%%), %ld threads, %ld KiB "
                "resident\n",
        100 * one.program_share, 100 * one.sleep_share, one.threads, one.resident_kib);
    std::printf("  --dacs 64: %.3f%% of a core (sleep infinity %.3f%%), %ld threads, %ld KiB "
                "resident\n",
        100 * rig.program_share, 100 * rig.sleep_share, rig.threads, rig.resident_kib);
    std::printf("  each idle DAC adds %.1f threads and %.0f KiB resident\n",
        static_cast<double>(rig.threads - one.threads) / 63,
        static_cast<double>(rig.resident_kib - one.resident_kib) / 63);
    return 0;
}
