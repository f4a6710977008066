#include "drift.h"
#include "stderr_pipe.h"
#include "stream/output.h"

#include <quorvane_dac_emulator/statistics.h>

#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace output = quorvane_dac_emulator::stream::output;
using quorvane::protocol::DacPoint;
using quorvane::tests::wait_until;
using quorvane_dac_emulator::Closed;
using quorvane_dac_emulator::Diagnostics;
using quorvane_dac_emulator::Frame;
using quorvane_dac_emulator::NoFrame;
using quorvane_dac_emulator::Output;
using quorvane_dac_emulator::PointChunk;
using quorvane_dac_emulator::SessionStatistics;
using quorvane_dac_emulator::StatisticsSnapshot;

namespace {

using namespace std::chrono_literals;

// Generous, for sanitizer builds on a loaded machine; waits end as soon as the condition holds.
constexpr auto DEADLINE = 20s;
constexpr std::uint16_t CHANGE_RATE = 0x8000;

static_assert(!std::is_copy_constructible_v<Frame>);
static_assert(!std::is_copy_constructible_v<output::Handle>);
static_assert(std::is_nothrow_move_constructible_v<Frame>);
static_assert(std::is_nothrow_move_constructible_v<output::Handle>);

// Each point carries its own number in the two user fields, so that a frame shows which points it
// played and in what order.
DacPoint numbered(std::uint32_t id, std::uint16_t control = 0)
{
    DacPoint point;
    point.control = control;
    point.u1 = static_cast<std::uint16_t>(id & 0xFFFF);
    point.u2 = static_cast<std::uint16_t>(id >> 16);
    return point;
}

std::uint32_t id_of(const DacPoint& point)
{
    return static_cast<std::uint32_t>(point.u1) | (static_cast<std::uint32_t>(point.u2) << 16);
}

PointChunk numbered_chunk(std::uint32_t first, std::uint32_t count)
{
    PointChunk chunk;
    for (std::uint32_t id = first; id < first + count; ++id)
        chunk.push_back(numbered(id));
    return chunk;
}

std::vector<std::uint32_t> ids_of(const Frame& frame)
{
    std::vector<std::uint32_t> ids;
    for (const auto& point : frame)
        ids.push_back(id_of(point));
    return ids;
}

std::vector<std::uint32_t> id_range(std::uint32_t first, std::uint32_t count)
{
    std::vector<std::uint32_t> ids(count);
    for (std::uint32_t k = 0; k < count; ++k)
        ids[k] = first + k;
    return ids;
}

std::string repeated_underflow_lines(std::size_t count)
{
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        text += output::UNDERFLOW_LINE;
        text += '\n';
    }
    return text;
}

// The diagnostic lines a processor reported, from its thread. A line is reported before its frame
// is queued, so once the end marker has been taken every line is in.
class ReportedLines {
public:
    void add(std::string_view line)
    {
        std::lock_guard lock(m_mutex);
        m_text.append(line);
        m_text += '\n';
    }

    [[nodiscard]] std::string text() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Where a test's processor reports its lines: to the test, or to standard error as by default.
enum class Reporting : std::uint8_t { ToTheTest, ToStandardError };

// A running processor with its producer and consumer sides.
struct Player {
    output::Handle handle;
    Output output;
    std::shared_ptr<ReportedLines> reported;

    [[nodiscard]] static std::optional<Player> start(std::uint32_t frame_rate,
        Reporting reporting = Reporting::ToTheTest,
        std::shared_ptr<SessionStatistics> statistics = nullptr)
    {
        auto reported = std::make_shared<ReportedLines>();
        Diagnostics diagnostics;
        if (reporting == Reporting::ToTheTest)
            diagnostics.sink = [reported](std::string_view line) { reported->add(line); };
        auto handle
            = output::Processor::create(frame_rate, std::move(statistics), nullptr, diagnostics)
                  .spawn();
        if (!handle) {
            ADD_FAILURE() << handle.error().to_string();
            return std::nullopt;
        }
        auto consumer = handle->output();
        return Player { std::move(*handle), std::move(consumer), std::move(reported) };
    }

    // The next frame, or nothing if none came within the deadline or the processor closed.
    [[nodiscard]] std::optional<Frame> next_frame() const
    {
        auto next = output.next_frame(DEADLINE);
        if (auto* frame = std::get_if<Frame>(&next))
            return std::move(*frame);
        ADD_FAILURE() << (std::holds_alternative<Closed>(next) ? "closed before the expected frame"
                                                               : "no frame in time");
        return std::nullopt;
    }

    // The first frame that has any point in it.
    [[nodiscard]] std::optional<Frame> next_non_empty_frame() const
    {
        for (;;) {
            auto frame = next_frame();
            if (!frame || !frame->empty())
                return frame;
        }
    }

    // Every frame still queued up to the end marker, which must come, and only once.
    [[nodiscard]] std::vector<Frame> drain_until_closed() const
    {
        std::vector<Frame> frames;
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            auto next = output.next_frame(DEADLINE);
            if (auto* frame = std::get_if<Frame>(&next))
                frames.push_back(std::move(*frame));
            closed = std::holds_alternative<Closed>(next);
        }
        EXPECT_TRUE(closed) << "no end marker in time";
        EXPECT_TRUE(std::holds_alternative<NoFrame>(output.try_next_frame()));
        return frames;
    }

