#pragma once

// The beam view's state in the window: every frame the DAC plays goes through the scanner and
// light simulation into an afterglow, which is developed into the picture the window shows, and
// a warning monitor watches the lit beam. It runs only while the beam view is shown: the simulation
// and the afterglow cost about 200 ns a point, a fifth of a core at 100000 points a second, which
// the exact view has no use for.
//
// Two clocks meet here. Light is laid down in playback time, the simulation's seconds of points
// played; it fades in the window's time. While frames come, the picture is developed at the end
// of the newest, so that it shows every point played and none twice. When frames stop (the
// client has gone, paused or run dry), the picture goes on fading with the window's clock, and
// the playback that follows is put after the pause, as the beam was dark in between.

#include "beam/afterglow.h"
#include "beam/simulation.h"
#include "beam/warnings.h"
#include "framework/frame.h"

#include <quorvane/protocol/command.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace visualiser {

// Exposures outside this range are held at its ends.
inline constexpr float MIN_EXPOSURE = 0.01f;
inline constexpr float MAX_EXPOSURE = 10000.0f;
// One press of [ or ] halves or doubles the exposure.
inline constexpr float EXPOSURE_STEP = 2.0f;

// The afterglow has this many cells per logical point of the window each way; the texture
// scales it to the window's pixels.
inline constexpr float RASTER_CELLS_PER_POINT = 1.0f;

// Frames may arrive a little unevenly; a gap longer than this many frame periods is a pause, and
// the picture then fades with the window's clock.
inline constexpr double FRAME_PERIODS_BEFORE_A_PAUSE = 3.0;

struct BeamSettings {
    beam::Settings simulation;
    // τ of the afterglow, in seconds.
    double persistence { beam::DEFAULT_PERSISTENCE };
    float exposure { beam::DEFAULT_EXPOSURE };
    beam::WarningSettings warnings;
};

// What the panel shows of the beam view.
struct BeamFigures {
    BeamSettings settings;
    beam::ScannerResponse response;
    beam::WarningSettings warnings;
    // The point rate at which the newest frame was simulated, 0 before the first.
    std::uint32_t point_rate { 0 };
    // Places where the beam dwelt, as warned of now.
    std::size_t dwell_warnings { 0 };
    // The larger side of the figure while it is warned of as too small, DAC units.
    std::optional<double> small_figure;
    // Seconds of playback under a warning of either kind, since the view was shown.
    double seconds_warned { 0.0 };
};

// The size of the afterglow for a window of `window_width` × `window_height` logical points.
struct RasterSize {
    int width { 1 };
    int height { 1 };

    friend bool operator==(const RasterSize&, const RasterSize&) = default;
};
[[nodiscard]] RasterSize raster_size(float window_width, float window_height);

class BeamView {
public:
    // `frame_rate`: the DAC's frames a second, from which a frame's point rate is estimated when
    // it is not known (see `play`).
    BeamView(const BeamSettings& settings, std::uint32_t frame_rate);
    BeamView(BeamView&&) noexcept;
    BeamView& operator=(BeamView&&) noexcept;
    ~BeamView();

    [[nodiscard]] bool on() const { return m_running != nullptr; }
    // Starts afresh: no light, the scanners at rest in the centre, no warnings, a black picture.
    void turn_on(RasterSize size);
    // Lets go of everything but the settings.
    void turn_off();
    // A new raster of another size, dark; the simulation goes on.
    void resize(RasterSize size);

    [[nodiscard]] const BeamSettings& settings() const { return m_settings; }
    // Held within MIN_EXPOSURE and MAX_EXPOSURE; develops the picture again.
    void set_exposure(float exposure);

    // A frame the DAC played, taken in the order it was played, at `point_rate`: the rate it was
    // played at, as the frame says. Without it (0), the frame's size times the frame rate,
    // since the DAC plays a frame's points in one frame period: exact for full frames, while a
    // frame cut short by an empty buffer is spread over its period, as a beam that slowed down
    // rather than one that went dark. Nothing happens while off.
    void play(std::span<const quorvane::protocol::DacPoint> frame, std::uint32_t point_rate = 0);
    // After the frames of an update, `since_last` of the window's time after the update before:
    // moves the picture's time on and develops the picture if it has changed. Whether it has: new
    // light, light still fading, or warnings that came or went. Once everything has faded and
    // no frame comes, it stays false, and the window need not be drawn again.
    [[nodiscard]] bool advance(std::chrono::nanoseconds since_last);

    // The picture as of the latest `advance`: the afterglow's raster, developed. Empty while off.
    [[nodiscard]] const framework::Image& picture() const;
    // The parts of the picture outside which it is black.
    [[nodiscard]] std::span<const framework::PixelBox> picture_parts() const;
    // The warnings as of the latest frame or `advance`.
    [[nodiscard]] std::span<const beam::DwellSpot> dwell_spots() const;
    [[nodiscard]] std::optional<beam::SmallFigure> small_figure() const;
    [[nodiscard]] BeamFigures figures() const;

    // Seconds: the picture's time, on the timeline where the light lies, and the playback
    // simulated since the view was turned on. Points simulated since then.
    [[nodiscard]] double picture_time() const;
    [[nodiscard]] double seconds_played() const;
    [[nodiscard]] std::uint64_t points_played() const;

private:
    struct Running;

    void develop();

    BeamSettings m_settings;
    std::uint32_t m_frame_rate;
    // Held apart so that the model, which is moved on every event, moves one pointer.
    std::unique_ptr<Running> m_running;
    framework::Image m_no_picture;
};

}
