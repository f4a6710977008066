#include "loopback_model.h"
#include "model.h"

#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace visualiser {
namespace {

using namespace std::chrono_literals;
using quorvane::protocol::DacResponse;
using quorvane::tests::must;
using quorvane::tests::wait_until;
using quorvane_dac_emulator::testing::greeted_client;
using quorvane_dac_emulator::testing::numbered_points;
using quorvane_dac_emulator::testing::ScriptedClient;
using quorvane_dac_emulator::testing::start_playing;
namespace command = quorvane::protocol::command;

constexpr std::uint32_t FRAME_RATE = 100;
constexpr std::uint32_t POINTS_PER_FRAME = 10;

// The window's update without a window: a client on loopback streams numbered points, and the
// model's frame intake is driven by hand.
TEST(ModelTest, TakesOnlyTheNewestFrameAndKeepsItAfterTheClientHasGone)
{
    auto description = testing::loopback_description(FRAME_RATE);
    ::testing::internal::CaptureStdout();
    Model model = must(start(description));

    ScriptedClient client = greeted_client();
    ASSERT_TRUE(testing::wait_for_stream(model));

    ASSERT_TRUE(start_playing(client, numbered_points(1000), POINTS_PER_FRAME * FRAME_RATE));
    // Let several frames queue up unread: an empty data command reports how many points played.
    std::uint32_t played = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            played = client.exchange(command::Data {}).dac_status.point_count;
            return played >= 5 * POINTS_PER_FRAME;
        },
        5s));

    ASSERT_TRUE(take_frames(model));
    // One whole frame, and no older than the frames played before the intake.
    ASSERT_EQ(model.tiles[0].points.size(), POINTS_PER_FRAME);
    const std::int16_t first = model.tiles[0].points.front().x;
    EXPECT_GE(first, static_cast<std::int16_t>(played - POINTS_PER_FRAME));
    for (std::size_t n = 0; n < model.tiles[0].points.size(); ++n)
        EXPECT_EQ(model.tiles[0].points[n].x, first + static_cast<std::int16_t>(n));

    const auto local = must(client.connection().local_addr());
    ASSERT_TRUE(client.connection().shutdown());
    ASSERT_TRUE(testing::wait_for_release(model));
    // The last picture stays; the listener is ready for the next client.
    const auto last = model.tiles[0].points;
    EXPECT_FALSE(take_frames(model));
    EXPECT_EQ(model.tiles[0].points, last);

    // The lines go out from the console's own thread.
    EXPECT_TRUE(model.console.flush(5s));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Connected to " + local.to_string() + "!\nStream shutdown.\n");
}

// While the beam view is shown, every frame played goes through it, also when several queue up
// between two updates, at the rate in force; the exact view still takes only the newest.
TEST(ModelTest, PlaysEveryFrameIntoTheBeamViewWhileItIsShown)
{
    // A hundred full frames, then one cut short by the empty buffer.
    constexpr std::uint32_t POINTS = 1005;
    auto description = testing::loopback_description(FRAME_RATE);
    ::testing::internal::CaptureStdout();
    Model model = must(start(description));
    show_view(model, View::Beam, framework::Rect { 0.0f, 0.0f, 64.0f, 48.0f });
    ASSERT_TRUE(model.tiles[0].beam.on());

    ScriptedClient client = greeted_client();
    ASSERT_TRUE(testing::wait_for_stream(model));
    ASSERT_TRUE(start_playing(client, numbered_points(POINTS), POINTS_PER_FRAME * FRAME_RATE));

    // An update only once five more frames have played.
    std::uint32_t taken_at = 0;
    while (taken_at < POINTS) {
        std::uint32_t played = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                played = client.exchange(command::Data {}).dac_status.point_count;
                return played >= std::min(taken_at + 5 * POINTS_PER_FRAME, POINTS);
            },
            5s));
        (void)take_frames(model);
        taken_at = played;
    }
    ASSERT_TRUE(wait_until(
        [&] {
            (void)take_frames(model);
            return model.tiles[0].beam.points_played() >= POINTS;
        },
        5s));
    EXPECT_EQ(model.tiles[0].beam.points_played(), POINTS);
    // A hundred frames of a hundredth of a second each, none twice, and the five points of the
    // last at the rate in force, not spread over a frame period.
    EXPECT_NEAR(model.tiles[0].beam.seconds_played(), 1.005, 1e-9);
    EXPECT_EQ(model.tiles[0].beam.figures().point_rate, POINTS_PER_FRAME * FRAME_RATE);
    EXPECT_LT(model.tiles[0].instruments.frames_taken, 40U);

    // Back in the exact view the beam view takes nothing and keeps nothing.
    show_view(model, View::Exact, framework::Rect { 0.0f, 0.0f, 64.0f, 48.0f });
    EXPECT_FALSE(model.tiles[0].beam.on());
    EXPECT_EQ(model.tiles[0].beam.points_played(), 0U);
    EXPECT_TRUE(model.tiles[0].beam.picture().pixels.empty());

    ASSERT_TRUE(client.connection().shutdown());
    ASSERT_TRUE(testing::wait_for_release(model));
    EXPECT_TRUE(model.console.flush(5s));
    (void)::testing::internal::GetCapturedStdout();
}

// Frames queued across a change of rate are each simulated at the rate they were played at, not at
// the one in force when the window takes them.
TEST(ModelTest, PlaysEachQueuedFrameIntoTheBeamViewAtItsOwnRate)
{
    // Ten frames of ten points at 1000 points a second, then a change-rate point brings 2000: ten
    // frames of twenty. At its own rate each frame lasts a hundredth of a second.
    constexpr std::uint32_t SLOW = POINTS_PER_FRAME * FRAME_RATE;
    constexpr std::uint32_t FAST = 2 * SLOW;
    constexpr std::uint32_t POINTS = 300;
    auto description = testing::loopback_description(FRAME_RATE);
    ::testing::internal::CaptureStdout();
    Model model = must(start(description));
    show_view(model, View::Beam, framework::Rect { 0.0f, 0.0f, 64.0f, 48.0f });

    ScriptedClient client = greeted_client();
    ASSERT_TRUE(testing::wait_for_stream(model));
    auto points = numbered_points(POINTS);
    points[10 * POINTS_PER_FRAME].control = quorvane::dac::PointControl::CHANGE_RATE.bits();
    ASSERT_EQ(client.exchange(command::PrepareStream {}).response, DacResponse::ACK);
    ASSERT_EQ(client.exchange(command::Data { points }).response, DacResponse::ACK);
    ASSERT_EQ(client.exchange(command::PointRate { FAST }).response, DacResponse::ACK);
    ASSERT_EQ(client.exchange(command::Begin { .low_water_mark = 0, .point_rate = SLOW }).response,
        DacResponse::ACK);

    // Every frame queued before the window takes any.
    ASSERT_TRUE(wait_until(
        [&] { return client.exchange(command::Data {}).dac_status.point_count >= POINTS; }, 5s));
    (void)take_frames(model);
    EXPECT_EQ(model.tiles[0].beam.points_played(), POINTS);
    EXPECT_NEAR(model.tiles[0].beam.seconds_played(), 0.2, 1e-9);
    EXPECT_EQ(model.tiles[0].beam.figures().point_rate, FAST);

    ASSERT_TRUE(client.connection().shutdown());
    ASSERT_TRUE(testing::wait_for_release(model));
    EXPECT_TRUE(model.console.flush(5s));
    (void)::testing::internal::GetCapturedStdout();
}

}
}