    [[nodiscard]] std::vector<Frame> close_and_drain()
    {
        handle.close();
        return drain_until_closed();
    }
};

// ⌊rate / frame rate⌋ points a frame or one more, the remainder carried from frame to frame, so
// that every `frame_rate` frames play exactly the rate's points; in playing order, from the first
// frame after `Begin`.
TEST(OutputProcessor, PlaysPointRateOverFrameRatePointsPerFrameCarryingTheRemainder)
{
    struct Case {
        const char* name;
        std::uint32_t point_rate;
        std::uint32_t frame_rate;
        std::vector<std::uint32_t> frame_sizes;
    };
    static const Case cases[] = {
        { "30000 at 60", 30000, 60, { 500, 500, 500 } },
        { "100000 at 60: 40 points over, one more in two frames of three", 100000, 60,
            { 1666, 1667, 1667, 1666 } },
        { "100000 at 1000", 100000, 1000, { 100, 100 } },
        { "exactly the frame rate", 1000, 1000, { 1, 1 } },
        { "1999 at 1000", 1999, 1000, { 1, 2, 2 } },
        { "one and a half a frame", 90, 60, { 1, 2, 1, 2 } },
        { "below the frame rate: a point in 59 of 60 frames", 59, 60, { 0, 1, 1 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto player = Player::start(c.frame_rate);
        ASSERT_TRUE(player);
        std::uint32_t total = 0;
        for (std::uint32_t size : c.frame_sizes)
            total += size;
        // Pushed before `Begin`, so the first frame moves them all into the buffer at once; two
        // seconds more than the frames looked at, so that the frames a busy machine lets the
        // processor play before it takes the close never run short.
        const std::uint32_t pushed = total + 2 * c.point_rate + 7;
        EXPECT_EQ(player->handle.push_data(numbered_chunk(0, pushed)), pushed);
        player->handle.begin(c.point_rate, 0);

        std::uint32_t first_id = 0;
        for (std::uint32_t size : c.frame_sizes) {
            auto frame = player->next_frame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(ids_of(*frame), id_range(first_id, size));
            first_id += size;
        }
        (void)player->close_and_drain();
        EXPECT_EQ(player->reported->text(), "");
    }
}

TEST(OutputProcessor, RateZeroPlaysEmptyFramesWithoutUnderflow)
{
    auto player = Player::start(1000);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(0, 0);

    for (int k = 0; k < 3; ++k) {
        auto frame = player->next_frame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->empty());
    }
    auto rest = player->close_and_drain();
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto& f) { return f.empty(); }));
    EXPECT_EQ(player->handle.buffer_fullness(), 100u);
    EXPECT_EQ(player->handle.point_count(), 0u);
    EXPECT_EQ(player->reported->text(), "");
}

TEST(OutputProcessor, ShortFramePrintsOneUnderflowLineEachUntilPointsArrive)
{
    // Counted by the processor itself: a test thread held up for a second would find the oldest
    // frames dropped from the queue, though each of them printed its line.
    auto statistics = std::make_shared<SessionStatistics>(1800);
    auto player = Player::start(60, Reporting::ToTheTest, statistics);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(30000, 0);

    std::vector<Frame> frames;
    for (int k = 0; k < 3; ++k) {
        auto frame = player->next_frame();
        ASSERT_TRUE(frame);
        frames.push_back(std::move(*frame));
    }
    EXPECT_EQ(ids_of(frames[0]), id_range(0, 100));
    EXPECT_TRUE(frames[1].empty());
    EXPECT_TRUE(frames[2].empty());

    // One chunk, taken whole by the next frame: that frame is full and prints nothing.
    (void)player->handle.push_data(numbered_chunk(100, 500));
    auto full = player->next_non_empty_frame();
    ASSERT_TRUE(full);
    EXPECT_EQ(ids_of(*full), id_range(100, 500));
    (void)player->close_and_drain();
    const StatisticsSnapshot counted = statistics->snapshot();
    EXPECT_EQ(counted.frames_played, counted.frames_underflowed + 1) << "one frame was full";
    EXPECT_GE(counted.frames_underflowed, 3u);
    EXPECT_EQ(player->reported->text(), repeated_underflow_lines(counted.frames_underflowed));
}

TEST(OutputProcessor, KeepsPlayingAndClosesWhenStandardErrorCannotTakeTheUnderflowLine)
{
    StderrPipe stderr_pipe;
    stderr_pipe.fill();
    ASSERT_TRUE(stderr_pipe.full());
    auto player = Player::start(60, Reporting::ToStandardError);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(30000, 0);

    // Every one of these frames underflows.
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(ids_of(*first), id_range(0, 100));
    for (int k = 0; k < 3; ++k) {
        auto frame = player->next_frame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->empty());
    }
    auto rest = player->close_and_drain();
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto& f) { return f.empty(); }));
    EXPECT_EQ(player->handle.point_count(), 100u);
}

