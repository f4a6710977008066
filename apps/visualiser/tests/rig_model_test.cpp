// A rig of DACs in the window's model, without a window: each DAC's client reaches its own tile
// only, the panel follows the selected DAC, and each tile is labelled and has its own banner.

#include "controls.h"
#include "loopback_model.h"
#include "model.h"
#include "overlay_rows.h"
#include "window_view.h"

#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace visualiser {
namespace {

using namespace std::chrono_literals;
using quorvane::dac::LightEngineFlags;
using quorvane::protocol::DacResponse;
using quorvane::tests::must;
using quorvane::tests::wait_until;
using quorvane_dac_emulator::testing::greeted_client;
using quorvane_dac_emulator::testing::numbered_points;
using quorvane_dac_emulator::testing::start_playing;
using testing::field;
using testing::section;
namespace command = quorvane::protocol::command;
namespace net = quorvane_base::net;
namespace options = quorvane_dac_emulator::options;

constexpr std::uint32_t FRAME_RATE = 100;
const framework::Rect WINDOW { 0.0f, 0.0f, 1024.0f, 768.0f };

net::Ipv4Address loopback(std::uint8_t k)
{
    return net::Ipv4Address { { 127, 0, 0, k } };
}

// One pass of the window's update as `event` and `respond` make it: the figures, then the overlay.
void update_pass(Model& model)
{
    for (Tile& tile : model.tiles) {
        update(tile.instruments, Clock::now());
        faults_observed(tile.instruments, tile.emulator.faults());
    }
    (void)take_frames(model);
    model.screen.overlay = overlay_of(model, WINDOW);
}

TEST(RigModel, EachClientReachesItsOwnTileAndThePanelFollowsTheSelectedDac)
{
    options::Rig rig;
    rig.dacs = 3;
    auto description = testing::loopback_description(FRAME_RATE);
    description.mac_address = quorvane::dac::MacAddress { { 0x02, 0x00, 0x00, 0x00, 0x00, 0x7F } };
    const auto dacs = options::rig_dacs(description, rig, false);
    ::testing::internal::CaptureStdout();
    Model model = must(start(dacs));
    ASSERT_EQ(model.tiles.size(), 3U);

    auto client = greeted_client(loopback(2));
    const std::string address = must(client.connection().local_addr()).to_string();
    ASSERT_TRUE(start_playing(client, numbered_points(1000), 10 * FRAME_RATE));
    ASSERT_TRUE(wait_until(
        [&] {
            update_pass(model);
            return !model.tiles[1].points.empty();
        },
        5s));
    EXPECT_TRUE(model.tiles[0].points.empty());
    EXPECT_TRUE(model.tiles[2].points.empty());
    EXPECT_FALSE(model.tiles[0].active_stream);

    // Labelled in order, the second with its client; those without one wait for theirs.
    const framework::Overlay& overlay = model.screen.overlay;
    ASSERT_EQ(overlay.tiles.size(), 3U);
    EXPECT_EQ(overlay.tiles[0].label, "1  DAC 127.0.0.1  no client  light engine ready");
    EXPECT_EQ(
        overlay.tiles[1].label, "2  DAC 127.0.0.2  client " + address + "  light engine ready");
    EXPECT_FALSE(overlay.tiles[0].caption.empty());
    EXPECT_TRUE(overlay.tiles[1].caption.empty());
    EXPECT_TRUE(overlay.caption.empty()) << "the window's own caption belongs to no tile";

    // The panel shows the selected DAC's own figures, and its own address.
    model.screen.toggles.panel = true;
    update_pass(model);
    EXPECT_EQ(field(section(overlay, "Client"), "Address")->value, "none connected");
    EXPECT_EQ(field(section(overlay, "DAC"), "Listens on")->value, "127.0.0.1, TCP port 7765");
    ASSERT_EQ(press(model.screen, model.tiles.size(), framework::Key::Digit2),
        (KeyOutcome { .redraw = true }));
    ASSERT_TRUE(wait_until(
        [&] {
            update_pass(model);
            return model.tiles[1].instruments.session.has_value();
        },
        5s));
    EXPECT_EQ(field(section(overlay, "Client"), "Address")->value, address);
    EXPECT_EQ(field(section(overlay, "DAC"), "Listens on")->value, "127.0.0.2, TCP port 7765");
    EXPECT_EQ(field(section(overlay, "DAC"), "MAC address")->value, "02:00:00:00:00:80");
    // The others follow only their light engines meanwhile.
    EXPECT_FALSE(model.tiles[0].instruments.session);

    // An emergency stop shows on its own tile alone.
    model.screen.toggles.panel = false;
    EXPECT_EQ(client.exchange(command::EmergencyStop {}).response, DacResponse::ACK);
    ASSERT_TRUE(wait_until(
        [&] {
            update_pass(model);
            return overlay.tiles[1].banner.has_value();
        },
        5s));
    EXPECT_FALSE(overlay.banner);
    EXPECT_FALSE(overlay.tiles[0].banner);
    EXPECT_FALSE(overlay.tiles[2].banner);
    EXPECT_EQ(overlay.tiles[1].label,
        "2  DAC 127.0.0.2  client " + address + "  light engine emergency stop");

    ASSERT_TRUE(client.connection().shutdown());
    ASSERT_TRUE(wait_until(
        [&] {
            update_pass(model);
            return !model.tiles[1].active_stream;
        },
        5s));
    EXPECT_TRUE(model.console.flush(5s));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
        "DAC 127.0.0.2: Connected to " + address + "!\nDAC 127.0.0.2: Stream shutdown.\n");
}

// The fault keys act on the selected DAC alone, as its client sees at once, and its panel says so,
// beside the fault it started under.
TEST(RigModel, IOpensAndClosesTheInterlockOfTheSelectedDacOnly)
{
    options::Rig rig;
    rig.dacs = 2;
    const auto dacs = options::rig_dacs(testing::loopback_description(FRAME_RATE), rig, false);
    const std::vector<std::vector<quorvane_dac_emulator::FaultEvent>> start_faults { {},
        { quorvane_dac_emulator::ClockDrift { -250 } } };
    ::testing::internal::CaptureStdout();
    Model model = must(start(dacs, {}, start_faults));
    auto client = greeted_client(loopback(2));
    ASSERT_TRUE(start_playing(client, numbered_points(1000), 10 * FRAME_RATE));
    model.screen.toggles.panel = true;
    (void)press(model.screen, model.tiles.size(), framework::Key::Digit2);

    press_fault(model, framework::Key::I);
    const auto opened = client.exchange(command::Ping {});
    EXPECT_EQ(opened.dac_status.light_engine_flags,
        (LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT
            | LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE)
            .bits());
    EXPECT_TRUE(model.tiles[0].emulator.faults().none());
    update_pass(model);
    const framework::Overlay& overlay = model.screen.overlay;
    EXPECT_EQ(field(section(overlay, "DAC"), "Fault")->value, "interlock open");

    press_fault(model, framework::Key::I);
    // The stop it caused stays until the client clears it; only the condition is over.
    EXPECT_EQ(client.exchange(command::Ping {}).dac_status.light_engine_flags,
        LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT.bits());
    update_pass(model);
    // What it started under stays.
    EXPECT_EQ(field(section(overlay, "DAC"), "Fault")->value, "clock drift -250 ppm");
    ASSERT_TRUE(client.connection().shutdown());
    EXPECT_TRUE(model.console.flush(5s));
    (void)::testing::internal::GetCapturedStdout();
}

}
}
