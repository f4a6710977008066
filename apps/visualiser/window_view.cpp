/*
 * Turns the state of one or more DACs into what the window shows: panel sections, help box,
 * banners, captions and tile labels as text, and the received points or the simulated beam as
 * pictures. The section helpers each format one part of the figures, and overlay_for assembles
 * them into an overlay. With several DACs, add_tiles then reworks that overlay, so it has to run
 * after overlay_for. view_window draws the tiles, renders them into the frame and renders the
 * overlay after them. Text and pictures take their rectangles from tile_areas over the same
 * picture area, which keeps each label on its own picture.
 */
#include "window_view.h"

#include "view.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>

namespace visualiser {

namespace {

namespace command = quorvane::protocol::command;
using framework::Counts;
using framework::Field;
using framework::Plot;
using framework::Tone;
using quorvane::dac::LightEngine;
using quorvane::protocol::DacPoint;

std::string points_per_second(std::uint64_t rate)
{
    return std::to_string(rate) + " points/s";
}

// Picks the two largest units that matter, the smaller one padded to two digits: 45 gives "45 s",
// 125 gives "2 min 05 s" and 4000 gives "1 h 06 min", the left-over 40 seconds being dropped.
std::string duration(Clock::duration elapsed)
{
    // The cast cuts towards zero, so 59.9 seconds still reads "59 s".
    auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // A start later than the end gives a negative span, which would print a minus sign; it reads
    // "0 s" instead.
    if (total < 0)
        total = 0;
    char text[32];
    if (total < 60)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(total));
    else if (total < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(total / 60),
            static_cast<long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(total / 3600),
            static_cast<long long>(total / 60 % 60));
    return text;
}

// The protocol's name in lower-case words: "EmergencyStop" reads "emergency stop".
std::string in_words(std::string_view name)
{
    std::string words;
    for (const char c : name) {
        // The check for an empty result keeps a leading capital from starting the text with a
        // space. Every later capital starts a word, so a run of capitals would be split into
        // single letters. The casts matter because isupper and tolower are undefined for negative
        // char values.
        if (std::isupper(static_cast<unsigned char>(c)) && !words.empty())
            words += ' ';
        words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return words;
}

// Gives the byte as two hex digits with the command's name in brackets, so an opcode that belongs
// to no command can still be identified by its number.
std::string opcode_name(std::uint8_t opcode)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", opcode);
    // 0xFF is named after the emergency stop, whose decoder takes it although a connection does
    // not: a client that sends it for one learns why it was refused.
    const command::CommandKind kind = command::decoder_kind(opcode);
    const std::string_view label
        = kind == command::CommandKind::Unknown ? "no command" : command::label(kind);
    return std::string(hex) + " (" + std::string(label) + ")";
}

// The tone applies only to a value above zero: a counter passed with Alert looks normal at 0 and
// stands out from 1 on.
Field count(std::string label, std::uint64_t value, Tone when_not_zero = Tone::Normal)
{
    return Field { std::move(label), std::to_string(value),
        value != 0 ? when_not_zero : Tone::Normal };
}

// The address is optional and simply left out with its comma when absent, so the row then starts
// at "TCP port". Fault rows are appended last, one for each entry in the list, and leave the fixed
// rows where they are.
framework::Section dac_section(const Instruments& instruments)
{
    const DacFacts& dac = instruments.dac;
    framework::Section section { "DAC",
        {
            Field { "MAC address", dac.mac_address },
            Field { "Buffer capacity", std::to_string(dac.buffer_capacity) + " points" },
            Field { "Maximum rate", points_per_second(dac.max_point_rate) },
            Field { "Listens on",
                (dac.address ? *dac.address + ", " : std::string()) + "TCP port "
                    + std::to_string(dac.tcp_port) },
            Field { "Broadcasts", "once a second to " + dac.broadcast_to },
        } };
    // Only while there are some: the beam view's panel has no room to spare.
    for (const quorvane_dac_emulator::FaultEvent& fault : instruments.faults)
        section.rows.push_back(
            Field { "Fault", quorvane_dac_emulator::describe(fault), Tone::Alert });
    return section;
}

// Has two shapes. Without a client it says so, adds how the last session ended if there was one,
// and returns early; with a client it shows the address and time connected, then the engine and
// playback states.
framework::Section client_section(const Instruments& instruments)
{
    framework::Section section { "Client", {} };
    auto& rows = section.rows;
    const auto& session = instruments.session;
    if (!instruments.client) {
        rows.push_back(Field { "Address", "none connected", Tone::Dim });
        // The figures below are the final ones of that session.
        if (session && session->end)
            rows.push_back(Field { "Last session",
                "ended (" + std::string(quorvane_dac_emulator::name(*session->end)) + ") after "
                    + duration(session->duration) });
        return section;
    }
    rows.push_back(Field { "Address", instruments.client->address });
    rows.push_back(
        Field { "Connected for", duration(instruments.now - instruments.client->connected_at) });
    // A client can be present with no session figures, so these rows wait for them.
    if (session) {
        rows.push_back(Field { "Light engine", in_words(quorvane::dac::name(session->light_engine)),
            session->light_engine == LightEngine::EmergencyStop ? Tone::Alert : Tone::Normal });
        rows.push_back(Field { "Playback", in_words(quorvane::dac::name(session->playback)) });
    }
    return section;
}

// A total, and its count over the last whole second once one has passed.
std::string total_and_per_second(std::uint64_t total, std::optional<std::uint64_t> last_second)
{
    std::string text = std::to_string(total);
    if (last_second)
        text += " (" + std::to_string(*last_second) + " per second)";
    return text;
}

// Rows that need no session come first or are guarded one by one; everything after the early
// return reads the session. The session's figures are shown whether or not its client is still
// connected.
framework::Section playback_section(const Instruments& instruments, bool frozen)
{
    framework::Section section { "Playback", {} };
    auto& rows = section.rows;
    const auto& session = instruments.session;
    rows.push_back(
        frozen ? Field { "Picture", "frozen (Space)", Tone::Alert } : Field { "Picture", "live" });
    // A rate of 0 stands for no rate set so far, and is worded that way rather than shown as "0
    // points/s".
    if (session)
        rows.push_back(session->point_rate != 0
                ? Field { "Point rate", points_per_second(session->point_rate) }
                : Field { "Point rate", "none before a begin", Tone::Dim });
    // Before the first frame is taken there is no size to report, so the row is absent instead of
    // showing 0.
    if (instruments.frames_taken > 0)
        rows.push_back(Field { "Points per frame", std::to_string(instruments.points_per_frame) });
    rows.push_back(Field { "Frames drawn",
        total_and_per_second(
            instruments.frames_drawn, instruments.frames_drawn_per_second.last()) });
    if (!session)
        return section;
    std::string fullness = std::to_string(session->buffer_fullness) + " of "
        + std::to_string(instruments.dac.buffer_capacity) + " points";
    rows.push_back(Field { "Buffer fullness", fullness });
    // The axis is fixed from 0 to the buffer's capacity, so the height of the curve reads as the
    // share of the buffer in use and does not rescale with the data.
    rows.push_back(Plot { "Buffer fullness, last 10 s", instruments.recent_fullness.values(), 0.0f,
        static_cast<float>(instruments.dac.buffer_capacity), fullness, Plot::Style::Lines });
    rows.push_back(count("Underflowed frames", session->frames_underflowed, Tone::Alert));
    auto per_second = instruments.underflows_per_second.history();
    // The top of the axis starts at 1 so that a history of zeros still has a range above zero. A
    // history of 0, 3, 1 raises it to 3, the tallest bar. It must be found before the values are
    // moved into the plot.
    float most = 1.0f;
    for (float value : per_second)
        most = std::max(most, value);
    rows.push_back(Plot { "Underflowed frames per second", std::move(per_second), 0.0f, most, "",
        Plot::Style::Bars });
    return section;
}

// Takes the session as a reference of its own because it is dereferenced without a check:
// overlay_for calls it only once there is a session.
framework::Section traffic_section(const Instruments& instruments, const SessionFigures& session)
{
    framework::Section section { "Traffic", {} };
    auto& rows = section.rows;
    const CommandCounts& c = session.commands;
    rows.push_back(Counts { "Commands",
        { count("prepare", c.prepare), count("begin", c.begin), count("rate", c.point_rate),
            count("data", c.data), count("stop", c.stop), count("e-stop", c.emergency_stop),
            count("clear", c.clear_emergency_stop), count("ping", c.ping),
            count("unknown", c.unknown, Tone::Alert) },
        3 });
    const ResponseCounts& r = session.responses;
    rows.push_back(Counts { "Responses",
        { count("ACK", r.ack), count("BUFFER_FULL", r.buffer_full, Tone::Alert),
            count("INVALID", r.invalid, Tone::Alert) },
        3 });
    rows.push_back(Field { "Points received",
        total_and_per_second(
            session.points_received, instruments.points_received_per_second.last()) });
    // Only `INVALID` refuses: a command answered `BUFFER_FULL` was carried out.
    rows.push_back(session.last_refused_opcode
            ? Field { "Last refused", opcode_name(*session.last_refused_opcode), Tone::Alert }
            : Field { "Last refused", "none" });
    return section;
}

// "0.7", "30", "0.025": as short as the value allows.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

framework::Section beam_section(const BeamFigures& beam)
{
    const beam::Settings& simulation = beam.settings.simulation;
    // The response holds an angular frequency in radians per second; dividing by 2 pi gives cycles
    // per second for display.
    double natural_hz = beam.response.natural_frequency / (2.0 * std::numbers::pi);
    framework::Section section { "Beam", {} };
    auto& rows = section.rows;
    rows.push_back(Field { "Scanners",
        number(simulation.scanner_kpps) + " K (" + number(std::round(natural_hz)) + " Hz), damping "
            + number(beam.response.damping) });
    rows.push_back(Field { "Colour delay",
        std::to_string(simulation.colour_delay)
            + (simulation.colour_delay == 1 ? " point" : " points") });
    // Seconds to milliseconds, rounded to one decimal: 0.01234 becomes 123.4, rounds to 123 and
    // reads "12.3 ms".
    rows.push_back(Field {
        "Persistence", number(std::round(beam.settings.persistence * 1e4) / 10.0) + " ms" });
    rows.push_back(Field { "Exposure", number(beam.settings.exposure) + " ([ and ])" });
    rows.push_back(beam.point_rate != 0
            ? Field { "Simulated at", points_per_second(beam.point_rate) }
            : Field { "Simulated at", "no frame yet", Tone::Dim });
    rows.push_back(Field { "Dwell warnings",
        beam.dwell_warnings == 0 ? "none" : std::to_string(beam.dwell_warnings) + " now",
        beam.dwell_warnings == 0 ? Tone::Normal : Tone::Alert });
    // The size becomes a percentage of full scale with one decimal: a ratio of 0.0123 becomes
    // 12.3, rounds to 12 and reads "1.2%".
    rows.push_back(beam.small_figure
            ? Field { "Small figure",
                "within " + number(std::round(*beam.small_figure / beam::FULL_SCALE * 1e3) / 10.0)
                    + "% of full scale",
                Tone::Alert }
            : Field { "Small figure", "none" });
    char warned[48];
    std::snprintf(warned, sizeof warned, "%.1f s of playback", beam.seconds_warned);
    rows.push_back(Field {
        "Under a warning", warned, beam.seconds_warned > 0.0 ? Tone::Alert : Tone::Normal });
    const beam::WarningSettings& limits = beam.warnings;
    // Both limits are converted for reading: the dwell from seconds to milliseconds, the speed
    // from DAC units per second to full scales per second.
    rows.push_back(Field { "Dwell limit",
        number(limits.max_dwell * 1e3) + " ms under "
            + number(limits.min_scan_speed / beam::FULL_SCALE) + " full scales/s" });
    // A minimum size of zero or less means that small figures are not watched for.
    rows.push_back(limits.min_figure_size > 0.0
            ? Field { "Smallest figure",
                number(limits.min_figure_size / beam::FULL_SCALE * 100.0) + "% of full scale" }
            : Field { "Smallest figure", "not watched", Tone::Dim });
    return section;
}

// Other code inserts lines by position, here and in add_tiles, so Tab must stay the first line and
// V the second.
framework::Box help_box(const ViewToggles& toggles, bool frozen, bool beam_view)
{
    auto toggle = [](const char* key, std::string what, bool on) {
        return Field { key, std::move(what) + (on ? ": on" : ": off"),
            on ? Tone::Normal : Tone::Dim };
    };
    std::vector<Field> lines {
        toggle("Tab", "instrument panel", toggles.panel),
        toggle("V", "beam view: what a projector would show", beam_view),
        toggle("B", "blanked moves as thin dim lines", toggles.blanked_moves),
        toggle("P", "every point as a dot", toggles.points),
        toggle("Space", "freeze the picture (the stream goes on)", frozen),
        Field { "S", "save a screenshot (PNG, current folder)" },
        Field { "I, O", "fault: interlock open / closed, over-temperature on / off" },
        Field { "L, W, R",
            "fault: " + quorvane_dac_emulator::describe(LINK_DOWN_KEY_FAULT) + ", "
                + quorvane_dac_emulator::describe(STALL_KEY_FAULT) + ", reset" },
        Field { "H, F1", "this help" },
    };
    // Index 2 puts the exposure keys straight after the V line, next to the view they act on.
    if (beam_view)
        lines.insert(lines.begin() + 2, Field { "[, ]", "beam view: exposure down, up" });
    return framework::Box { "Keys", std::move(lines) };
}

std::vector<std::string> waiting_caption(const Instruments& instruments)
{
    return {
        instruments.dac.mac_address,
        "waiting for a laser client on TCP port " + std::to_string(instruments.dac.tcp_port),
        "H: help",
    };
}

// Uses the same scale as window_position, but for the beam's own position type, so marks and
// points line up. With an area 800 wide, x = 32767 lands 400 right of its centre, on the right
// edge.
framework::Vec2 spot_position(beam::Position position, framework::Rect area)
{
    return framework::Vec2 { area.x + position.x / 32767.0f * area.w * 0.5f,
        area.y + position.y / 32767.0f * area.h * 0.5f };
}

// Hairlines go under the lines whatever the order they are added in, dots over them.
void draw_marks(framework::Draw& draw, framework::Rect area, std::span<const DacPoint> points,
    const ViewToggles& toggles)
{
    if (toggles.blanked_moves) {
        // Writing k + 1 < size rather than k < size - 1 keeps an empty span from wrapping round to
        // a huge count. The pair's first point decides, as in draw_points, so the hairlines fill
        // exactly the segments left out there.
        for (std::size_t k = 0; k + 1 < points.size(); ++k) {
            if (blanked(points[k]))
                draw.hairline(window_position(points[k], area),
                    window_position(points[k + 1], area), BLANKED_COLOUR);
        }
    }
    // Each point gets its dot, the last one and a lone one included, though these start no line.
    if (toggles.points) {
        for (const DacPoint& point : points)
            draw.dot(window_position(point, area), blanked(point) ? BLANKED_COLOUR : colour(point));
    }
}

}