TEST(OutputProcessor, ChangeRatePointRescalesTheRestOfTheFrame)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    auto points = numbered_chunk(0, 1083 + 2 * 1667);
    points[250].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.push_point_rate(100000);
    player->handle.begin(30000, 0);

    // 250 points at 30000, then i = 0.5 * 1666 = 833: the change-rate point and 832 more. The
    // frame counts as one at the new rate, whose 40 points over a second carry on from it.
    auto first = player->next_frame();
    auto second = player->next_frame();
    auto third = player->next_frame();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(ids_of(*first), id_range(0, 1083));
    EXPECT_EQ(first->points()[250].control, CHANGE_RATE);
    EXPECT_EQ(ids_of(*second), id_range(1083, 1667));
    EXPECT_EQ(ids_of(*third), id_range(1083 + 1667, 1667));
    (void)player->close_and_drain();
}

// Below the frame rate points still play, one now and then, so a change-rate point among them is
// reached and the rest of its frame is filled at the new rate.
TEST(OutputProcessor, ChangeRatePointIsReachedBelowTheFrameRate)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    auto points = numbered_chunk(0, 1000);
    points[0].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.push_point_rate(30000);
    player->handle.begin(59, 0);

    // 59 sixtieths of a point carried into the second frame make its first point; at the new rate
    // that frame plays (59 + 30000) / 60 = 500 points.
    auto first = player->next_frame();
    auto second = player->next_frame();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(ids_of(*second), id_range(0, 500));
    EXPECT_EQ(second->point_rate(), 30000u);
    (void)player->close_and_drain();
}

TEST(OutputProcessor, ChangeRatePointWithoutPendingRateOrWithOtherBitsIsAnOrdinaryPoint)
{
    struct Case {
        const char* name;
        std::uint16_t control;
        bool rate_pending;
    };
    static const Case cases[] = {
        { "no pending rate", CHANGE_RATE, false },
        { "change rate with bit 0", 0x8001, true },
        { "change rate with bit 14", 0xC000, true },
        { "other bits only", 0x7FFF, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto player = Player::start(60);
        ASSERT_TRUE(player);
        auto points = numbered_chunk(0, 1000);
        points[250].control = c.control;
        (void)player->handle.push_data(std::move(points));
        if (c.rate_pending)
            player->handle.push_point_rate(100000);
        player->handle.begin(30000, 0);

        auto first = player->next_frame();
        auto second = player->next_frame();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(ids_of(*first), id_range(0, 500));
        EXPECT_EQ(first->points()[250].control, c.control);
        EXPECT_EQ(ids_of(*second), id_range(500, 500));
        (void)player->close_and_drain();
    }
}

TEST(OutputProcessor, UsesPendingRatesOldestFirst)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    auto points = numbered_chunk(0, 3000);
    points[0].control = CHANGE_RATE;
    points[1000].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.push_point_rate(60000);
    player->handle.push_point_rate(120000);
    player->handle.begin(30000, 0);

    auto first = player->next_frame();
    auto second = player->next_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(ids_of(*first), id_range(0, 1000));
    EXPECT_EQ(ids_of(*second), id_range(1000, 2000));
    (void)player->close_and_drain();
}

TEST(OutputProcessor, StopDiscardsPendingRates)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.push_point_rate(100000);
    player->handle.begin(30000, 0);
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 100u);

    player->handle.stop();
    ASSERT_TRUE(wait_until([&] { return player->handle.point_count() == 0; }, DEADLINE));
    auto points = numbered_chunk(100, 1000);
    points[0].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.begin(30000, 0);

    auto after = player->next_non_empty_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(ids_of(*after), id_range(100, 500));
    (void)player->close_and_drain();
}

TEST(OutputProcessor, QueuedPointRatesStopAtTheCapAndCountUntilUsedOrDiscarded)
{
    constexpr std::size_t CAP = output::MAX_QUEUED_POINT_RATES;
    auto player = Player::start(60);
    ASSERT_TRUE(player);

    // Waiting, nothing takes rates: only the cap holds the count, and the rates beyond it are the
    // ones dropped.
    player->handle.push_point_rate(60000);
    for (std::size_t k = 1; k < CAP + 1000; ++k)
        player->handle.push_point_rate(120000);
    EXPECT_EQ(player->handle.queued_point_rates(), CAP);

    auto points = numbered_chunk(0, 2000);
    points[0].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.begin(30000, 0);
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(ids_of(*first), id_range(0, 1000));
    EXPECT_EQ(player->handle.queued_point_rates(), CAP - 1);

    // Playing without change-rate points, every frame moves the queued rates to the pending ones,
    // which nothing uses.
    for (std::size_t k = 0; k < CAP + 1000; ++k)
        player->handle.push_point_rate(120000);
    EXPECT_EQ(player->handle.queued_point_rates(), CAP);
    // The frame that plays these points started after the flood, so it moved every rate.
    (void)player->handle.push_data(numbered_chunk(5000, 10));
    for (;;) {
        auto frame = player->next_frame();
        ASSERT_TRUE(frame);
        if (!frame->empty() && id_of(frame->points().back()) == 5009)
            break;
    }
    EXPECT_EQ(player->handle.queued_point_rates(), CAP);

    player->handle.stop();
    EXPECT_TRUE(wait_until([&] { return player->handle.queued_point_rates() == 0; }, DEADLINE));

    // Below the cap again, rates are taken and used oldest first, and a stop while waiting
    // discards the queued ones too.
    player->handle.push_point_rate(90000);
    player->handle.stop();
    EXPECT_EQ(player->handle.queued_point_rates(), 0u);
    player->handle.push_point_rate(60000);
    player->handle.push_point_rate(120000);
    EXPECT_EQ(player->handle.queued_point_rates(), 2u);
    points = numbered_chunk(10000, 3000);
    points[0].control = CHANGE_RATE;
    points[1000].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.begin(30000, 0);
    auto after = player->next_non_empty_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(ids_of(*after), id_range(10000, 1000));
    EXPECT_EQ(player->handle.queued_point_rates(), 1u);
    auto last = player->next_frame();
    ASSERT_TRUE(last);
    EXPECT_EQ(ids_of(*last), id_range(11000, 2000));
    EXPECT_EQ(player->handle.queued_point_rates(), 0u);
    (void)player->close_and_drain();
}

