#include <quorvane_base/console.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvane_base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::tests::IsOk;
using quorvane::tests::wait_until;

// A real pipe for the console to write into. The test holds the read end; the write end goes to
// the console, which writes through a duplicate of its own.
class Pipe {
public:
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        m_read_end = ends[0];
        m_write_end = ends[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // Closing the read end ends a writer still waiting on the pipe.
    ~Pipe()
    {
        close_write_end();
        close_read_end();
    }

    [[nodiscard]] int write_end() const { return m_write_end; }

    // Once the console has its duplicate: the pipe then ends when the console's writer does.
    void close_write_end()
    {
        if (m_write_end >= 0)
            ::close(std::exchange(m_write_end, -1));
    }
    void close_read_end()
    {
        if (m_read_end >= 0)
            ::close(std::exchange(m_read_end, -1));
    }

    // Fills the pipe to the last byte, as a reader that has stopped leaves it; a write of even one
    // byte then waits. Returns how many bytes it wrote.
    std::size_t fill()
    {
        set_non_blocking(m_write_end, true);
        static const char page[4096] = {};
        std::size_t filled = 0;
        for (ssize_t n; (n = ::write(m_write_end, page, sizeof page)) > 0;)
            filled += static_cast<std::size_t>(n);
        for (ssize_t n; (n = ::write(m_write_end, page, 1)) > 0;)
            filled += static_cast<std::size_t>(n);
        set_non_blocking(m_write_end, false);
        return filled;
    }

    // Reads until `done(text read so far)` or the end of the pipe or the deadline.
    template <typename F> std::string read_until(F done, std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        while (!done(m_read) && Clock::now() < deadline) {
            pollfd target { m_read_end, POLLIN, 0 };
            if (::poll(&target, 1, 10) <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::read(m_read_end, buffer, sizeof buffer);
            if (got == 0)
                break;
            if (got > 0)
                m_read.append(buffer, static_cast<std::size_t>(got));
        }
        return m_read;
    }
    // Everything up to the end of the pipe, which comes once every write end is closed.
    std::string read_to_end(std::chrono::milliseconds timeout)
    {
        return read_until([](const std::string&) { return false; }, timeout);
    }
    // Forgets what has been read so far.
    void discard(std::size_t bytes) { m_read.erase(0, bytes); }

    // Whether every write end is closed already, without waiting.
    [[nodiscard]] bool ended_now() const
    {
        pollfd target { m_read_end, POLLIN, 0 };
        return ::poll(&target, 1, 0) == 1 && (target.revents & POLLHUP) != 0;
    }

private:
    static void set_non_blocking(int fd, bool non_blocking)
    {
        int flags = ::fcntl(fd, F_GETFL);
        (void)::fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }

    int m_read_end { -1 };
    int m_write_end { -1 };
    std::string m_read;
};

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the text ends inside a line";
    return lines;
}

Console spawned(int fd, std::size_t capacity)
{
    auto console = Console::spawn(fd, capacity);
    if (!console)
        throw std::runtime_error(console.error().to_string());
    return std::move(*console);
}

TEST(Console, KeepsTheOrderOfLinesFromManyThreads)
{
    Pipe pipe;
    constexpr int PRODUCERS = 4;
    constexpr int LINES_EACH = 5000;
    // Room for all of them: a console that takes every line loses none.
    Console console = spawned(pipe.write_end(), PRODUCERS * LINES_EACH);
    pipe.close_write_end();
    std::thread reader([&] { (void)pipe.read_to_end(60s); });

    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&console, p] {
            for (int n = 0; n < LINES_EACH; ++n)
                console.print_line(std::to_string(p) + " " + std::to_string(n));
        });
    }
    for (auto& producer : producers)
        producer.join();
    EXPECT_TRUE(console.flush(30s));
    // The writer ends once it has written everything, and with it the pipe.
    console.close();
    reader.join();

    auto lines = split_lines(pipe.read_to_end(0ms));
    ASSERT_EQ(lines.size(), std::size_t { PRODUCERS * LINES_EACH });
    std::vector<int> next(PRODUCERS, 0);
    for (const std::string& line : lines) {
        int producer = line[0] - '0';
        ASSERT_TRUE(producer >= 0 && producer < PRODUCERS) << line;
        ASSERT_EQ(line, std::to_string(producer) + " " + std::to_string(next[producer])) << line;
        ++next[producer];
    }
}

TEST(Console, LinesPrintedOneAfterTheOtherFromTwoThreadsComeOutInThatOrder)
{
    Pipe pipe;
    constexpr int LINES = 2000;
    Console console = spawned(pipe.write_end(), LINES);
    pipe.close_write_end();

    // The two threads take turns: each line is printed only after the one before it, by the
    // other thread.
    std::mutex mutex;
    std::condition_variable turned;
    int next = 0;
    auto take_turns = [&](int parity) {
        for (;;) {
            std::unique_lock lock(mutex);
            turned.wait(lock, [&] { return next >= LINES || next % 2 == parity; });
            if (next >= LINES)
                return;
            console.print_line(std::to_string(next));
            ++next;
            turned.notify_all();
        }
    };
    std::thread even(take_turns, 0);
    std::thread odd(take_turns, 1);
    even.join();
    odd.join();
    console.close();

    auto lines = split_lines(pipe.read_to_end(30s));
    ASSERT_EQ(lines.size(), std::size_t { LINES });
    for (int n = 0; n < LINES; ++n)
        ASSERT_EQ(lines[static_cast<std::size_t>(n)], std::to_string(n));
}

