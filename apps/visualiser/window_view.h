#pragma once

// What the window shows besides the plain picture, and only when asked for: blanked moves and
// points made visible, a frozen picture, the instrument panel, the help, the banner of an
// emergency stop, and the waiting screen before the first client.

#include "beam_view.h"
#include "framework/app.h"
#include "framework/draw.h"
#include "framework/frame.h"
#include "framework/geometry.h"
#include "framework/overlay.h"
#include "instruments.h"

#include <quorvane/protocol/command.h>
#include <quorvane_dac_emulator/faults.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace visualiser {

// The exact view draws the points as the lines between them; the beam view what a projector's
// scanners and beam make of them.
enum class View : std::uint8_t {
    Exact,
    Beam,
};

// All off at start: the window then shows exactly the plain picture of `draw_points`, or one such
// picture in each tile.
struct ViewToggles {
    bool panel { false };
    bool blanked_moves { false };
    bool points { false };
    bool help { false };

    friend bool operator==(const ViewToggles&, const ViewToggles&) = default;
};

struct Screen {
    View view { View::Exact };
    ViewToggles toggles;
    // The tile whose DAC the panel shows and Z zooms, counted from 0.
    std::size_t selected { 0 };
    // Whether the selected tile fills the window, the others hidden.
    bool zoomed { false };
    // What goes over the pictures, as of the latest update.
    framework::Overlay overlay;
    // The window's title as last set.
    std::string title;
};

inline constexpr std::string_view TITLE = "DAC emulator";
// What L and W put the selected DAC under.
inline constexpr quorvane_dac_emulator::LinkDown LINK_DOWN_KEY_FAULT { .seconds = 5 };
inline constexpr quorvane_dac_emulator::Stall STALL_KEY_FAULT { .seconds = 3 };
inline constexpr framework::Rgb BLANKED_COLOUR { 0.3f, 0.3f, 0.3f };
inline constexpr framework::Rgb EMERGENCY_STOP_COLOUR { 0.8f, 0.0f, 0.0f };
inline constexpr framework::Rgb DWELL_MARK_COLOUR { 1.0f, 0.1f, 0.1f };
inline constexpr framework::Rgb TILE_FRAME_COLOUR { 0.25f, 0.25f, 0.25f };
inline constexpr framework::Rgb SELECTED_TILE_COLOUR { 0.55f, 0.8f, 1.0f };
// Between two tiles' pictures, so that no line of one reaches into the next.
inline constexpr float TILE_GAP = 6.0f;
// A ring of default lines around each place where the beam dwelt, and a frame as far round a
// figure that is too small.
inline constexpr float DWELL_MARK_RADIUS = 12.0f;
inline constexpr int DWELL_MARK_SEGMENTS = 24;

// Whether a point's colour shows as black on the window: a segment starting there is a blanked
// move.
[[nodiscard]] bool blanked(const quorvane::protocol::DacPoint& point);

// The picture over `area` of the window: exactly `draw_points` with no toggle on. With
// `blanked_moves`, the segments that start at a blanked point, which `draw_points` leaves out, are
// also there as hairlines in `BLANKED_COLOUR` underneath the lit ones; with `points`, every point
// is also a dot in its colour, or in `BLANKED_COLOUR` when blanked.
void draw_picture(framework::Draw& draw, framework::Rect area,
    std::span<const quorvane::protocol::DacPoint> points, const ViewToggles& toggles);

// The beam view's picture: its developed afterglow over `area`, its warnings (a ring around each
// place where the beam dwelt, a frame round a figure that is too small), and the newest frame's
// blanked moves and points over them as the toggles ask (hairlines and dots as in
// `draw_picture`).
void draw_beam(framework::Draw& draw, framework::Rect area, const BeamView& beam,
    std::span<const quorvane::protocol::DacPoint> points, const ViewToggles& toggles);

// The waiting screen shows until the first client connects or the first frame is drawn.
[[nodiscard]] bool waiting(const Instruments& instruments);

// What goes over the picture for these instruments and toggles, and the beam view's figures while
// it is shown. Empty with every toggle off, no emergency stop and the waiting over.
[[nodiscard]] framework::Overlay overlay_for(const Instruments& instruments,
    const ViewToggles& toggles, bool frozen, const BeamFigures* beam = nullptr);

// Where each of `count` tiles shows its DAC's picture within `area`: a grid of cells as near to
// square in number as fits them, filled along rows from the top, each picture its cell less
// `TILE_GAP` between neighbours. One tile alone has the whole area, as does the one `zoomed`,
// and then the others have none (an empty rectangle).
[[nodiscard]] std::vector<framework::Rect> tile_areas(
    framework::Rect area, std::size_t count, std::optional<std::size_t> zoomed = std::nullopt);
// The same for the screen's zoom and a window of the given size, as the pictures are laid out
// without the panel.
[[nodiscard]] std::vector<framework::Rect> tile_areas(
    const Screen& screen, framework::Rect window, std::size_t count);

// The overlay of a rig of DACs, from the overlay of the selected one (`overlay_for` with the
// panel's instruments): every shown tile labelled with its DAC's address, its client and its
// light engine, with its own emergency-stop banner and waiting caption; the help listing the keys
// of the tiles too. `dacs`
// holds each tile's instruments, in order; one DAC alone leaves the overlay as it is.
void add_tiles(framework::Overlay& overlay, std::span<const Instruments* const> dacs,
    const Screen& screen, framework::Rect window);

// The name of the DAC emulator, and the client's address while one is connected; with several
// DACs, their number instead.
[[nodiscard]] std::string window_title(const Instruments& instruments);
[[nodiscard]] std::string window_title(std::span<const Instruments* const> dacs);

// What one tile draws: its DAC's points, frozen or live, and its beam view.
struct TilePicture {
    std::span<const quorvane::protocol::DacPoint> points;
    const BeamView* beam { nullptr };
};

// Each tile's picture within `area` in the screen's view, as `draw_picture` or `draw_beam` draw
// it; with several tiles, a frame of hairlines around each shown one in the gap beside it, the
// selected one's in `SELECTED_TILE_COLOUR`, the others' in `TILE_FRAME_COLOUR`.
void draw_tiles(framework::Draw& draw, const Screen& screen, std::span<const TilePicture> tiles,
    framework::Rect area);

// The whole of a redraw: the tiles where the overlay leaves room for them, then the overlay. A
// frame that cannot be rendered stops the program with the renderer's error.
[[nodiscard]] framework::Frame view_window(framework::App& app, const Screen& screen,
    std::span<const TilePicture> tiles, framework::Frame frame);
// The same for one DAC.
[[nodiscard]] framework::Frame view_window(framework::App& app, const Screen& screen,
    std::span<const quorvane::protocol::DacPoint> points, const BeamView& beam,
    framework::Frame frame);

}