TEST(OutputProcessor, PushDataReturnsTheCountAfterAdding)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->handle.push_data(numbered_chunk(0, 50)), 50u);
    EXPECT_EQ(player->handle.push_data(numbered_chunk(50, 100)), 150u);
    EXPECT_EQ(player->handle.push_data({}), 150u);
    EXPECT_EQ(player->handle.buffer_fullness(), 150u);
    EXPECT_EQ(player->handle.point_count(), 0u);
    EXPECT_TRUE(player->close_and_drain().empty());
}

TEST(OutputProcessor, CountsPlayedPointsAndStopResetsThem)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 1000));
    player->handle.begin(30000, 0);
    auto first = player->next_frame();
    auto second = player->next_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->size(), 500u);
    // The counters are updated before the frame is queued.
    EXPECT_EQ(player->handle.point_count(), 1000u);
    EXPECT_EQ(player->handle.buffer_fullness(), 0u);

    player->handle.stop();
    EXPECT_TRUE(wait_until([&] { return player->handle.point_count() == 0; }, DEADLINE));
    EXPECT_EQ(player->handle.buffer_fullness(), 0u);
    (void)player->close_and_drain();
}

TEST(OutputProcessor, StopDiscardsBufferedPointsFromTheCount)
{
    auto player = Player::start(1000);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 300));
    // Rate 0 moves the points into the buffer at every frame but plays none of them.
    player->handle.begin(0, 0);
    ASSERT_TRUE(player->next_frame());
    EXPECT_EQ(player->handle.buffer_fullness(), 300u);

    player->handle.stop();
    EXPECT_TRUE(wait_until([&] { return player->handle.buffer_fullness() == 0; }, DEADLINE));
    (void)player->close_and_drain();
}

// The stream answers a stop as soon as `stop` returns, and the client may fill the buffer again at
// once: by then nothing handed over before the stop may be left, played, counted or queued.
TEST(OutputProcessor, StopReturnsOnceNothingHandedOverBeforeItIsLeft)
{
    struct Case {
        const char* name;
        bool playing;
    };
    static const Case cases[] = { { "waiting", false }, { "playing", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto player = Player::start(60);
        ASSERT_TRUE(player);
        if (c.playing) {
            (void)player->handle.push_data(numbered_chunk(0, 1000));
            player->handle.push_point_rate(60000);
            player->handle.begin(30000, 0);
            auto first = player->next_frame();
            ASSERT_TRUE(first);
            EXPECT_EQ(ids_of(*first), id_range(0, 500));
        }
        // Still queued when the stop comes: not yet in the processor's buffer or pending rates.
        (void)player->handle.push_data(numbered_chunk(5000, 300));
        player->handle.push_point_rate(100000);

        player->handle.stop();
        EXPECT_EQ(player->handle.buffer_fullness(), 0u);
        EXPECT_EQ(player->handle.point_count(), 0u);
        EXPECT_EQ(player->handle.queued_point_rates(), 0u);

        auto points = numbered_chunk(10000, 1000);
        points[0].control = CHANGE_RATE;
        EXPECT_EQ(player->handle.push_data(std::move(points)), 1000u);
        player->handle.begin(30000, 0);
        // Neither old points nor an old rate: the change-rate point finds none to take.
        auto after = player->next_non_empty_frame();
        ASSERT_TRUE(after);
        EXPECT_EQ(ids_of(*after), id_range(10000, 500));
        (void)player->close_and_drain();
    }
}

TEST(OutputProcessor, ABeginWhilePlayingDoesNotShortenTheFramePeriod)
{
    // 250 ms between frames, ten points in each.
    constexpr std::uint32_t FRAME_RATE = 4;
    auto player = Player::start(FRAME_RATE);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(10 * FRAME_RATE, 0);
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(ids_of(*first), id_range(0, 10));

    for (int k = 0; k < 3; ++k)
        player->handle.begin(1000 * FRAME_RATE, 0);
    ASSERT_TRUE(std::holds_alternative<NoFrame>(player->output.next_frame(100ms)))
        << "a begin while playing brought the next frame forward";
    // Discarded: the rate stays.
    auto second = player->next_frame();
    ASSERT_TRUE(second);
    EXPECT_EQ(ids_of(*second), id_range(10, 10));
    (void)player->close_and_drain();
}

TEST(OutputProcessor, PointsHandedOverBeforeBeginStayCountedAndPlayAfterIt)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 300));
    (void)player->handle.push_data(numbered_chunk(300, 400));
    EXPECT_EQ(player->handle.buffer_fullness(), 700u);
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.try_next_frame()));

    player->handle.begin(30000, 0);
    auto first = player->next_frame();
    auto second = player->next_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(ids_of(*first), id_range(0, 500));
    EXPECT_EQ(ids_of(*second), id_range(500, 200));
    EXPECT_EQ(player->handle.buffer_fullness(), 0u);
    (void)player->close_and_drain();
}