TEST(Console, DropsOnlyWhenFullAndSaysHowManyOnceTheConsoleTakesLinesAgain)
{
    static const struct {
        const char* name;
        std::size_t capacity;
        int lines;
        const char* expected;
    } cases[] = {
        { "as many as it holds: none dropped", 4, 4, "1\n2\n3\n4\n" },
        { "one more", 4, 5, "1\n2\n3\n4\n1 console line dropped\n" },
        { "many more", 4, 10, "1\n2\n3\n4\n6 console lines dropped\n" },
        { "room for one", 1, 3, "1\n2 console lines dropped\n" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Pipe pipe;
        const std::size_t filler = pipe.fill();
        Console console = spawned(pipe.write_end(), row.capacity);
        pipe.close_write_end();
        // Whether the writer has taken some of them before its write waits or not, the lines
        // that stay are the first ones up to the capacity.
        for (int n = 1; n <= row.lines; ++n)
            console.print_line(std::to_string(n));
        EXPECT_FALSE(console.flush(20ms));

        const std::string expected = row.expected;
        auto got = pipe.read_until(
            [&](const std::string& read) { return read.size() >= filler + expected.size(); }, 10s);
        ASSERT_GE(got.size(), filler);
        pipe.discard(filler);
        EXPECT_EQ(got.substr(filler), expected);

        // Once the writer has them out, there is room again for every line.
        EXPECT_TRUE(console.flush(10s));
        console.print_line("after");
        EXPECT_TRUE(console.flush(10s));
        console.close();
        EXPECT_EQ(pipe.read_to_end(10s), expected + "after\n");
    }
}

TEST(Console, NeverWaitsForAConsoleThatDoesNotRead)
{
    Pipe pipe;
    const std::size_t filler = pipe.fill();
    constexpr std::size_t CAPACITY = 100;
    constexpr int LINES = 100000;
    std::optional<Console> console = spawned(pipe.write_end(), CAPACITY);
    pipe.close_write_end();

    std::atomic<bool> printed { false };
    std::atomic<bool> closed { false };
    std::thread printer([&] {
        for (int n = 0; n < LINES; ++n)
            console->print_line(std::to_string(n));
        printed = true;
        // A close gives up on a console that does not read after a short wait.
        EXPECT_FALSE(console->flush(10ms));
        console.reset();
        closed = true;
    });
    EXPECT_TRUE(wait_until([&] { return printed.load(); }, 30s)) << "printing waited";
    EXPECT_TRUE(wait_until([&] { return closed.load(); }, 30s)) << "closing waited";
    // Read on, so that a printer still waiting, had it waited, is let go.
    std::string all = pipe.read_to_end(30s);
    printer.join();

    // The writer that was waiting all along writes what was kept once the console takes it again,
    // then ends.
    ASSERT_GE(all.size(), filler);
    std::string expected;
    for (std::size_t n = 0; n < CAPACITY; ++n)
        expected += std::to_string(n) + "\n";
    expected += std::to_string(LINES - CAPACITY) + " console lines dropped\n";
    EXPECT_EQ(all.substr(filler), expected);
}

TEST(Console, ClosingWaitsForTheWriterOnceEveryLineIsOut)
{
    Pipe pipe;
    Console console = spawned(pipe.write_end(), 16);
    pipe.close_write_end();
    console.print_line("last");
    console.close();
    // The writer's duplicate was the last write end, so the pipe has ended only if the writer has.
    EXPECT_TRUE(pipe.ended_now());
    EXPECT_EQ(pipe.read_to_end(10s), "last\n");
}

TEST(Console, AReaderGoneEndsTheWritingNotTheProcess)
{
    Pipe pipe;
    Console console = spawned(pipe.write_end(), 16);
    pipe.close_write_end();
    pipe.close_read_end();
    // Unhandled, the SIGPIPE of this write would end the test program.
    console.print_line("nobody reads this");
    EXPECT_FALSE(console.flush(30s));
    for (int n = 0; n < 100; ++n)
        console.print_line("nor this");
    EXPECT_FALSE(console.flush(0ms));
}

TEST(Console, NeedsRoomForALine)
{
    auto no_room = Console::spawn(STDOUT_FILENO, 0);
    ASSERT_FALSE(no_room);
    EXPECT_EQ(no_room.error(),
        (io::Error { io::ErrorKind::InvalidInput, "a console needs room for at least one line" }));
}

// As for a program started with its standard output closed.
TEST(Console, OnADescriptorNotOpenPrintsNowhereAndWaitsForNothing)
{
    Pipe pipe;
    int closed = pipe.write_end();
    pipe.close_write_end();
    auto console = Console::spawn(closed);
    ASSERT_THAT(console, IsOk());
    console->print_line("nowhere");
    EXPECT_FALSE(console->flush(30s));
}

TEST(Console, AMovedFromConsoleDoesNothing)
{
    Pipe pipe;
    Console first = spawned(pipe.write_end(), 16);
    pipe.close_write_end();
    Console second = std::move(first);
    first.print_line("lost");
    EXPECT_TRUE(first.flush(0ms));
    first.close();
    second.print_line("kept");
    second.close();
    EXPECT_EQ(pipe.read_to_end(10s), "kept\n");
}

}
}
