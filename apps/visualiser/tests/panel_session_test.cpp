// The panel's session figures as a real session makes them, read from the overlay that the model
// would draw, without a window: a client on loopback refuses itself a begin, plays at a known rate
// and changes it with a change-rate point, runs the buffer dry, overfills it, and stops the light
// engine and clears it, while the model's update is driven by hand.

#include "loopback_model.h"
#include "model.h"
#include "overlay_rows.h"
#include "window_view.h"

#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>

namespace visualiser {
namespace {

using namespace std::chrono_literals;
using framework::Field;
using framework::Tone;
using quorvane::protocol::DacResponse;
using quorvane::tests::must;
using quorvane::tests::wait_until;
using quorvane_dac_emulator::testing::greeted_client;
using quorvane_dac_emulator::testing::numbered_points;
using quorvane_dac_emulator::testing::ScriptedClient;
using quorvane_dac_emulator::testing::start_playing;
using testing::counts;
using testing::field;
using testing::plot;
using testing::section;
namespace command = quorvane::protocol::command;

constexpr std::uint32_t FRAME_RATE = 100;
constexpr std::uint16_t CAPACITY = 9000;
// At 30000 points per second, 300 points a frame: 8000 points last some 27 frames.
constexpr std::uint32_t FIRST_RATE = 30000;
constexpr std::size_t FIRST_POINTS = 8000;
constexpr std::uint32_t SECOND_RATE = 100000;
constexpr std::size_t SECOND_POINTS = 1500;

// One pass of the window's update as `event` and `respond` make it: the figures, then the overlay.
void update_pass(Model& model)
{
    update(model.tiles[0].instruments, Clock::now());
    (void)take_frames(model);
    model.screen.overlay
        = overlay_for(model.tiles[0].instruments, model.screen.toggles, frozen(model));
}

// A client waiting on its DAC pings it now and then: the DAC drops a client that has been silent
// for a second, and some figures take a whole second to show.
struct KeepAlive {
    ScriptedClient* client { nullptr };
    std::uint64_t pings { 0 };
    Clock::time_point last {};