TEST(OutputProcessor, PlaysNothingAfterStopUntilTheNextBegin)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(30000, 0);
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 100u);

    player->handle.stop();
    ASSERT_TRUE(wait_until([&] { return player->handle.point_count() == 0; }, DEADLINE));
    (void)player->handle.push_data(numbered_chunk(100, 50));

    // Whatever was queued before the stop is empty; a frame after it would have taken the 50.
    auto rest = player->close_and_drain();
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto& f) { return f.empty(); }));
    EXPECT_EQ(player->handle.buffer_fullness(), 50u);
}

TEST(OutputProcessor, BeginAfterStopSetsItsOwnRate)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(30000, 0);
    ASSERT_TRUE(player->next_frame());
    player->handle.stop();
    ASSERT_TRUE(wait_until([&] { return player->handle.point_count() == 0; }, DEADLINE));

    (void)player->handle.push_data(numbered_chunk(100, 2000));
    player->handle.begin(60000, 0);
    auto frame = player->next_non_empty_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(ids_of(*frame), id_range(100, 1000));
    (void)player->close_and_drain();
}

// What a frame leaves over of a point goes with a stop: playback after the next `Begin` starts from
// nothing carried, as the first playback did.
TEST(OutputProcessor, StopDropsTheCarriedRemainder)
{
    // Half a second a frame, one and a half points in each: 1, 2, 1, 2...
    constexpr std::uint32_t FRAME_RATE = 2;
    auto player = Player::start(FRAME_RATE);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 100));
    player->handle.begin(3, 0);
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(ids_of(*first), id_range(0, 1));

    // Half a point is carried now; the stop comes long before the next frame is due.
    player->handle.stop();
    (void)player->handle.push_data(numbered_chunk(100, 100));
    player->handle.begin(3, 0);
    auto after = player->next_non_empty_frame();
    ASSERT_TRUE(after);
    EXPECT_EQ(ids_of(*after), id_range(100, 1));
    (void)player->close_and_drain();
}

TEST(OutputProcessor, TryNextFrameGivesNothingThenFramesInOrderThenClosedOnce)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.try_next_frame()));

    (void)player->handle.push_data(numbered_chunk(0, 1750));
    player->handle.begin(30000, 0);
    auto first = player->next_frame();
    ASSERT_TRUE(first);
    std::vector<std::uint32_t> played = ids_of(*first);
    player->handle.close();
    // `drain_until_closed` also checks that the call after the end marker finds nothing.
    for (const auto& frame : player->drain_until_closed()) {
        auto ids = ids_of(frame);
        played.insert(played.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(played, id_range(0, static_cast<std::uint32_t>(played.size())));
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.try_next_frame()));
}

// The waiting take gives what the non-blocking one does, once it has come: nothing when the time
// runs out first, every frame in order, the end once, then nothing again.
TEST(OutputProcessor, NextFrameWaitsForEachFrameAndForTheEndOnlyUntilItsTimeout)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.next_frame(20ms)));
    // Not a wait for ever.
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.next_frame(-1ms)));

    (void)player->handle.push_data(numbered_chunk(0, 1750));
    player->handle.begin(30000, 0);
    std::vector<std::uint32_t> played;
    // A reader on another thread waits through the frame periods and is woken by the end marker.
    std::thread reader([&] {
        for (;;) {
            auto next = player->output.next_frame(DEADLINE);
            auto* frame = std::get_if<Frame>(&next);
            if (!frame) {
                EXPECT_TRUE(std::holds_alternative<Closed>(next)) << "no end marker in time";
                return;
            }
            auto ids = ids_of(*frame);
            played.insert(played.end(), ids.begin(), ids.end());
            if (played.size() >= 1000)
                player->handle.close();
        }
    });
    reader.join();
    EXPECT_GE(played.size(), 1000u);
    EXPECT_EQ(played, id_range(0, static_cast<std::uint32_t>(played.size())));
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.next_frame(20ms)));
}

