// What the panel, the keys and the waiting screen are made of, without a window.

#include "controls.h"
#include "instruments.h"
#include "overlay_rows.h"
#include "window_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace visualiser {
namespace {

using namespace std::chrono_literals;
using framework::Counts;
using framework::Field;
using framework::Key;
using framework::Plot;
using framework::Row;
using framework::Section;
using framework::Tone;
using quorvane::protocol::DacPoint;
using testing::counts;
using testing::field;
using testing::section;

// Away from the clock's epoch, so that a time point left at its default value is not equal to it.
const Clock::time_point T0 = Clock::time_point {} + 1000s;

// The instruments of a DAC of the default description, with a client connected since `T0`.
Instruments with_a_client()
{
    // The update has to come before the connection: `client_connected` is given no time, so the
    // connection counts from the time of the last update.
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    update(instruments, T0);
    client_connected(instruments, "127.0.0.1:5000");
    return instruments;
}

// Seconds run from the first `advance`, and a count enters the history only when its second is
// over. In the second row the two fives make 10, while the 7 added at 1000 ms belongs to the next
// second, which is still open.
TEST(PerSecond, CountsEachWholeSecondAndKeepsTheLastFew)
{
    static const struct {
        const char* name;
        std::vector<std::pair<Clock::duration, std::uint64_t>> adds;
        Clock::duration until;
        std::vector<float> expected;
    } cases[] = {
        { "nothing before the first second has passed", { { 0ms, 5 }, { 999ms, 5 } }, 999ms, {} },
        { "one second", { { 0ms, 5 }, { 999ms, 5 }, { 1000ms, 7 } }, 1000ms, { 10 } },
        { "a second with nothing in it", { { 0ms, 1 }, { 2500ms, 2 } }, 3000ms, { 1, 0, 2 } },
        { "only the last three kept", { { 0ms, 1 }, { 1s, 2 }, { 2s, 3 }, { 3s, 4 }, { 4s, 5 } },
            5s, { 3, 4, 5 } },
        { "a long pause leaves only empty seconds", { { 0ms, 1 } }, 1h, { 0, 0, 0 } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        PerSecond counter(3);
        // Fixes where the first second begins, before anything is added.
        counter.advance(T0);
        // No `advance` comes between the adds, so `add` itself has to close the seconds that have
        // passed: 2 added at 2500 ms lands in the third second, after a zero for the second one.
        for (auto [at, count] : row.adds)
            counter.add(T0 + at, count);
        counter.advance(T0 + row.until);
        EXPECT_EQ(counter.history(), row.expected);
        // Before a whole second has passed there is no last count at all, which differs from a
        // second that counted zero.
        if (row.expected.empty())
            EXPECT_EQ(counter.last(), std::nullopt);
        else
            EXPECT_EQ(counter.last(), static_cast<std::uint64_t>(row.expected.back()));
    }
}

TEST(Recent, KeepsTheLastValueOfEachSlotOverTheSpan)
{
    // Four slots over one second are 250 ms each.
    Recent recent(1s, 4);
    recent.sample(T0, 1.0f);
    // 100 ms is still in the first slot, so 2 replaces 1 there.
    recent.sample(T0 + 100ms, 2.0f);
    EXPECT_EQ(recent.values(), (std::vector<float> { 2.0f }));
    recent.sample(T0 + 250ms, 3.0f);
    // Two slots skipped hold the value before them.
    recent.sample(T0 + 1000ms, 4.0f);
    // 1000 ms falls in the fifth slot. With four kept, the first one and its 2 have dropped out,
    // leaving 3, the two slots that hold it, and 4.
    EXPECT_EQ(recent.values(), (std::vector<float> { 3.0f, 3.0f, 3.0f, 4.0f }));
    recent.sample(T0 + 1300ms, 5.0f);
    // 1300 ms is one slot further on, so the list moves by one and the oldest 3 goes.
    EXPECT_EQ(recent.values(), (std::vector<float> { 3.0f, 3.0f, 4.0f, 5.0f }));
    recent.sample(T0 + 10s, 6.0f);
    // After a gap longer than the whole span, the slots before the newest are filled with the last
    // value known, 5, and not with zeros.
    EXPECT_EQ(recent.values(), (std::vector<float> { 5.0f, 5.0f, 5.0f, 6.0f }));
}

// The session's figures are running totals, so a rate is the difference between one observation
// and the next. Observations carry no time and count at the time of the last `update`, which is
// why the order of the two calls matters throughout.
TEST(Instruments, RatesComeFromSuccessiveSessionFigures)
{
    Instruments instruments = with_a_client();
    SessionFigures figures;
    figures.buffer_fullness = 100;
    figures.frames_underflowed = 2;
    figures.points_received = 500;
    // The first observation is only the base to subtract from: 2 underflows and 500 points.
    session_observed(instruments, figures);
    update(instruments, T0 + 500ms);
    figures.frames_underflowed = 5;
    figures.points_received = 30500;
    figures.buffer_fullness = 1700;
    session_observed(instruments, figures);
    // Closes the first second, since `last` has no value until a second is over.
    update(instruments, T0 + 1s);
    // What came before the first figures of the session is not counted in the first second.
    EXPECT_EQ(instruments.underflows_per_second.last(), 3U);
    // 30500 - 500 = 30000, and for the underflows above 5 - 2 = 3.
    EXPECT_EQ(instruments.points_received_per_second.last(), 30000U);
    // The 100 observed at `T0` is held through the slots up to the 1700 observed at 500 ms. The
    // update at one second adds no sample of its own.
    EXPECT_EQ(instruments.recent_fullness.values(),
        (std::vector<float> { 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 1700.0f }));
    EXPECT_EQ(instruments.session, figures);

    // The session's final figures outlast it, and count as any others.
    client_gone(instruments);
    // Only the client goes here. The totals last observed must stay, as the final figures are
    // still to be compared with them.
    EXPECT_EQ(instruments.client, std::nullopt);
    figures.points_received = 31500;
    figures.end = quorvane_dac_emulator::SessionEnd::Closed;
    session_observed(instruments, figures);
    // The final figures were observed at one second, so their 31500 - 30500 = 1000 points are
    // counted in the second that this update closes.
    update(instruments, T0 + 2s);
    EXPECT_EQ(instruments.session, figures);
    EXPECT_EQ(instruments.points_received_per_second.last(), 1000U);

    // The next client's session starts afresh.
    client_connected(instruments, "127.0.0.1:5001");
    // A new connection clears the figures, the fullness samples and the rates together. Totals
    // kept from the old session would be a false base for the new one's.
    EXPECT_EQ(instruments.session, std::nullopt);
    EXPECT_EQ(instruments.recent_fullness.values(), std::vector<float> {});
    EXPECT_EQ(instruments.points_received_per_second.history(), std::vector<float> {});
}

// While the panel is hidden only the light engine is read: the figures held before go, and the
// rates start afresh with the next figures, without a gap's worth of points in one second.
TEST(Instruments, FiguresNotFollowedAreDroppedWithTheirRates)
{
    Instruments instruments = with_a_client();
    SessionFigures figures;
    figures.points_received = 100;
    session_observed(instruments, figures);
    update(instruments, T0 + 1500ms);
    light_engine_observed(instruments, quorvane::dac::LightEngine::Ready);
    // Reading the light engine alone discards the figures held, and with them the total of 100
    // that later figures would be compared with.
    EXPECT_EQ(instruments.session, std::nullopt);
    update(instruments, T0 + 5s);
    // Observed at 5 s as a new base. Against the old total it would have put 900000 points into
    // one second.
    figures.points_received = 900100;
    session_observed(instruments, figures);
    update(instruments, T0 + 5500ms);
    figures.points_received = 900300;
    session_observed(instruments, figures);
    update(instruments, T0 + 7s);
    EXPECT_EQ(instruments.session, figures);
    // The seconds now start at 5 s: 900300 - 900100 = 200 in the first and nothing in the second,
    // which ends at 7 s. The seconds before the gap are gone.
    EXPECT_EQ(
        instruments.points_received_per_second.history(), (std::vector<float> { 200.0f, 0.0f }));
    // These are the samples from 5 s to 5.5 s only; those taken before the figures were dropped
    // are not among them.
    EXPECT_EQ(instruments.recent_fullness.values().size(), 6U);
}

// The conversion keeps the latest state of a session and leaves out what is only a summary of it.
TEST(Instruments, FiguresFromAStatisticsSnapshot)
{
    quorvane_dac_emulator::StatisticsSnapshot snapshot;
    snapshot.duration = 42s;
    snapshot.end = quorvane_dac_emulator::SessionEnd::Timeout;
    // The counters differ from one another, so that two swapped in the conversion would show. They
    // are given here by position and checked below by name.
    snapshot.commands = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    snapshot.responses = { 10, 20, 30 };
    snapshot.points_received = 4030;
    // Has no counterpart in the figures expected below, which take `points_received`.
    snapshot.points_kept = 1800;
    snapshot.frames_underflowed = 17;
    snapshot.point_rate = 60000;
    snapshot.point_rates = { 30000, 60000 };
    snapshot.buffer_fullness = quorvane_dac_emulator::FullnessSummary { 0, 600, 1700 };
    // The figures' fullness is this latest value, 1234, and not one from the summary, which has 0,
    // 600 and 1700.
    snapshot.latest_fullness = 1234;
    snapshot.light_engine = quorvane::dac::LightEngine::EmergencyStop;
    snapshot.playback = quorvane::dac::Playback::Prepared;
    snapshot.last_refused_opcode = 0x64;
    EXPECT_EQ(instruments_from(snapshot),
        (SessionFigures {
            .light_engine = quorvane::dac::LightEngine::EmergencyStop,
            .playback = quorvane::dac::Playback::Prepared,
            .point_rate = 60000,
            .buffer_fullness = 1234,
            .frames_underflowed = 17,
            .points_received = 4030,
            .commands = { .prepare = 1,
                .begin = 2,
                .point_rate = 3,
                .data = 4,
                .stop = 5,
                .emergency_stop = 6,
                .clear_emergency_stop = 7,
                .ping = 8,
                .unknown = 9 },
            .responses = { .ack = 10, .buffer_full = 20, .invalid = 30 },
            .last_refused_opcode = 0x64,
            .duration = 42s,
            .end = quorvane_dac_emulator::SessionEnd::Timeout,
        }));
}

// The flag tells whether a frame taken was also drawn. A frame that was not drawn still counts as
// taken and still sets the points per frame, so the 600 of the second one is what remains.
TEST(Instruments, FramesTakenAndDrawn)
{
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    update(instruments, T0);
    frame_taken(instruments, 500, true);
    frame_taken(instruments, 600, false);
    update(instruments, T0 + 1s);
    EXPECT_EQ(instruments.frames_taken, 2U);
    EXPECT_EQ(instruments.frames_drawn, 1U);
    EXPECT_EQ(instruments.points_per_frame, 600U);
    // One frame was drawn in the second that has passed; the frame merely taken does not enter the
    // rate.
    EXPECT_EQ(instruments.frames_drawn_per_second.last(), 1U);
}

// Figures that differ from the defaults in the light engine's state only; a caller sets whatever
// else its case needs.
SessionFigures in_light_engine_state(quorvane::dac::LightEngine state)
{
    SessionFigures figures;
    figures.light_engine = state;
    return figures;
}

TEST(Overlay, WaitingScreenUntilAClientOrAFrame)
{
    quorvane_dac_emulator::Description description;
    // Bytes below 0x10 among the others show that each is written with two digits, the letters in
    // upper case.
    description.mac_address = quorvane::dac::MacAddress { { 0x01, 0xAB, 0x02, 0xCD, 0x03, 0xEF } };
    Instruments instruments = instruments_for(description);
    update(instruments, T0);
    // No toggle is on and the picture is not frozen, so what the overlay holds comes from the
    // state of the instruments alone.
    framework::Overlay waiting = overlay_for(instruments, {}, false);
    EXPECT_EQ(waiting.caption,
        (std::vector<std::string> {
            "01:AB:02:CD:03:EF", "waiting for a laser client on TCP port 7765", "H: help" }));
    EXPECT_FALSE(waiting.panel || waiting.box || waiting.banner);

    client_connected(instruments, "127.0.0.1:5000");
    // A connection is enough to end the waiting screen, before any frame has come.
    EXPECT_TRUE(overlay_for(instruments, {}, false).empty());
    client_gone(instruments);
    // With no frame taken yet, the waiting screen returns when the client goes.
    EXPECT_FALSE(overlay_for(instruments, {}, false).empty());
    // A frame ends the waiting screen without a client too, even one with no points: it is the
    // frame that counts, not what is in it.
    frame_taken(instruments, 0, true);
    EXPECT_TRUE(overlay_for(instruments, {}, false).empty());
}

TEST(Overlay, PanelShowsTheDacAndTheClient)
{
    Instruments instruments = with_a_client();
    // 65 s after the connection. The seconds are padded to two digits, hence "1 min 05 s" below.
    update(instruments, T0 + 65s);
    frame_taken(instruments, 1666, true);
    framework::Overlay overlay = overlay_for(instruments, { .panel = true }, false);
    // The lines below reach into the panel, so the test cannot go on without one.
    ASSERT_TRUE(overlay.panel);
    EXPECT_EQ(overlay.panel->title, "DAC emulator");
    // Compared as a whole, so that an extra row, such as one for a fault, would fail here as well.
    EXPECT_EQ(section(overlay, "DAC"),
        (Section { "DAC",
            { Field { "MAC address", "12:34:56:78:9A:BC" },
                Field { "Buffer capacity", "1800 points" },
                Field { "Maximum rate", "100000 points/s" },
                Field { "Listens on", "TCP port 7765" },
                Field { "Broadcasts", "once a second to 255.255.255.255:7654" } } }));
    const Section& client = section(overlay, "Client");
    EXPECT_EQ(*field(client, "Address"), (Field { "Address", "127.0.0.1:5000" }));
    EXPECT_EQ(*field(client, "Connected for"), (Field { "Connected for", "1 min 05 s" }));
    // Before the session's first figures there is nothing of them to show, not even a blank.
    EXPECT_EQ(field(client, "Light engine"), nullptr);
    const Section& playback = section(overlay, "Playback");
    EXPECT_EQ(*field(playback, "Picture"), (Field { "Picture", "live" }));
    EXPECT_EQ(*field(playback, "Points per frame"), (Field { "Points per frame", "1666" }));
    // The frame came after a minute of none.
    EXPECT_EQ(*field(playback, "Frames drawn"), (Field { "Frames drawn", "1 (0 per second)" }));
    EXPECT_EQ(field(playback, "Point rate"), nullptr);
    EXPECT_EQ(field(playback, "Buffer fullness"), nullptr);
    // Asking for a section that is not there yields one with an empty title, so this says that
    // there is no traffic section before the first figures.
    EXPECT_EQ(section(overlay, "Traffic").title, "");
    // Closes the second in which the frame came, so its rate goes from 0 to 1 while the total
    // stays at 1.
    update(instruments, T0 + 66s);
    EXPECT_EQ(*field(section(overlay_for(instruments, { .panel = true }, false), "Playback"),
                  "Frames drawn"),
        (Field { "Frames drawn", "1 (1 per second)" }));

    // The last argument is the freeze. It changes the text and the tone of the picture's row.
    EXPECT_EQ(
        *field(section(overlay_for(instruments, { .panel = true }, true), "Playback"), "Picture"),
        (Field { "Picture", "frozen (Space)", Tone::Alert }));
}

// Follows one session through three observations: without trouble, with refusals and underflows,
// and then with a point rate of zero.
TEST(Overlay, PanelShowsTheSessionFiguresAndHighlightsRefusals)
{
    Instruments instruments = with_a_client();
    SessionFigures figures {
        .light_engine = quorvane::dac::LightEngine::Ready,
        .playback = quorvane::dac::Playback::Playing,
        .point_rate = 30000,
        .buffer_fullness = 1234,
        .frames_underflowed = 0,
        .points_received = 0,
        .commands = { .prepare = 1, .begin = 1, .data = 40, .ping = 2 },
        .responses = { .ack = 44, .buffer_full = 0, .invalid = 0 },
        .last_refused_opcode = std::nullopt,
        .duration = 2s,
        .end = std::nullopt,
    };
    // Observed at `T0`, which makes these totals the base for the rates further down.
    session_observed(instruments, figures);
    framework::Overlay overlay = overlay_for(instruments, { .panel = true }, false);
    EXPECT_EQ(*field(section(overlay, "Client"), "Playback"), (Field { "Playback", "playing" }));
    const Section& playback = section(overlay, "Playback");
    EXPECT_EQ(*field(playback, "Point rate"), (Field { "Point rate", "30000 points/s" }));
    EXPECT_EQ(
        *field(playback, "Buffer fullness"), (Field { "Buffer fullness", "1234 of 1800 points" }));
    // A zero has the plain tone, and the same holds for the refusals below; only a count above
    // zero is an alert.
    EXPECT_EQ(*field(playback, "Underflowed frames"), (Field { "Underflowed frames", "0" }));
    // A row is a variant of several kinds, so the plots are counted by the alternative held and
    // not looked up by a label.
    const auto plots = std::count_if(playback.rows.begin(), playback.rows.end(),
        [](const Row& row) { return std::holds_alternative<Plot>(row); });
    EXPECT_EQ(plots, 2);
    const Section& traffic = section(overlay, "Traffic");
    EXPECT_EQ(counts(traffic, "Responses")->counts,
        (std::vector<Field> { { "ACK", "44" }, { "BUFFER_FULL", "0" }, { "INVALID", "0" } }));
    // The fourth count is that of the data commands, after prepare, begin and point rate.
    EXPECT_EQ(counts(traffic, "Commands")->counts[3], (Field { "data", "40" }));
    EXPECT_EQ(*field(traffic, "Last refused"), (Field { "Last refused", "none" }));
    // No second is over yet, so the total stands without a rate in brackets.
    EXPECT_EQ(*field(traffic, "Points received"), (Field { "Points received", "0" }));

    // This changes only the test's own figures. The instruments see the new total when it is
    // observed below, after the update, so the points fall into the second from 1 s to 2 s.
    figures.points_received = 90000;
    update(instruments, T0 + 1s);
    figures.responses.buffer_full = 3;
    figures.responses.invalid = 1;
    figures.frames_underflowed = 7;
    figures.last_refused_opcode = 0x64;
    session_observed(instruments, figures);
    // The overlay is a picture of one moment and has to be built again to show the new figures.
    overlay = overlay_for(instruments, { .panel = true }, false);
    EXPECT_EQ(counts(section(overlay, "Traffic"), "Responses")->counts,
        (std::vector<Field> { { "ACK", "44" }, { "BUFFER_FULL", "3", Tone::Alert },
            { "INVALID", "1", Tone::Alert } }));
    // A refused command is shown as its byte in hexadecimal, followed by the name of the command
    // in brackets.
    EXPECT_EQ(*field(section(overlay, "Traffic"), "Last refused"),
        (Field { "Last refused", "0x64 (data)", Tone::Alert }));
    EXPECT_EQ(*field(section(overlay, "Playback"), "Underflowed frames"),
        (Field { "Underflowed frames", "7", Tone::Alert }));
    // Closes the second that received the 90000 points, which brings the rate beside the total.
    update(instruments, T0 + 2s);
    EXPECT_EQ(*field(section(overlay_for(instruments, { .panel = true }, false), "Traffic"),
                  "Points received"),
        (Field { "Points received", "90000 (90000 per second)" }));
    // The instruments hold figures of their own, so this change is not seen until it is observed:
    // the panel still says 30000.
    figures.point_rate = 0;
    EXPECT_EQ(*field(section(overlay_for(instruments, { .panel = true }, false), "Playback"),
                  "Point rate"),
        (Field { "Point rate", "30000 points/s" }));
    session_observed(instruments, figures);
    // A rate of zero is put in words and dimmed instead of being shown as a number.
    EXPECT_EQ(*field(section(overlay_for(instruments, { .panel = true }, false), "Playback"),
                  "Point rate"),
        (Field { "Point rate", "none before a begin", Tone::Dim }));
}

// The figures of a session can arrive when its client has already gone, and the panel then shows
// them as those of the last session.
TEST(Overlay, PanelShowsTheFinalFiguresOfASessionThatHasEnded)
{
    Instruments instruments = with_a_client();
    SessionFigures figures;
    figures.commands.data = 12;
    figures.duration = 75s;
    figures.end = quorvane_dac_emulator::SessionEnd::Reset;
    // The client goes first and the final figures follow, which is the order the panel has to cope
    // with.
    client_gone(instruments);
    session_observed(instruments, figures);
    framework::Overlay overlay = overlay_for(instruments, { .panel = true }, false);
    const Section& client = section(overlay, "Client");
    // These two rows are the whole section: the light engine and the playback state are no longer
    // shown for an ended session. 75 s is written as 1 min 15 s.
    EXPECT_EQ(client.rows,
        (std::vector<Row> { Field { "Address", "none connected", Tone::Dim },
            Field { "Last session", "ended (reset) after 1 min 15 s" } }));
    // The traffic section stays, with the totals the session ended on.
    EXPECT_EQ(counts(section(overlay, "Traffic"), "Commands")->counts[3], (Field { "data", "12" }));
}

// The beam view's settings and warnings, in the panel only while the beam view is shown.
TEST(Overlay, BeamSectionWhileTheBeamViewIsShown)
{
    // Beam figures reach `overlay_for` through an optional pointer, and whether one is given
    // decides if the section appears.
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    frame_taken(instruments, 500, true);
    framework::Overlay exact = overlay_for(instruments, { .panel = true }, false);
    ASSERT_TRUE(exact.panel);
    // The empty title means that no such section was found.
    EXPECT_EQ(section(exact, "Beam").title, "");

    BeamFigures figures;
    figures.settings.simulation = { .scanner_kpps = 12.5, .damping = 0.7, .colour_delay = 3 };
    figures.settings.persistence = 0.025;
    figures.settings.exposure = 20.0f;
    // The response is a value of its own beside the settings, so it has to be computed from the
    // same 12.5 and 0.7 for the scanners' row to agree with itself.
    figures.response = beam::scanner_response(12.5, 0.7);
    // With the point rate still at its default, the row says that no frame has been simulated.
    EXPECT_EQ(*field(section(overlay_for(instruments, { .panel = true }, false, &figures), "Beam"),
                  "Simulated at"),
        (Field { "Simulated at", "no frame yet", Tone::Dim }));
    // From here on a frame has been simulated, and each of the three kinds of warning has
    // something to report.
    figures.point_rate = 30000;
    figures.dwell_warnings = 2;
    // The size is shown as a share of full scale with one decimal: 0.0437 becomes 4.4%.
    figures.small_figure = 0.0437 * beam::FULL_SCALE;
    // Shown with one decimal as 1.2: 1.25 lies exactly halfway, and the digit before it is even.
    figures.seconds_warned = 1.25;
    // The settings come out in the units of the panel, such as 0.025 s of persistence as 25 ms.
    // The last two rows are the default limits, as this test has not set any yet.
    EXPECT_EQ(section(overlay_for(instruments, { .panel = true }, false, &figures), "Beam"),
        (Section { "Beam",
            { Field { "Scanners", "12.5 K (1250 Hz), damping 0.7" },
                Field { "Colour delay", "3 points" }, Field { "Persistence", "25 ms" },
                Field { "Exposure", "20 ([ and ])" }, Field { "Simulated at", "30000 points/s" },
                Field { "Dwell warnings", "2 now", Tone::Alert },
                Field { "Small figure", "within 4.4% of full scale", Tone::Alert },
                Field { "Under a warning", "1.2 s of playback", Tone::Alert },
                Field { "Dwell limit", "0.5 ms under 10 full scales/s" },
                Field { "Smallest figure", "10% of full scale" } } }));

    // Clears the warnings one by one, which must turn their rows back to plain text without
    // removing them.
    figures.dwell_warnings = 0;
    figures.small_figure.reset();
    figures.seconds_warned = 0.0;
    figures.warnings
        = { .min_scan_speed = 2.5 * beam::FULL_SCALE, .max_dwell = 0.002, .min_figure_size = 0.0 };
    const Section quiet
        = section(overlay_for(instruments, { .panel = true }, false, &figures), "Beam");
    // A copy of the section, since the overlay it was taken from lasted only for the statement
    // above.
    EXPECT_EQ(*field(quiet, "Dwell warnings"), (Field { "Dwell warnings", "none" }));
    EXPECT_EQ(*field(quiet, "Small figure"), (Field { "Small figure", "none" }));
    EXPECT_EQ(*field(quiet, "Under a warning"), (Field { "Under a warning", "0.0 s of playback" }));
    // The limits are converted for display: 0.002 s becomes 2 ms, and the speed is divided by the
    // full scale to give 2.5.
    EXPECT_EQ(
        *field(quiet, "Dwell limit"), (Field { "Dwell limit", "2 ms under 2.5 full scales/s" }));
    // A smallest size of zero means that small figures are not looked for, and the row says so
    // instead of showing 0%.
    EXPECT_EQ(
        *field(quiet, "Smallest figure"), (Field { "Smallest figure", "not watched", Tone::Dim }));
    // Hidden with the panel.
    EXPECT_FALSE(overlay_for(instruments, {}, false, &figures).panel);
}

// Each fault in force is a row of its own under the DAC, in red, a link down and a stall with the
// whole seconds they have left; without any, there is no such row.
TEST(Overlay, PanelShowsTheFaultsInForce)
{
    namespace qde = quorvane_dac_emulator;
    // Builds the faults of one row from the defaults, so that a row names only what it changes.
    auto with = [](auto set) {
        qde::FaultsInForce faults;
        set(faults);
        return faults;
    };
    // The times left are rounded up to whole seconds: a stall until 2.2 s from now reads 3 s. One
    // that ends exactly now is over and has no row.
    const struct {
        const char* name;
        qde::FaultsInForce faults;
        std::vector<std::string> rows;
    } cases[] = {
        { "none", {}, {} },
        { "interlock", with([](auto& f) { f.interlock_open = true; }), { "interlock open" } },
        { "heat and a stall 2.2 s more", with([](auto& f) {
             f.over_temperature = true;
             f.stalled_until = T0 + 2200ms;
         }),
            { "over-temperature on", "stall for 3 s" } },
        { "a link down just over", with([](auto& f) { f.link_down_until = T0; }), {} },
        { "link down, drift and latency", with([](auto& f) {
             // The rows do not follow the order of these lines: the link comes first, then the
             // drift, then the latency. The drift keeps its sign, and the second number of the
             // latency is the spread around the first.
             f.clock_ppm = -50;
             f.latency = { 20, 5 };
             f.link_down_until = T0 + 5s;
         }),
            { "link down for 5 s", "clock drift -50 ppm", "latency 20 ms ± 5 ms" } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // These instruments were last updated at `T0`, so the times left are counted from there.
        Instruments instruments = with_a_client();
        faults_observed(instruments, row.faults);
        const framework::Overlay overlay = overlay_for(instruments, { .panel = true }, false);
        const Section& dac = section(overlay, "DAC");
        // Gathers the values of the fault rows alone, in the order shown. The other rows of the
        // section are passed over, so the list is empty when no fault is in force.
        std::vector<std::string> faults;
        for (const Row& r : dac.rows)
            if (const auto* f = std::get_if<Field>(&r); f && f->label == "Fault") {
                // Checked on each fault row as it is found, since only the values are compared
                // afterwards.
                EXPECT_EQ(f->tone, Tone::Alert);
                faults.push_back(f->value);
            }
        EXPECT_EQ(faults, row.rows);
    }
}

TEST(Overlay, HelpSaysWhichViewIsShownAndTheBeamViewsKeys)
{
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    // Finds the help line of a key by its label. An empty field stands for a key that is not
    // listed, and the overlay has to have its help box.
    auto line = [](const framework::Overlay& overlay, const std::string& key) {
        for (const Field& f : overlay.box->lines)
            if (f.label == key)
                return f;
        return Field {};
    };
    framework::Overlay exact = overlay_for(instruments, { .help = true }, false);
    ASSERT_TRUE(exact.box);
    EXPECT_EQ(line(exact, "V"),
        (Field { "V", "beam view: what a projector would show: off", Tone::Dim }));
    // The exposure keys are left out while the beam view is off, where they would do nothing.
    EXPECT_EQ(line(exact, "[, ]"), Field {});
    BeamFigures figures;
    // Default figures will do: it is the pointer being there that marks the beam view as shown.
    framework::Overlay beam = overlay_for(instruments, { .help = true }, false, &figures);
    EXPECT_EQ(line(beam, "V"), (Field { "V", "beam view: what a projector would show: on" }));
    EXPECT_EQ(line(beam, "[, ]"), (Field { "[, ]", "beam view: exposure down, up" }));
    // The fault keys are listed in the exact view as well, with the durations they ask for.
    EXPECT_EQ(line(exact, "L, W, R").value, "fault: link down for 5 s, stall for 3 s, reset");
}

// The banner depends on the light engine's state and on the session still being open, not on any
// toggle.
TEST(Overlay, EmergencyStopBannerAlsoWithThePanelHidden)
{
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    client_connected(instruments, "127.0.0.1:5000");
    // The state arrives here within full session figures; further down it arrives alone. Either
    // way has to bring the banner.
    session_observed(instruments, in_light_engine_state(quorvane::dac::LightEngine::EmergencyStop));
    framework::Overlay overlay = overlay_for(instruments, {}, false);
    ASSERT_TRUE(overlay.banner);
    EXPECT_EQ(overlay.banner->colour, EMERGENCY_STOP_COLOUR);
    EXPECT_FALSE(overlay.panel);
    EXPECT_EQ(*field(section(overlay_for(instruments, { .panel = true }, false), "Client"),
                  "Light engine"),
        (Field { "Light engine", "emergency stop", Tone::Alert }));

    session_observed(instruments, in_light_engine_state(quorvane::dac::LightEngine::Ready));
    // The banner is not latched: the next state that is not a stop removes it.
    EXPECT_FALSE(overlay_for(instruments, {}, false).banner);

    // With the panel hidden only the light engine is read; it alone brings the banner.
    light_engine_observed(instruments, quorvane::dac::LightEngine::EmergencyStop);
    EXPECT_TRUE(overlay_for(instruments, {}, false).banner);
    light_engine_observed(instruments, quorvane::dac::LightEngine::Ready);
    EXPECT_FALSE(overlay_for(instruments, {}, false).banner);

    // A stop ends with its session: the listener resets the DAC for the next client.
    light_engine_observed(instruments, quorvane::dac::LightEngine::EmergencyStop);
    client_gone(instruments);
    // The light engine was last seen in a stop, yet the banner goes with the client.
    EXPECT_FALSE(overlay_for(instruments, {}, false).banner);
    SessionFigures final_figures = in_light_engine_state(quorvane::dac::LightEngine::EmergencyStop);
    // The final figures still report the stop, but an end is set in them, and that must keep the
    // banner from coming back.
    final_figures.end = quorvane_dac_emulator::SessionEnd::Closed;
    session_observed(instruments, final_figures);
    EXPECT_FALSE(overlay_for(instruments, {}, false).banner);
}

// The grid has as many columns as the square root of the count rounded up, and as many rows as are
// then needed: 5 tiles give 3 columns and 2 rows. Cells are filled from the left and from the top,
// so the last two of five leave the third place empty.
TEST(Tiles, LaidOutInRowsOfAGridAsNearSquareAsFitsThemWithAGapBetween)
{
    using framework::Rect;
    const Rect window { 0.0f, 0.0f, 1024.0f, 768.0f };
    const Rect none { 0.0f, 0.0f, 0.0f, 0.0f };
    // Each tile is smaller than its cell by the gap in both directions and sits in the cell's
    // middle, so two neighbours are one whole gap apart. A single or zoomed tile gives up nothing.
    const float g = TILE_GAP;
    static const struct {
        const char* name;
        std::size_t count;
        // An index counted from zero. The other tiles then get empty rectangles instead of being
        // left out, so that the result still has one area for each tile in the same order.
        std::optional<std::size_t> zoomed;
        std::vector<Rect> expected;
    } cases[] = {
        { "one alone", 1, std::nullopt, { window } },
        { "one, zoomed", 1, 0, { window } },
        { "two side by side", 2, std::nullopt,
            { Rect { -256.0f, 0.0f, 512.0f - g, 768.0f - g },
                Rect { 256.0f, 0.0f, 512.0f - g, 768.0f - g } } },
        { "four in two rows", 4, std::nullopt,
            { Rect { -256.0f, 192.0f, 512.0f - g, 384.0f - g },
                Rect { 256.0f, 192.0f, 512.0f - g, 384.0f - g },
                Rect { -256.0f, -192.0f, 512.0f - g, 384.0f - g },
                Rect { 256.0f, -192.0f, 512.0f - g, 384.0f - g } } },
        { "four, the third zoomed", 4, 2, { none, none, window, none } },
        { "five: three, then two", 5, std::nullopt,
            { Rect { -1024.0f / 3.0f, 192.0f, 1024.0f / 3.0f - g, 384.0f - g },
                Rect { 0.0f, 192.0f, 1024.0f / 3.0f - g, 384.0f - g },
                Rect { 1024.0f / 3.0f, 192.0f, 1024.0f / 3.0f - g, 384.0f - g },
                Rect { -1024.0f / 3.0f, -192.0f, 1024.0f / 3.0f - g, 384.0f - g },
                Rect { 0.0f, -192.0f, 1024.0f / 3.0f - g, 384.0f - g } } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<Rect> areas = tile_areas(window, row.count, row.zoomed);
        // The loop below indexes both lists, so a difference in length has to end the test here.
        ASSERT_EQ(areas.size(), row.expected.size());
        for (std::size_t k = 0; k < areas.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_FLOAT_EQ(areas[k].x, row.expected[k].x);
            EXPECT_FLOAT_EQ(areas[k].y, row.expected[k].y);
            EXPECT_FLOAT_EQ(areas[k].w, row.expected[k].w);
            EXPECT_FLOAT_EQ(areas[k].h, row.expected[k].h);
        }
    }
    // A hundred in a ten by ten grid, the last at the bottom right.
    const std::vector<Rect> hundred = tile_areas(window, 100);
    // Half a gap remains between an outer tile and the window's edge, so adding it to the last
    // tile must give the window's own right and bottom edges.
    EXPECT_FLOAT_EQ(hundred.back().right() + g * 0.5f, window.right());
    EXPECT_FLOAT_EQ(hundred.back().bottom() - g * 0.5f, window.bottom());
}

// Each tile draws its own points within its area; several tiles have frames, the selected one's
// light blue, and one alone draws exactly what `draw_picture` draws over the whole area.
TEST(Tiles, EachDrawsItsPointsInItsAreaAndSeveralAreFramed)
{
    // The picture is meant to fill its area, so one line drawn from corner to corner tells where
    // the area lies and how large it is.
    const framework::Rect window { 0.0f, 0.0f, 1024.0f, 768.0f };
    // The two points are at the opposite ends of the coordinates' range, which map to the bottom
    // left and the top right of an area.
    const std::vector<DacPoint> corner_to_corner {
        DacPoint { .x = -32767, .y = -32767, .r = 65535 },
        DacPoint { .x = 32767, .y = 32767 },
    };
    // Four tiles with the same points, so that their lines differ only by the area they are drawn
    // in.
    std::vector<TilePicture> tiles(4, TilePicture { corner_to_corner, nullptr });
    Screen screen;
    // The third tile. It lies beyond the single tile drawn first, which has to be drawn all the
    // same.
    screen.selected = 2;

    framework::Draw one;
    draw_tiles(one, screen, std::span(tiles).first(1), window);
    framework::Draw plain;
    draw_picture(plain, window, corner_to_corner, {});
    ASSERT_EQ(one.lines().size(), 1U);
    EXPECT_EQ(one.lines()[0], plain.lines()[0]);
    // A single tile has no frame, as there is nothing to tell it apart from.
    EXPECT_TRUE(one.hairlines().empty());

    framework::Draw four;
    draw_tiles(four, screen, tiles, window);
    // The same areas that the tiles are expected to be drawn in, taken from the layout tested
    // above.
    const std::vector<framework::Rect> areas = tile_areas(window, 4);
    ASSERT_EQ(four.lines().size(), 4U);
    // Four sides for each of the four frames. They are recorded as hairlines, apart from the lines
    // of the pictures, so the two can be counted separately.
    ASSERT_EQ(four.hairlines().size(), 16U);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const framework::Line& line = four.lines()[k];
        // Both directions reach the edges, although a tile's proportions differ a little from the
        // window's: the picture is stretched to its area.
        EXPECT_FLOAT_EQ(line.start.x, areas[k].left());
        EXPECT_FLOAT_EQ(line.start.y, areas[k].bottom());
        EXPECT_FLOAT_EQ(line.end.x, areas[k].right());
        EXPECT_FLOAT_EQ(line.end.y, areas[k].top());
        for (std::size_t side = 0; side < 4; ++side) {
            // The frames come in the order of the tiles, so those of tile `k` start at 4 * k.
            const framework::Line& frame = four.hairlines()[4 * k + side];
            EXPECT_EQ(frame.colour, k == 2 ? SELECTED_TILE_COLOUR : TILE_FRAME_COLOUR);
            // In the gap: outside the picture, inside the cell.
            for (framework::Vec2 end : { frame.start, frame.end }) {
                // One direction is enough to be outside: a point on the left side of a frame may
                // well be level with the picture.
                const bool beside_x = end.x < areas[k].left() || end.x > areas[k].right();
                const bool beside_y = end.y < areas[k].bottom() || end.y > areas[k].top();
                EXPECT_TRUE(beside_x || beside_y);
                // The gap's middle is where the next cell begins. The comparison is strict, so a
                // frame never touches its neighbour's.
                EXPECT_LT(std::abs(end.x - areas[k].x), areas[k].w * 0.5f + TILE_GAP * 0.5f);
                EXPECT_LT(std::abs(end.y - areas[k].y), areas[k].h * 0.5f + TILE_GAP * 0.5f);
            }
        }
    }

    // Zoomed, the selected tile alone, over the whole area.
    screen.zoomed = true;
    framework::Draw zoomed;
    draw_tiles(zoomed, screen, tiles, window);
    // A single line means that the three other tiles were not drawn. It equals the plain picture's
    // because all four have the same points.
    ASSERT_EQ(zoomed.lines().size(), 1U);
    EXPECT_EQ(zoomed.lines()[0], plain.lines()[0]);
}

// One DAC's overlay is left as it is, so that its window is what it was; several DACs' take the
// banner and the caption into their tiles, and the help lists the keys of the tiles.
TEST(Overlay, TilesOfSeveralDacsHaveTheirOwnBannersAndCaptionsAndTheHelpListsTheirKeys)
{
    // Gives each DAC an address of its own, which the labels of the tiles are recognised by.
    auto dac = [](std::uint8_t k) {
        quorvane_dac_emulator::Description description;
        description.address = quorvane_base::net::Ipv4Address { { 127, 0, 0, k } };
        return instruments_for(description);
    };
    Instruments first = dac(1);
    Instruments second = dac(2);
    client_connected(second, "127.0.0.1:5000");
    session_observed(second, in_light_engine_state(quorvane::dac::LightEngine::EmergencyStop));
    const framework::Rect window { 0.0f, 0.0f, 1024.0f, 768.0f };

    Screen screen;
    screen.toggles.help = true;
    // Built for the second DAC with the help shown. It carries that DAC's banner, which is what
    // the tiles have to take over below.
    const framework::Overlay alone = overlay_for(second, screen.toggles, false);
    framework::Overlay one = alone;
    const Instruments* just_one[] = { &second };
    add_tiles(one, just_one, screen, window);
    // With a single DAC nothing is added or taken away, not even a line of the help.
    EXPECT_EQ(one, alone);

    // Selects the second DAC, the one that `alone` was built for.
    screen.selected = 1;
    framework::Overlay both = alone;
    const Instruments* two[] = { &first, &second };
    add_tiles(both, two, screen, window);
    // The banner and the caption over the whole window are removed, as each tile now has its own.
    EXPECT_FALSE(both.banner);
    EXPECT_TRUE(both.caption.empty());
    ASSERT_EQ(both.tiles.size(), 2U);
    EXPECT_EQ(both.tiles[0].area, tile_areas(window, 2)[0]);
    // The number in a label is the digit that selects the tile, so it counts from 1 while the
    // index counts from 0.
    EXPECT_EQ(both.tiles[0].label, "1  DAC 127.0.0.1  no client  light engine ready");
    // The first DAC has neither a client nor a frame, so its tile carries the caption of the
    // waiting screen.
    EXPECT_EQ(both.tiles[0].caption, overlay_for(first, {}, false).caption);
    EXPECT_FALSE(both.tiles[0].banner);
    EXPECT_EQ(both.tiles[1].label,
        "2  DAC 127.0.0.2  client 127.0.0.1:5000  light engine emergency stop");
    ASSERT_TRUE(both.tiles[1].banner);
    EXPECT_EQ(both.tiles[1].banner->colour, EMERGENCY_STOP_COLOUR);
    ASSERT_TRUE(both.box);
    // The two lines for the tiles go in after the first line of the help, hence the indices 1 and
    // 2 below.
    ASSERT_EQ(both.box->lines.size(), alone.box->lines.size() + 2);
    EXPECT_EQ(both.box->lines[1], (Field { "1 to 9", "select a DAC's tile: 2" }));
    EXPECT_EQ(both.box->lines[2], (Field { "Z", "zoom the selected tile: off", Tone::Dim }));

    // Zoomed, the selected tile alone has marks, over the whole window.
    screen.zoomed = true;
    framework::Overlay zoomed = alone;
    add_tiles(zoomed, two, screen, window);
    // The tiles that are not shown are left out of this list, unlike the list of areas, so the
    // selected one is at index 0.
    ASSERT_EQ(zoomed.tiles.size(), 1U);
    EXPECT_EQ(zoomed.tiles[0].area, window);
    // The banner shows that the tile left is the second DAC's, the one in an emergency stop.
    EXPECT_TRUE(zoomed.tiles[0].banner);
    EXPECT_EQ(zoomed.box->lines[2], (Field { "Z", "zoom the selected tile: on" }));
}

// The states in the protocol's names, put in lower-case words, and a refused byte with the label of
// the command whose decoder takes it.
TEST(Overlay, NamesStatesAndRefusedCommandsInWords)
{
    using quorvane::dac::LightEngine;
    using quorvane::dac::Playback;
    static const struct {
        LightEngine light_engine;
        Playback playback;
        // A byte that belongs to no command is still shown, with "no command" in place of a name.
        std::uint8_t refused;
        const char* light_engine_text;
        const char* playback_text;
        const char* refused_text;
    } rows[] = {
        { LightEngine::Ready, Playback::Idle, 0x70, "ready", "idle", "0x70 (prepare stream)" },
        { LightEngine::Warmup, Playback::Prepared, 0x74, "warmup", "prepared",
            "0x74 (queue change)" },
        { LightEngine::Cooldown, Playback::Playing, 0x63, "cooldown", "playing",
            "0x63 (clear emergency stop)" },
        { LightEngine::EmergencyStop, Playback::Idle, 0xFF, "emergency stop", "idle",
            "0xFF (emergency stop)" },
        { LightEngine::Ready, Playback::Idle, 0x01, "ready", "idle", "0x01 (no command)" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refused_text);
        Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
        // The light engine and the playback state have rows only while a client is connected.
        client_connected(instruments, "127.0.0.1:5000");
        SessionFigures figures = in_light_engine_state(row.light_engine);
        figures.playback = row.playback;
        figures.last_refused_opcode = row.refused;
        session_observed(instruments, figures);
        const framework::Overlay overlay = overlay_for(instruments, { .panel = true }, false);
        const Section& client = section(overlay, "Client");
        EXPECT_EQ(field(client, "Light engine")->value, row.light_engine_text);
        EXPECT_EQ(field(client, "Playback")->value, row.playback_text);
        EXPECT_EQ(field(section(overlay, "Traffic"), "Last refused")->value, row.refused_text);
    }
}

// Each key is pressed twice on a fresh screen. The first press must change its own toggle and no
// other, and the second must bring the defaults back.
TEST(Keys, EachKeyFlipsItsOwnToggleOnly)
{
    static const struct {
        Key key;
        ViewToggles after;
        // What the caller has to do after the key. The panel and the help ask for no redraw, while
        // the toggles that change the picture do.
        KeyOutcome outcome;
    } cases[] = {
        { Key::Tab, { .panel = true }, {} },
        { Key::B, { .blanked_moves = true }, { .redraw = true } },
        { Key::P, { .points = true }, { .redraw = true } },
        { Key::H, { .help = true }, {} },
        { Key::F1, { .help = true }, {} },
        { Key::S, {}, { .screenshot = true } },
        { Key::Space, {}, { .redraw = true, .freeze = true } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.key));
        Screen screen;
        // Space and S leave the toggles as they are: the freeze and the screenshot are only
        // reported, for the caller to carry out.
        EXPECT_EQ(press(screen, 1, row.key), row.outcome);
        EXPECT_EQ(screen.toggles, row.after);
        (void)press(screen, 1, row.key);
        EXPECT_EQ(screen.toggles, ViewToggles {});
    }
}

// The fault keys: I and O turn their condition over from what is in force, the others always ask
// for the same; no other key is a fault.
TEST(Keys, EachFaultKeyYieldsItsEvent)
{
    namespace qde = quorvane_dac_emulator;
    using Fault = std::optional<qde::FaultEvent>;
    const qde::FaultsInForce none;
    // The two conditions that a key turns over, both already in force, so that the same keys must
    // now ask for them to end.
    qde::FaultsInForce both;
    both.interlock_open = true;
    both.over_temperature = true;
    static const struct {
        Key key;
        // The event a key asks for depends on the faults passed in and not on earlier presses,
        // which is why each key is tried against both states.
        Fault from_none;
        Fault from_both;
    } cases[] = {
        { Key::I, qde::Interlock { .open = true }, qde::Interlock { .open = false } },
        { Key::O, qde::OverTemperature { .on = true }, qde::OverTemperature { .on = false } },
        { Key::L, qde::LinkDown { .seconds = 5 }, qde::LinkDown { .seconds = 5 } },
        { Key::W, qde::Stall { .seconds = 3 }, qde::Stall { .seconds = 3 } },
        { Key::R, qde::Reset {}, qde::Reset {} },
        { Key::B, std::nullopt, std::nullopt },
        { Key::Digit1, std::nullopt, std::nullopt },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(static_cast<int>(row.key));
        EXPECT_EQ(fault_for(row.key, none), row.from_none);
        EXPECT_EQ(fault_for(row.key, both), row.from_both);
        // Not a view key: the screen stays as it was.
        Screen screen;
        // B and Digit1 are in the table as keys without a fault, but they do act on the view, so
        // the check leaves them out.
        if (row.from_none) {
            EXPECT_EQ(press(screen, 2, row.key), KeyOutcome {});
        }
    }
}

TEST(Keys, VSwitchesTheViewAndTheBracketsStepTheExposureInTheBeamViewOnly)
{
    Screen screen;
    // In the exact view the brackets ask for nothing, not even a redraw.
    EXPECT_EQ(press(screen, 1, Key::LeftBracket), KeyOutcome {});
    EXPECT_EQ(press(screen, 1, Key::RightBracket), KeyOutcome {});
    EXPECT_EQ(press(screen, 1, Key::V), (KeyOutcome { .redraw = true }));
    EXPECT_EQ(screen.view, View::Beam);
    // The screen holds no exposure: a press only reports a step down or up, and applying it is
    // left to the caller.
    EXPECT_EQ(
        press(screen, 1, Key::LeftBracket), (KeyOutcome { .redraw = true, .exposure_steps = -1 }));
    EXPECT_EQ(
        press(screen, 1, Key::RightBracket), (KeyOutcome { .redraw = true, .exposure_steps = 1 }));
    EXPECT_EQ(press(screen, 1, Key::V), (KeyOutcome { .redraw = true }));
    EXPECT_EQ(screen.view, View::Exact);
    // The view is kept apart from the toggles, so switching it there and back leaves them at their
    // defaults.
    EXPECT_EQ(screen.toggles, ViewToggles {});
}

// The digits and Z act on tiles: with one DAC they do nothing, so that its window stays as it
// was; with four, a digit beyond them does nothing, and the zoom follows the selection.
TEST(Keys, DigitsSelectATileAndZZoomsTheSelectedOneWhenThereAreSeveral)
{
    // The layout flag is set when the areas of the tiles change: on zooming in or out, and on
    // selecting another tile while zoomed. Selecting without the zoom only moves the coloured
    // frame and needs a redraw alone, and selecting the tile already selected needs nothing.
    static const struct {
        const char* name;
        std::size_t tiles;
        std::vector<Key> keys;
        std::size_t selected;
        bool zoomed;
        // The outcome of the last key only, while the selection and the zoom are what all the keys
        // together have led to.
        KeyOutcome last;
    } cases[] = {
        { "one DAC, a digit", 1, { Key::Digit2 }, 0, false, {} },
        { "one DAC, Z", 1, { Key::Z }, 0, false, {} },
        { "four, the third", 4, { Key::Digit3 }, 2, false, { .redraw = true } },
        { "four, the one selected", 4, { Key::Digit1 }, 0, false, {} },
        { "four, the fifth", 4, { Key::Digit3, Key::Digit5 }, 2, false, {} },
        { "four, Z", 4, { Key::Digit4, Key::Z }, 3, true, { .redraw = true, .layout = true } },
        { "four, Z twice", 4, { Key::Z, Key::Z }, 0, false, { .redraw = true, .layout = true } },
        { "zoomed, another", 4, { Key::Z, Key::Digit2 }, 1, true,
            { .redraw = true, .layout = true } },
        { "nine, the ninth", 9, { Key::Digit9 }, 8, false, { .redraw = true } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Screen screen;
        KeyOutcome last;
        for (Key key : row.keys)
            last = press(screen, row.tiles, key);
        EXPECT_EQ(screen.selected, row.selected);
        EXPECT_EQ(screen.zoomed, row.zoomed);
        EXPECT_EQ(last, row.last);
        EXPECT_EQ(screen.toggles, ViewToggles {});
    }
}

// The names use local time, so the zone is set to UTC first and `tzset` makes the C library take
// it up; otherwise the expected names would depend on the machine.
TEST(Screenshot, NamedAfterTheLocalTimeWithoutReplacingAFile)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The process id keeps test runs that go on at the same time out of each other's folder.
    std::filesystem::path folder = std::filesystem::path(::testing::TempDir())
        / ("screenshot_names_" + std::to_string(::getpid()));
    // A file left from an earlier run would change the numbers given below, so the folder starts
    // out empty.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // 2024-01-02 03:04:05 UTC.
    auto now = std::chrono::system_clock::from_time_t(1704164645);
    // Only a name is returned. It stays free until a file is there, so the test writes one before
    // it asks again.
    std::filesystem::path first = screenshot_path(folder, now);
    EXPECT_EQ(first, folder / "dac-emulator-20240102-030405.png");
    std::ofstream(first).put('x');
    // The same second again: the name is taken now, so a number is added, starting from 2.
    std::filesystem::path second = screenshot_path(folder, now);
    EXPECT_EQ(second, folder / "dac-emulator-20240102-030405-2.png");
    std::ofstream(second).put('x');
    // The search goes on past the numbers in use, here to 3.
    EXPECT_EQ(screenshot_path(folder, now), folder / "dac-emulator-20240102-030405-3.png");
    std::filesystem::remove_all(folder);
}

TEST(Title, CarriesTheClientsAddressWhileOneIsConnected)
{
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    EXPECT_EQ(window_title(instruments), "DAC emulator");
    client_connected(instruments, "127.0.0.1:5000");
    EXPECT_EQ(window_title(instruments), "DAC emulator - 127.0.0.1:5000");
    client_gone(instruments);
    EXPECT_EQ(window_title(instruments), "DAC emulator");

    // A list with one DAC in it must give the same title as the DAC alone.
    const Instruments* one[] = { &instruments };
    EXPECT_EQ(window_title(one), "DAC emulator");
    // The same instruments four times will do, since the title of several DACs gives only their
    // number.
    const Instruments* four[] = { &instruments, &instruments, &instruments, &instruments };
    EXPECT_EQ(window_title(four), "DAC emulator - 4 DACs");
}

}
}
