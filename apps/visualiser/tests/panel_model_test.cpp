// What the panel shows of a real session, read from the model without a window: a client on
// loopback streams at a known rate, and the model's update is driven by hand.

#include "controls.h"
#include "loopback_model.h"
#include "model.h"
#include "window_view.h"

#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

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

// One pass of the window's update, as `event` makes it.
void update_pass(Model& model)
{
    update(model.tiles[0].instruments, Clock::now());
    (void)take_frames(model);
}

TEST(PanelModel, ClientAndPlaybackFiguresOfARealSession)
{
    auto description = testing::loopback_description(FRAME_RATE);
    description.mac_address = quorvane::dac::MacAddress { { 0x02, 0x00, 0x00, 0x00, 0x00, 0x7F } };
    ::testing::internal::CaptureStdout();
    Model model = must(start(description));
    EXPECT_EQ(model.tiles[0].instruments.dac.mac_address, "02:00:00:00:00:7F");
    EXPECT_EQ(model.tiles[0].instruments.dac.broadcast_to, "127.0.0.1:7654");
    EXPECT_TRUE(waiting(model.tiles[0].instruments));

    ScriptedClient client = greeted_client();
    ASSERT_TRUE(testing::wait_for_stream(model, update_pass));
    const std::string address = must(client.connection().local_addr()).to_string();
    ASSERT_TRUE(model.tiles[0].instruments.client);
    EXPECT_EQ(model.tiles[0].instruments.client->address, address);
    EXPECT_EQ(window_title(model.tiles[0].instruments), "DAC emulator - " + address);
    // A client connected: the waiting screen has gone before any frame.
    EXPECT_FALSE(waiting(model.tiles[0].instruments));
    EXPECT_EQ(model.tiles[0].instruments.frames_taken, 0U);

    ASSERT_TRUE(start_playing(client, numbered_points(1500), POINTS_PER_FRAME * FRAME_RATE));
    ASSERT_TRUE(wait_until(
        [&] {
            update_pass(model);
            return model.tiles[0].instruments.frames_drawn >= 3;
        },
        5s));
    EXPECT_EQ(model.tiles[0].instruments.points_per_frame, POINTS_PER_FRAME);
    EXPECT_EQ(model.tiles[0].instruments.frames_taken, model.tiles[0].instruments.frames_drawn);

    // Frozen, the frames are still taken and measured, and none of them is drawn.
    const std::vector<quorvane::protocol::DacPoint> shown = model.tiles[0].points;
    ASSERT_EQ(press(model.screen, model.tiles.size(), framework::Key::Space),
        (KeyOutcome { .redraw = true, .freeze = true }));
    toggle_freeze(model);
    const auto drawn = model.tiles[0].instruments.frames_drawn;
    const auto taken = model.tiles[0].instruments.frames_taken;
    ASSERT_TRUE(wait_until(
        [&] {
            update_pass(model);
            return model.tiles[0].instruments.frames_taken >= taken + 3;
        },
        5s));
    EXPECT_EQ(model.tiles[0].instruments.frames_drawn, drawn);
    EXPECT_EQ(*model.tiles[0].frozen, shown);
    // The live points go on: every frame of numbered points differs from the one before.
    EXPECT_NE(model.tiles[0].points, shown);

    ASSERT_TRUE(client.connection().shutdown());
    ASSERT_TRUE(testing::wait_for_release(model, update_pass));
    EXPECT_EQ(model.tiles[0].instruments.client, std::nullopt);
    EXPECT_EQ(window_title(model.tiles[0].instruments), "DAC emulator");
    // A frame has been drawn: the waiting screen does not come back.
    EXPECT_FALSE(waiting(model.tiles[0].instruments));
    (void)::testing::internal::GetCapturedStdout();
}

}
}