// Each frame says at which rate it was played, the one in force at its end, and when: frames
// queued before a change of rate keep theirs.
TEST(OutputProcessor, EachFrameCarriesItsPointRateAndTheTimeItWasPlayed)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    constexpr std::uint32_t POINTS = 500 + 1083 + 1667;
    auto points = numbered_chunk(0, POINTS);
    // 250 points into the second frame.
    points[750].control = CHANGE_RATE;
    (void)player->handle.push_data(std::move(points));
    player->handle.push_point_rate(100000);
    const auto begun = std::chrono::steady_clock::now();
    player->handle.begin(30000, 0);
    ASSERT_TRUE(wait_until([&] { return player->handle.point_count() >= POINTS; }, DEADLINE));
    const auto all_played = std::chrono::steady_clock::now();

    auto first = player->next_frame();
    auto second = player->next_frame();
    auto third = player->next_frame();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->size(), 500u);
    EXPECT_EQ(first->point_rate(), 30000u);
    EXPECT_EQ(second->size(), 1083u);
    EXPECT_EQ(second->point_rate(), 100000u);
    EXPECT_EQ(third->size(), 1667u);
    EXPECT_EQ(third->point_rate(), 100000u);
    EXPECT_LE(begun, first->played_at());
    EXPECT_LT(first->played_at(), second->played_at());
    EXPECT_LT(second->played_at(), third->played_at());
    EXPECT_LE(third->played_at(), all_played);
    (void)player->close_and_drain();
}

TEST(OutputProcessor, ReusedFrameStorageNeverShowsOldPoints)
{
    auto player = Player::start(100);
    ASSERT_TRUE(player);
    (void)player->handle.push_data(numbered_chunk(0, 500));
    player->handle.begin(50000, 0);
    const DacPoint* storage = nullptr;
    {
        auto first = player->next_frame();
        ASSERT_TRUE(first);
        ASSERT_EQ(ids_of(*first), id_range(0, 500));
        storage = first->points().data();
    }
    (void)player->handle.push_data(numbered_chunk(1000, 300));

    bool reused = false;
    bool new_points_seen = false;
    ASSERT_TRUE(wait_until(
        [&] {
            auto frame = player->next_frame();
            if (!frame)
                return true;
            for (const auto& point : *frame) {
                EXPECT_GE(id_of(point), 1000u) << "a point of the destroyed frame came back";
                new_points_seen = true;
            }
            reused = reused || frame->points().data() == storage;
            return reused && new_points_seen;
        },
        DEADLINE));
    EXPECT_TRUE(reused);
    EXPECT_TRUE(new_points_seen);
    (void)player->close_and_drain();
}

TEST(OutputProcessor, KeepsOnlyTheNewestSecondOfFramesWhenNobodyTakesThem)
{
    constexpr std::uint32_t FRAME_RATE = 1000;
    auto player = Player::start(FRAME_RATE);
    ASSERT_TRUE(player);
    // One point a frame, and far more points than the test lets play.
    (void)player->handle.push_data(numbered_chunk(0, 100 * FRAME_RATE));
    player->handle.begin(FRAME_RATE, 0);
    ASSERT_TRUE(wait_until([&] { return player->handle.point_count() >= 1500; }, DEADLINE));
    // Stopped, the processor queues nothing more, so the queue can be read as it was left.
    player->handle.stop();
    ASSERT_TRUE(wait_until([&] { return player->handle.point_count() == 0; }, DEADLINE));

    std::vector<std::uint32_t> ids;
    for (;;) {
        auto next = player->output.try_next_frame();
        auto* frame = std::get_if<Frame>(&next);
        if (!frame)
            break;
        ASSERT_EQ(frame->size(), 1u);
        ids.push_back(id_of((*frame)[0]));
    }
    EXPECT_EQ(ids.size(), FRAME_RATE);
    ASSERT_FALSE(ids.empty());
    EXPECT_GE(ids.front(), 500u) << "the oldest frames should have been dropped";
    EXPECT_EQ(ids, id_range(ids.front(), static_cast<std::uint32_t>(ids.size())));
    (void)player->close_and_drain();
}

TEST(OutputProcessor, DestroyingTheHandleClosesTheProcessorAndWaitsForItsEnd)
{
    for (const bool playing : { false, true }) {
        SCOPED_TRACE(playing ? "playing" : "waiting for a begin");
        auto player = Player::start(60);
        ASSERT_TRUE(player);
        if (playing) {
            // A second of points: no frame runs short before the close.
            (void)player->handle.push_data(numbered_chunk(0, 30000));
            player->handle.begin(30000, 0);
            ASSERT_TRUE(player->next_non_empty_frame());
        }
        {
            auto handle = std::move(player->handle);
        }
        // Taken without waiting: the processor queued its end marker before the handle was gone.
        auto next = player->output.try_next_frame();
        while (std::holds_alternative<Frame>(next))
            next = player->output.try_next_frame();
        EXPECT_TRUE(std::holds_alternative<Closed>(next));
    }
}