// Tests the converted colour with the same call as draw_points, so a point counts as blanked
// exactly when the segment starting at it is not drawn. Changing one test without the other would
// leave gaps or double lines.
bool blanked(const DacPoint& point)
{
    return framework::shows_as_black(colour(point));
}

void draw_picture(framework::Draw& draw, framework::Rect area, std::span<const DacPoint> points,
    const ViewToggles& toggles)
{
    draw_points(draw, area, points);
    draw_marks(draw, area, points, toggles);
}

void draw_beam(framework::Draw& draw, framework::Rect area, const BeamView& beam,
    std::span<const DacPoint> points, const ViewToggles& toggles)
{
    // The picture covers the area, black where its light is not: only its lit parts are drawn
    // over the black background.
    draw.background(framework::Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
    // There may be no picture yet; the area then stays black, while the marks below are still
    // drawn.
    if (!beam.picture().pixels.empty())
        draw.image(beam.picture(), area, beam.picture_parts());
    for (const beam::DwellSpot& spot : beam.dwell_spots()) {
        framework::Vec2 centre = spot_position(spot.position, area);
        auto on_ring = [&](int k) {
            // At k = DWELL_MARK_SEGMENTS the angle is a full turn, back at the point for k = 0, so
            // the last segment closes the ring. The radius does not depend on the area, so a ring
            // is as large in a small tile as in a full window.
            float angle = 2.0f * std::numbers::pi_v<float> * float(k) / float(DWELL_MARK_SEGMENTS);
            return framework::Vec2 { centre.x + DWELL_MARK_RADIUS * std::cos(angle),
                centre.y + DWELL_MARK_RADIUS * std::sin(angle) };
        };
        for (int k = 0; k < DWELL_MARK_SEGMENTS; ++k)
            draw.line(on_ring(k), on_ring(k + 1), DWELL_MARK_COLOUR);
    }
    if (const auto small = beam.small_figure()) {
        // One frame round the whole figure, a ring's radius clear of it.
        const framework::Vec2 low = spot_position(small->extent.low, area);
        const framework::Vec2 high = spot_position(small->extent.high, area);
        // The corners run round the frame in order, so each is joined to the next and the modulo
        // joins the last to the first. The margin keeps the frame visible even for a figure shrunk
        // to one point: it becomes a square two radii wide.
        const framework::Vec2 corners[4] = {
            { low.x - DWELL_MARK_RADIUS, low.y - DWELL_MARK_RADIUS },
            { high.x + DWELL_MARK_RADIUS, low.y - DWELL_MARK_RADIUS },
            { high.x + DWELL_MARK_RADIUS, high.y + DWELL_MARK_RADIUS },
            { low.x - DWELL_MARK_RADIUS, high.y + DWELL_MARK_RADIUS },
        };
        for (int k = 0; k < 4; ++k)
            draw.line(corners[k], corners[(k + 1) % 4], DWELL_MARK_COLOUR);
    }
    draw_marks(draw, area, points, toggles);
}

// Both conditions are needed: once frames have been drawn, a client that leaves does not bring the
// caption back over the picture.
bool waiting(const Instruments& instruments)
{
    return !instruments.client && instruments.frames_drawn == 0;
}

// A null `beam` means the beam view is off: its section is left out and the help box shows V as
// off, without the exposure keys. Panel, box, banner and caption are decided independently, so an
// emergency stop shows its banner even with the panel hidden.
framework::Overlay overlay_for(const Instruments& instruments, const ViewToggles& toggles,
    bool frozen, const BeamFigures* beam)
{
    framework::Overlay overlay;
    if (emergency_stop(instruments))
        overlay.banner = framework::Banner {
            "EMERGENCY STOP: the light engine stays stopped until the client clears it",
            EMERGENCY_STOP_COLOUR,
        };
    if (toggles.panel) {
        overlay.panel = framework::Panel { std::string(TITLE),
            {
                dac_section(instruments),
                client_section(instruments),
                playback_section(instruments, frozen),
            } };
        // Nothing to count before the first session.
        if (instruments.session)
            overlay.panel->sections.push_back(traffic_section(instruments, *instruments.session));
        if (beam)
            overlay.panel->sections.push_back(beam_section(*beam));
    }
    if (toggles.help)
        overlay.box = help_box(toggles, frozen, beam != nullptr);
    if (waiting(instruments))
        overlay.caption = waiting_caption(instruments);
    return overlay;
}

// Returns one rectangle per tile, placed by its centre. A single tile, or the zoomed one, takes
// the whole area and the others keep a size of zero, which callers treat as not shown. A zoomed
// index beyond the last tile is ignored and gives the plain grid.
std::vector<framework::Rect> tile_areas(
    framework::Rect area, std::size_t count, std::optional<std::size_t> zoomed)
{
    std::vector<framework::Rect> areas(count, framework::Rect { area.x, area.y, 0.0f, 0.0f });
    if (count == 1 || (zoomed && *zoomed < count)) {
        areas[count == 1 ? 0 : *zoomed] = area;
        return areas;
    }
    // Finds the smallest square grid that holds all tiles, then keeps only the rows needed: 5
    // tiles give 3 columns and (5 + 2) / 3 = 2 rows, 3 tiles give 2 columns and 2 rows.
    std::size_t columns = 1;
    while (columns * columns < count)
        ++columns;
    const std::size_t rows = (count + columns - 1) / columns;
    const float cell_w = area.w / static_cast<float>(columns);
    const float cell_h = area.h / static_cast<float>(rows);
    for (std::size_t k = 0; k < count; ++k) {
        const float column = static_cast<float>(k % columns);
        const float row = static_cast<float>(k / columns);
        // Tiles fill from the top left, row by row; y grows upwards, so rows are subtracted from
        // the top. The half step reaches the cell's centre. Taking the gap off the size leaves
        // half of it on each side, and the clamp stops cells smaller than the gap from going
        // negative.
        areas[k] = framework::Rect {
            area.left() + (column + 0.5f) * cell_w,
            area.top() - (row + 0.5f) * cell_h,
            std::max(cell_w - TILE_GAP, 0.0f),
            std::max(cell_h - TILE_GAP, 0.0f),
        };
    }
    return areas;
}

std::vector<framework::Rect> tile_areas(
    const Screen& screen, framework::Rect window, std::size_t count)
{
    return tile_areas(window, count, screen.zoomed ? std::optional(screen.selected) : std::nullopt);
}

// Adapts an overlay already built by overlay_for; with fewer than two DACs it stays untouched. The
// pointers in `dacs` are dereferenced unchecked, so none may be null.
void add_tiles(framework::Overlay& overlay, std::span<const Instruments* const> dacs,
    const Screen& screen, framework::Rect window)
{
    if (dacs.size() < 2)
        return;
    // Inserted after the Tab line. `selected` counts from 0 and the keys from 1, so index 0 is
    // shown as 1, matching the tile labels.
    if (overlay.box)
        overlay.box->lines.insert(overlay.box->lines.begin() + 1,
            { Field { "1 to 9", "select a DAC's tile: " + std::to_string(screen.selected + 1) },
                Field { "Z",
                    std::string("zoom the selected tile") + (screen.zoomed ? ": on" : ": off"),
                    screen.zoomed ? Tone::Normal : Tone::Dim } });
    // Each tile has its own; the window's would belong to none of them.
    overlay.banner.reset();
    overlay.caption.clear();
    // Must be the same picture area that view_window passes to draw_tiles, or labels and banners
    // would drift off their pictures. The panel has to be settled first, as the area is asked of
    // the overlay.
    const std::vector<framework::Rect> areas = tile_areas(overlay.picture_area(window), dacs.size(),
        screen.zoomed ? std::optional(screen.selected) : std::nullopt);
    for (std::size_t k = 0; k < dacs.size(); ++k) {
        // Skips tiles hidden by the zoom, so their labels do not pile up at the centre of the
        // area.
        if (areas[k].w <= 0.0f || areas[k].h <= 0.0f)
            continue;
        const Instruments& dac = *dacs[k];
        framework::TileOverlay tile {
            .area = areas[k],
            .label = std::to_string(k + 1) + "  DAC " + dac.dac.address.value_or("0.0.0.0") + "  "
                + (dac.client ? "client " + dac.client->address : std::string("no client"))
                + "  light engine " + in_words(quorvane::dac::name(dac.light_engine)),
            .banner = std::nullopt,
            .caption = {},
        };
        // The window's words would not fit a tile of four.
        if (emergency_stop(dac))
            tile.banner = framework::Banner { "EMERGENCY STOP until the client clears it",
                EMERGENCY_STOP_COLOUR };
        if (waiting(dac))
            tile.caption = waiting_caption(dac);
        overlay.tiles.push_back(std::move(tile));
    }
}

std::string window_title(const Instruments& instruments)
{
    std::string title(TITLE);
    if (instruments.client)
        title += " - " + instruments.client->address;
    return title;
}

// A lone DAC gets the title with its client's address; any other number is given as a count.
std::string window_title(std::span<const Instruments* const> dacs)
{
    if (dacs.size() == 1)
        return window_title(*dacs.front());
    return std::string(TITLE) + " - " + std::to_string(dacs.size()) + " DACs";
}

// `tiles` and the instruments given to add_tiles must be in the same order, since both are matched
// to rectangles by index. In the beam view each visible tile's `beam` is dereferenced and must not
// be null; the other view does not read it.
void draw_tiles(framework::Draw& draw, const Screen& screen, std::span<const TilePicture> tiles,
    framework::Rect area)
{
    const std::vector<framework::Rect> areas = tile_areas(
        area, tiles.size(), screen.zoomed ? std::optional(screen.selected) : std::nullopt);
    // Painted here as well as by the drawing functions below, which do not run when there is no
    // tile to show.
    draw.background(framework::Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const framework::Rect& tile = areas[k];
        if (tile.w <= 0.0f || tile.h <= 0.0f)
            continue;
        if (screen.view == View::Beam)
            draw_beam(draw, tile, *tiles[k].beam, tiles[k].points, screen.toggles);
        else
            draw_picture(draw, tile, tiles[k].points, screen.toggles);
        if (tiles.size() < 2)
            continue;
        // In the gap, just outside the picture; a hairline's ends are cut square, so each side
        // reaches half its width further to close the corners.
        const float out = TILE_GAP * 0.25f;
        const float l = tile.left() - out;
        const float r = tile.right() + out;
        const float b = tile.bottom() - out;
        const float t = tile.top() + out;
        const float reach = framework::HAIRLINE_WIDTH * 0.5f;
        const framework::Rgb colour
            = k == screen.selected ? SELECTED_TILE_COLOUR : TILE_FRAME_COLOUR;
        draw.hairline({ l - reach, t }, { r + reach, t }, colour);
        draw.hairline({ r, t }, { r, b }, colour);
        draw.hairline({ r + reach, b }, { l - reach, b }, colour);
        draw.hairline({ l, b }, { l, t }, colour);
    }
}

// The picture is rendered first and the overlay after it into the same frame, so the text lies on
// top. If the picture fails the overlay is not tried, so at most one error is reported; the frame
// is returned either way.
framework::Frame view_window(framework::App& app, const Screen& screen,
    std::span<const TilePicture> tiles, framework::Frame frame)
{
    framework::Draw draw = app.draw();
    draw_tiles(draw, screen, tiles, screen.overlay.picture_area(app.window_rect()));
    if (auto rendered = draw.to_frame(frame); !rendered)
        end_after_render_failure(app, rendered.error());
    else if (auto overlaid = screen.overlay.to_frame(frame); !overlaid)
        end_after_render_failure(app, overlaid.error());
    return frame;
}

// Wraps a single picture as a list of one, so it takes the same path as several but gets no tile
// frame. The span points at a local, which is enough because the inner call finishes with it
// before returning.
framework::Frame view_window(framework::App& app, const Screen& screen,
    std::span<const DacPoint> points, const BeamView& beam, framework::Frame frame)
{
    const TilePicture one { points, &beam };
    return view_window(app, screen, std::span(&one, 1), std::move(frame));
}

}
