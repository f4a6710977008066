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

// All off at start: the window then shows exactly the plain picture of `draw_points`.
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
    // While the picture is frozen: the points it was frozen with.
    std::optional<std::vector<quorvane::protocol::DacPoint>> frozen;
    // What goes over the picture, as of the latest update.
    framework::Overlay overlay;
    // The window's title as last set.
    std::string title;
};

inline constexpr std::string_view TITLE = "DAC emulator";
inline constexpr framework::Rgb BLANKED_COLOUR { 0.3f, 0.3f, 0.3f };
inline constexpr framework::Rgb EMERGENCY_STOP_COLOUR { 0.8f, 0.0f, 0.0f };
inline constexpr framework::Rgb DWELL_MARK_COLOUR { 1.0f, 0.1f, 0.1f };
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

// The name of the DAC emulator, and the client's address while one is connected.
[[nodiscard]] std::string window_title(const Instruments& instruments);

// The whole of a redraw: the picture, frozen or live, in the screen's view, where the overlay
// leaves room for it, then the overlay. A frame that cannot be rendered stops the program with
// the renderer's error.
[[nodiscard]] framework::Frame view_window(framework::App& app, const Screen& screen,
    std::span<const quorvane::protocol::DacPoint> points, const BeamView& beam,
    framework::Frame frame);

}