TEST(OutputProcessor, MovedFromHandleDoesNothing)
{
    auto player = Player::start(60);
    ASSERT_TRUE(player);
    output::Handle handle = std::move(player->handle);
    // Destroying the moved-from handle must not close the processor that `handle` now drives.
    {
        auto moved_from = std::move(player->handle);
    }
    EXPECT_EQ(player->handle.push_data(numbered_chunk(0, 10)), 0u);
    player->handle.begin(30000, 0);
    player->handle.close();

    (void)handle.push_data(numbered_chunk(0, 100));
    handle.begin(30000, 0);
    auto frame = player->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(ids_of(*frame), id_range(0, 100));
    handle.close();
    (void)player->drain_until_closed();
}

TEST(OutputProcessor, MoveAssignmentClosesTheProcessorItReplaces)
{
    auto first = Player::start(60);
    auto second = Player::start(60);
    ASSERT_TRUE(first && second);
    first->handle = std::move(second->handle);
    EXPECT_TRUE(first->drain_until_closed().empty());

    (void)first->handle.push_data(numbered_chunk(0, 100));
    first->handle.begin(30000, 0);
    auto frame = second->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 100u);
    first->handle.close();
    (void)second->drain_until_closed();
}

// Over a real ten seconds, by the frames' own times: the rate's points a second, with a remainder,
// without one and below the frame rate, and the frame rate's frames. Three processors at once, each
// kept a second ahead or more, so that no frame runs short and what is measured is the clock.
TEST(OutputProcessor, KeepsThePointRateAndTheFrameRateOverTenSeconds)
{
    static constexpr std::uint32_t FRAME_RATE = 60;
    static constexpr auto WINDOW = 10s;
    // Starting, a sanitizer's runtime and the first allocations may keep the processor late enough
    // to start its clock again, which the window is not to measure.
    static constexpr auto WARM_UP = 1s;
    // A machine too busy to wake the processor within a period makes it give up the frames it
    // missed and start its clock again: that is not what the rate promise is about, so only the
    // stretches the clock ran unbroken are measured, each from one frame's deadline to the next's.
    static constexpr auto PERIOD = std::chrono::nanoseconds(1s) / FRAME_RATE;
    struct Run {
        std::uint32_t rate { 0 };
        std::optional<Player> player;
        std::uint32_t next_id { 0 };
        std::uint32_t next_played { 0 };
        std::optional<std::chrono::steady_clock::time_point> begun_at;
        // The frame before, while it is in the measured part of an unbroken stretch.
        std::optional<std::chrono::steady_clock::time_point> previous_due;
        std::chrono::nanoseconds measured { 0 };
        std::uint64_t frames { 0 };
        std::uint64_t clock_restarts { 0 };
        // Frames of the unbroken stretch being measured, and the whole seconds of every stretch
        // so far: the points are counted over those alone, each stretch from its first frame.
        std::uint64_t stretch_frames { 0 };
        std::uint64_t whole_seconds { 0 };
        std::vector<quorvane_dac_emulator::testing::PlayedRecord> played;

        void top_up()
        {
            // A second ahead at least, in chunks of a tenth, as a client keeps a buffer filled,
            // so that a test thread a sanitizer and a busy machine keep from running never lets
            // the buffer run dry.
            const std::uint32_t chunk = std::max<std::uint32_t>(rate / 10, 1);
            while (player->handle.buffer_fullness() < rate + 2) {
                (void)player->handle.push_data(numbered_chunk(next_id, chunk));
                next_id += chunk;
            }
        }

        void count(const Frame& frame)
        {
            const auto due = frame.played_at();
            if (!begun_at)
                begun_at = due;
            if (due - *begun_at < WARM_UP)
                return;
            if (previous_due) {
                const auto step = due - *previous_due;
                // A period is a whole number of nanoseconds or one more.
                if (step <= PERIOD + std::chrono::nanoseconds(1)) {
                    measured += step;
                    frames += 1;
                    stretch_frames += 1;
                    if (stretch_frames % FRAME_RATE == 0)
                        whole_seconds += 1;
                } else {
                    clock_restarts += 1;
                    stretch_frames = 0;
                }
            }
            previous_due = due;
            played.push_back({ frame.size(), due });
        }

        // Each restart starts the points' carry again too, so the window is whole seconds of
        // unbroken stretches. Counting the seconds a restart cuts short against the window instead
        // would raise the bar with every restart, and a machine busy enough to restart the clock
        // every second or so would never see the window close.
        [[nodiscard]] bool measured_enough() const { return whole_seconds * 1s >= WINDOW; }
    };
    Run runs[3];
    runs[0].rate = 30000;
    runs[1].rate = 100000;
    runs[2].rate = 59;
    for (Run& run : runs) {
        run.player = Player::start(FRAME_RATE);
        ASSERT_TRUE(run.player);
        run.top_up();
        run.player->handle.begin(run.rate, 0);
    }

    // The window is in the processors' own time; a busy machine may stretch it on the test's, and
    // one that restarts the clock every few frames gets a whole second unbroken only now and then.
    const auto give_up = std::chrono::steady_clock::now() + 8 * (WARM_UP + WINDOW) + DEADLINE;
    auto measuring = [&] {
        return std::any_of(std::begin(runs), std::end(runs),
            [](const Run& run) { return !run.measured_enough(); });
    };
    while (measuring() && std::chrono::steady_clock::now() < give_up) {
        for (Run& run : runs) {
            // Fed until every run is measured, so that none runs dry before the close.
            run.top_up();
            auto next = run.player->output.next_frame(5ms);
            auto* frame = std::get_if<Frame>(&next);
            if (!frame || run.measured_enough())
                continue;
            // A frame dropped from the queue would leave a gap here.
            ASSERT_EQ(ids_of(*frame), id_range(run.next_played, frame->size()));
            run.next_played += static_cast<std::uint32_t>(frame->size());
            run.count(*frame);
        }
    }

    for (Run& run : runs) {
        SCOPED_TRACE(run.rate);
        ASSERT_TRUE(run.measured_enough())
            << "the window did not close in time: " << run.whole_seconds << " whole seconds in "
            << run.frames << " frames, " << run.clock_restarts << " restarts of the clock";
        const auto points
            = quorvane_dac_emulator::testing::measure_drift(run.played, run.rate, FRAME_RATE);
        // Each stretch gives up less than a second to whole seconds.
        EXPECT_GE(points.span, WINDOW - 1s);
        // Within 0.1% of the rate.
        EXPECT_NEAR(points.ppm, 0, 1000) << run.clock_restarts << " restarts of the clock";
        const double seconds = std::chrono::duration<double>(run.measured).count();
        EXPECT_NEAR(static_cast<double>(run.frames) / seconds, FRAME_RATE, FRAME_RATE * 0.001);
        (void)run.player->close_and_drain();
        EXPECT_EQ(run.player->reported->text(), "") << "a frame ran short";
    }
}