    void operator()()
    {
        if (client == nullptr || Clock::now() - last < 200ms)
            return;
        EXPECT_EQ(client->exchange(command::Ping {}).response, DacResponse::ACK);
        ++pings;
        last = Clock::now();
    }
};

// Updates until `condition` holds of the model.
template <typename F> bool updated_until(Model& model, KeepAlive& keep_alive, F condition)
{
    return wait_until(
        [&] {
            keep_alive();
            update_pass(model);
            return condition();
        },
        5s);
}

std::string value_of(const Model& model, const std::string& title, const std::string& label)
{
    const Field* found = field(section(model.screen.overlay, title), label);
    return found != nullptr ? found->value : "(no " + label + " in " + title + ")";
}

const SessionFigures& figures(const Model& model)
{
    static const SessionFigures none;
    return model.tiles[0].instruments.session ? *model.tiles[0].instruments.session : none;
}

TEST(PanelSession, FiguresOfARealSession)
{
    auto description = testing::loopback_description(FRAME_RATE);
    description.buffer_capacity = CAPACITY;
    Model model = must(start(description));
    model.screen.toggles.panel = true;

    ScriptedClient client = greeted_client();
    KeepAlive keep_alive { .client = &client };
    ASSERT_TRUE(
        updated_until(model, keep_alive, [&] { return model.tiles[0].active_stream.has_value(); }));
    EXPECT_EQ(value_of(model, "Client", "Light engine"), "ready");
    EXPECT_EQ(value_of(model, "Client", "Playback"), "idle");
    EXPECT_EQ(value_of(model, "Playback", "Point rate"), "none before a begin");
    EXPECT_EQ(value_of(model, "Traffic", "Last refused"), "none");

    // A begin while idle is refused.
    ASSERT_EQ(
        client.exchange(command::Begin { .low_water_mark = 0, .point_rate = FIRST_RATE }).response,
        DacResponse::INVALID);
    ASSERT_TRUE(
        updated_until(model, keep_alive, [&] { return figures(model).responses.invalid == 1; }));
    EXPECT_EQ(*field(section(model.screen.overlay, "Traffic"), "Last refused"),
        (Field { "Last refused", "0x62 (begin)", Tone::Alert }));
    EXPECT_EQ(counts(section(model.screen.overlay, "Traffic"), "Responses")->counts[2],
        (Field { "INVALID", "1", Tone::Alert }));

    // Played at the begin's rate, the buffer drains frame by frame.
    ASSERT_TRUE(start_playing(client, numbered_points(FIRST_POINTS), FIRST_RATE));
    ASSERT_TRUE(updated_until(model, keep_alive, [&] {
        return figures(model).buffer_fullness > 0 && figures(model).point_rate == FIRST_RATE;
    }));
    EXPECT_EQ(value_of(model, "Playback", "Point rate"), "30000 points/s");
    EXPECT_EQ(value_of(model, "Client", "Playback"), "playing");
    const std::uint32_t draining = figures(model).buffer_fullness;
    EXPECT_LT(draining, FIRST_POINTS);
    EXPECT_EQ(value_of(model, "Playback", "Buffer fullness"),
        std::to_string(draining) + " of 9000 points");

    // Then runs dry: frames cut short, counted and shown in red.
    ASSERT_TRUE(updated_until(model, keep_alive, [&] {
        return figures(model).frames_underflowed > 0 && figures(model).buffer_fullness == 0;
    }));
    EXPECT_EQ(value_of(model, "Playback", "Buffer fullness"), "0 of 9000 points");
    const auto& playback = section(model.screen.overlay, "Playback");
    EXPECT_EQ(field(playback, "Underflowed frames")->tone, Tone::Alert);
    EXPECT_NE(field(playback, "Underflowed frames")->value, "0");
    const auto* fullness = plot(playback, "Buffer fullness, last 10 s");
    ASSERT_NE(fullness, nullptr);
    EXPECT_EQ(fullness->high, static_cast<float>(CAPACITY));
    // Each tenth of a second keeps the last value seen in it: some of the drain, then nothing.
    const float most = *std::max_element(fullness->values.begin(), fullness->values.end());
    EXPECT_GT(most, 0.0f);
    EXPECT_LT(most, static_cast<float>(FIRST_POINTS));
    EXPECT_EQ(fullness->values.back(), 0.0f);
    ASSERT_TRUE(updated_until(model, keep_alive,
        [&] { return model.tiles[0].instruments.underflows_per_second.last().value_or(0) > 0; }));
    const auto* underflows
        = plot(section(model.screen.overlay, "Playback"), "Underflowed frames per second");
    ASSERT_NE(underflows, nullptr);
    EXPECT_GT(*std::max_element(underflows->values.begin(), underflows->values.end()), 0.0f);

    // A rate queued is not in force until the point that carries the change is played.
    ASSERT_EQ(client.exchange(command::PointRate { .point_rate = SECOND_RATE }).response,
        DacResponse::ACK);
    update_pass(model);
    EXPECT_EQ(value_of(model, "Playback", "Point rate"), "30000 points/s");
    auto changing = numbered_points(SECOND_POINTS);
    changing[0].control = quorvane::dac::PointControl::CHANGE_RATE.bits();
    ASSERT_EQ(client.exchange(command::Data { changing }).response, DacResponse::ACK);
    ASSERT_TRUE(
        updated_until(model, keep_alive, [&] { return figures(model).point_rate == SECOND_RATE; }));
    EXPECT_EQ(value_of(model, "Playback", "Point rate"), "100000 points/s");

    // An overfilled buffer answers BUFFER_FULL: highlighted, but the command was carried out and
    // refuses nothing.
    ASSERT_EQ(client.exchange(command::Data { numbered_points(CAPACITY) }).response,
        DacResponse::BUFFER_FULL);
    ASSERT_TRUE(updated_until(
        model, keep_alive, [&] { return figures(model).responses.buffer_full == 1; }));
    EXPECT_EQ(counts(section(model.screen.overlay, "Traffic"), "Responses")->counts[1],
        (Field { "BUFFER_FULL", "1", Tone::Alert }));
    EXPECT_EQ(value_of(model, "Traffic", "Last refused"), "0x62 (begin)");

    // Every point received falls in one second or another.
    constexpr std::uint64_t SENT = FIRST_POINTS + SECOND_POINTS + CAPACITY;
    ASSERT_TRUE(updated_until(model, keep_alive, [&] {
        auto seconds = model.tiles[0].instruments.points_received_per_second.history();
        return std::accumulate(seconds.begin(), seconds.end(), 0.0f) == SENT;
    }));
    EXPECT_EQ(value_of(model, "Traffic", "Points received"),
        std::to_string(SENT) + " ("
            + std::to_string(*model.tiles[0].instruments.points_received_per_second.last())
            + " per second)");

    // With the panel hidden, an emergency stop is a banner and nothing else, until it is cleared.
    model.screen.toggles.panel = false;
    ASSERT_EQ(client.exchange(command::EmergencyStop {}).response, DacResponse::ACK);
    ASSERT_TRUE(
        updated_until(model, keep_alive, [&] { return model.screen.overlay.banner.has_value(); }));
    EXPECT_EQ(model.screen.overlay.banner->colour, EMERGENCY_STOP_COLOUR);
    EXPECT_FALSE(model.screen.overlay.panel);
    // Refused while stopped.
    ASSERT_EQ(
        client.exchange(command::Data { numbered_points(10) }).response, DacResponse::INVALID);
    ASSERT_EQ(client.exchange(command::ClearEmergencyStop {}).response, DacResponse::ACK);
    ASSERT_TRUE(updated_until(model, keep_alive, [&] { return !model.screen.overlay.banner; }));
    EXPECT_TRUE(model.screen.overlay.empty());

    // Shown again, the panel has every command and answer of the session.
    model.screen.toggles.panel = true;
    ASSERT_TRUE(updated_until(model, keep_alive, [&] {
        return figures(model).commands.clear_emergency_stop == 1
            && figures(model).commands.ping == keep_alive.pings;
    }));
    const std::string pings = std::to_string(keep_alive.pings);
    const std::string acks = std::to_string(7 + keep_alive.pings);
    const auto& traffic = section(model.screen.overlay, "Traffic");
    EXPECT_EQ(counts(traffic, "Commands")->counts,
        (std::vector<Field> { { "prepare", "1" }, { "begin", "2" }, { "rate", "1" },
            { "data", "4" }, { "stop", "0" }, { "e-stop", "1" }, { "clear", "1" },
            { "ping", pings }, { "unknown", "0" } }));
    EXPECT_EQ(counts(traffic, "Responses")->counts,
        (std::vector<Field> { { "ACK", acks }, { "BUFFER_FULL", "1", Tone::Alert },
            { "INVALID", "2", Tone::Alert } }));
    EXPECT_EQ(
        *field(traffic, "Last refused"), (Field { "Last refused", "0x64 (data)", Tone::Alert }));
    EXPECT_TRUE(
        value_of(model, "Traffic", "Points received").starts_with(std::to_string(SENT + 10)))
        << value_of(model, "Traffic", "Points received");
    EXPECT_EQ(value_of(model, "Client", "Light engine"), "ready");
    EXPECT_EQ(value_of(model, "Client", "Playback"), "idle");

    // The session ends: its final figures stay on the panel.
    keep_alive.client = nullptr;
    ASSERT_TRUE(client.connection().shutdown());
    ASSERT_TRUE(updated_until(
        model, keep_alive, [&] { return !model.tiles[0].active_stream.has_value(); }));
    EXPECT_EQ(model.tiles[0].session_statistics, nullptr);
    ASSERT_TRUE(figures(model).end);
    EXPECT_EQ(*figures(model).end, quorvane_dac_emulator::SessionEnd::Closed);
    EXPECT_EQ(value_of(model, "Client", "Address"), "none connected");
    EXPECT_TRUE(value_of(model, "Client", "Last session").starts_with("ended (closed) after "))
        << value_of(model, "Client", "Last session");
    EXPECT_EQ(counts(section(model.screen.overlay, "Traffic"), "Responses")->counts,
        (std::vector<Field> { { "ACK", acks }, { "BUFFER_FULL", "1", Tone::Alert },
            { "INVALID", "2", Tone::Alert } }));
    EXPECT_FALSE(model.screen.overlay.banner);
}

}
}