// The producer, the processor and two consumers all at once, one waiting and one not: every frame
// reaches exactly one consumer, each consumer sees them in playing order, no point is played twice
// and the end marker is taken once.
TEST(OutputProcessor, StressProducerAndTwoConsumers)
{
    auto player = Player::start(1000);
    ASSERT_TRUE(player);

    std::atomic<bool> closed_seen { false };
    std::atomic<int> closed_count { 0 };
    struct Seen {
        std::vector<std::uint32_t> ids;
        bool in_order { true };
    };
    Seen seen[2];
    // One consumer waits for frames, the other looks for them without waiting.
    auto consume = [&](Seen& mine, Output consumer, bool waits) {
        while (!closed_seen.load()) {
            auto next = waits ? consumer.next_frame(1ms) : consumer.try_next_frame();
            if (auto* frame = std::get_if<Frame>(&next)) {
                for (const auto& point : *frame) {
                    std::uint32_t id = id_of(point);
                    if (!mine.ids.empty() && id <= mine.ids.back())
                        mine.in_order = false;
                    mine.ids.push_back(id);
                }
            } else if (std::holds_alternative<Closed>(next)) {
                closed_count.fetch_add(1);
                closed_seen.store(true);
            } else {
                std::this_thread::yield();
            }
        }
    };
    std::thread consumers[] = {
        std::thread(consume, std::ref(seen[0]), player->output, true),
        std::thread(consume, std::ref(seen[1]), player->handle.output(), false),
    };

    constexpr std::uint32_t CHUNKS = 3000;
    constexpr std::uint32_t CHUNK_POINTS = 20;
    std::uint32_t next_id = 0;
    player->handle.begin(200000, 0);
    for (std::uint32_t k = 0; k < CHUNKS; ++k) {
        if (k % 700 == 699) {
            player->handle.stop();
            player->handle.begin(100000 + 1000 * (k % 7), 0);
        }
        if (k % 50 == 0)
            player->handle.push_point_rate(150000 + 1000 * (k % 11));
        PointChunk chunk;
        for (std::uint32_t p = 0; p < CHUNK_POINTS; ++p)
            chunk.push_back(numbered(next_id++, p == 0 && k % 50 == 10 ? CHANGE_RATE : 0));
        std::size_t fullness = player->handle.push_data(std::move(chunk));
        EXPECT_LE(fullness, static_cast<std::size_t>(next_id));
        (void)player->handle.point_count();
        // Keep about a frame's worth ahead, as a client would, rather than flooding memory.
        while (player->handle.buffer_fullness() > 1000 && !closed_seen.load())
            std::this_thread::yield();
    }
    player->handle.stop();
    player->handle.close();
    for (auto& consumer : consumers)
        consumer.join();

    EXPECT_EQ(closed_count.load(), 1);
    EXPECT_TRUE(seen[0].in_order);
    EXPECT_TRUE(seen[1].in_order);
    std::set<std::uint32_t> all(seen[0].ids.begin(), seen[0].ids.end());
    all.insert(seen[1].ids.begin(), seen[1].ids.end());
    EXPECT_EQ(all.size(), seen[0].ids.size() + seen[1].ids.size()) << "a point was played twice";
    EXPECT_LE(all.size(), static_cast<std::size_t>(next_id));
    EXPECT_GT(all.size(), 0u);
    EXPECT_TRUE(std::holds_alternative<NoFrame>(player->output.try_next_frame()));
}

}
