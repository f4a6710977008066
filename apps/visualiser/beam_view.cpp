/*
 * Turns frames of DAC points into a picture of the beam's light and into warnings about it. `play`
 * runs a frame through the simulation and hands the same deposits to the afterglow and the warning
 * monitor; `advance` then notices when frames have stopped coming and redraws the picture if it
 * may have changed. The simulation's clock moves only while points play, so an offset carries its
 * times onto a timeline that also includes the pauses. All of this state lives in `Running`, which
 * exists only while the view is on; when it is off, frames are ignored and the accessors return
 * empty or zero values.
 */
#include "beam_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace visualiser {

struct BeamView::Running {
    Running(const BeamSettings& settings, RasterSize size)
        : simulation(settings.simulation)
        , afterglow(size.width, size.height, settings.persistence)
        , warnings(settings.warnings)
    {
        // Sized from the afterglow itself, so that the raster and the pixel buffer it is developed
        // into agree.
        picture.width = afterglow.width();
        picture.height = afterglow.height();
        picture.pixels.assign(
            std::size_t(picture.width) * std::size_t(picture.height), framework::Rgba8 {});
    }

    beam::Simulation simulation;
    beam::Afterglow afterglow;
    beam::WarningMonitor warnings;
    // Scratch for each frame's deposits, kept for its storage.
    std::vector<beam::Deposit> deposits;
    framework::Image picture;
    std::vector<beam::CellArea> lit_areas;
    std::vector<framework::PixelBox> picture_parts;

    // Added to the simulation's times to put them on the timeline of the light: it grows by each
    // pause, so that the light after a pause comes after the fading during it.
    double offset { 0.0 };
    // The picture's time on that timeline.
    double shown { 0.0 };
    // Seconds of the window's time since the last frame, and whether that has made a pause.
    double waited { 0.0 };
    bool paused { false };
    // Set by `play` and taken by `advance`, so several frames played between two calls of
    // `advance` cost one redraw.
    bool fed { false };

    // The rate the last frame was played at, which is an estimate if the frame came without one.
    std::uint32_t point_rate { 0 };
    std::uint64_t points_played { 0 };
    double seconds_warned { 0.0 };

    // Moves the picture's time on, counting the time under a warning.
    void show_at(double time)
    {
        // The whole interval counts or not by the warnings that stand at the call. `play`
        // therefore adds its deposits first, so that a frame that raises a warning counts in full,
        // and `advance` calls this before letting warnings run out, so that the time up to then
        // still counts.
        if (warnings.warning())
            seconds_warned += time - shown;
        shown = time;
    }
};

// Each side comes out between 1 and 16384 cells; the upper limit also keeps the conversion to int
// in range for a huge or infinite size.
RasterSize raster_size(float window_width, float window_height)
{
    auto cells = [](float points) {
        float scaled = std::round(points * RASTER_CELLS_PER_POINT);
        // Also takes a size that is not a number to one cell.
        if (!(scaled >= 1.0f))
            return 1;
        return static_cast<int>(std::min(scaled, 16384.0f));
    };
    return RasterSize { cells(window_width), cells(window_height) };
}

// The frame rate is held at 1 or more because `advance` divides by it and `play` estimates point
// rates from it.
BeamView::BeamView(const BeamSettings& settings, std::uint32_t frame_rate)
    : m_settings(settings)
    , m_frame_rate(std::max<std::uint32_t>(frame_rate, 1))
{
    // The limited values are stored, so that `figures` reports the settings actually in use.
    m_settings.exposure = std::clamp(settings.exposure, MIN_EXPOSURE, MAX_EXPOSURE);
    m_settings.warnings = beam::within_range(settings.warnings);
}

// Defaulted here and not in the header, because destroying the owned `Running` needs its complete
// definition.
BeamView::BeamView(BeamView&&) noexcept = default;
BeamView& BeamView::operator=(BeamView&&) noexcept = default;
BeamView::~BeamView() = default;

// Turning on a view that is already on replaces everything: the light, the warnings, the clock and
// the counts start afresh.
void BeamView::turn_on(RasterSize size)
{
    m_running = std::make_unique<Running>(m_settings, size);
}

void BeamView::turn_off()
{
    m_running.reset();
}

// Light already on the raster is lost at a new size, but the scanners, the warnings, the timeline
// and the counts carry on.
void BeamView::resize(RasterSize size)
{
    if (!m_running
        || (size.width == m_running->afterglow.width()
            && size.height == m_running->afterglow.height()))
        return;
    Running& running = *m_running;
    running.afterglow = beam::Afterglow(size.width, size.height, m_settings.persistence);
    running.picture.width = running.afterglow.width();
    running.picture.height = running.afterglow.height();
    running.picture.pixels.assign(
        std::size_t(running.picture.width) * std::size_t(running.picture.height),
        framework::Rgba8 {});
    // The old boxes could reach outside the new picture.
    running.picture_parts.clear();
}

// Redraws at once at the picture's present time, so that a change shows even while no frames
// arrive.
void BeamView::set_exposure(float exposure)
{
    m_settings.exposure = std::clamp(exposure, MIN_EXPOSURE, MAX_EXPOSURE);
    if (m_running)
        develop();
}

// An empty frame is ignored altogether: it does not count as fed, so the wait for a pause goes on.
void BeamView::play(std::span<const quorvane::protocol::DacPoint> frame, std::uint32_t point_rate)
{
    if (!m_running || frame.empty())
        return;
    Running& running = *m_running;
    // A frame without a rate is taken to fill one frame period: 1000 points at 30 frames a second
    // give 30000 points a second. The product is formed in 64 bits and then capped, so it cannot
    // wrap.
    std::uint64_t estimated = std::uint64_t(frame.size()) * m_frame_rate;
    running.point_rate = point_rate != 0 ? point_rate
                                         : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                             estimated, std::numeric_limits<std::uint32_t>::max()));
    // If the simulation stopped at 2.0 s and the pause carried the picture to 5.0 s, the offset
    // becomes 3.0 and the new light starts at 5.0 s. This has to come before the simulation plays,
    // which moves its clock.
    if (running.paused) {
        running.offset = running.shown - running.simulation.time();
        running.paused = false;
    }

    running.deposits.clear();
    running.simulation.play(frame, running.point_rate, running.deposits);
    // Shifted before either consumer sees them, so that the light and the warnings share one
    // timeline with `shown`.
    for (beam::Deposit& deposit : running.deposits)
        deposit.time += running.offset;
    double until = running.simulation.time() + running.offset;
    running.afterglow.add(running.deposits);
    running.warnings.add(running.deposits, until);

    running.show_at(until);
    running.waited = 0.0;
    running.fed = true;
    running.points_played += frame.size();
}

bool BeamView::advance(std::chrono::nanoseconds since_last)
{
    if (!m_running)
        return false;
    Running& running = *m_running;
    // Noted before `idle_until` below, which may remove warnings; the comparison at the end
    // depends on it.
    const std::size_t spots_before = running.warnings.dwell_spots().size();
    const bool small_before = running.warnings.small_figure().has_value();
    const bool fed = std::exchange(running.fed, false);
    if (!fed) {
        // Up to the allowed number of frame periods the picture's time stands still, so that
        // frames arriving unevenly do not make it fade in between.
        running.waited += std::chrono::duration<double>(since_last).count();
        double late = running.waited - FRAME_PERIODS_BEFORE_A_PAUSE / double(m_frame_rate);
        if (late > 0.0) {
            // The time shown is worked out anew from the end of the last frame and the whole wait,
            // not added to call by call. The offset stays as it is until the next frame takes the
            // pause in.
            running.paused = true;
            running.show_at(running.simulation.time() + running.offset + late);
            // The warnings of a beam that has gone dark run out.
            running.warnings.idle_until(running.shown);
        }
    }
    // Warnings only come with frames; without them they can only go. A picture with light in it
    // changes as it fades.
    bool changed = fed || !running.picture_parts.empty()
        || running.warnings.dwell_spots().size() != spots_before
        || running.warnings.small_figure().has_value() != small_before;
    // The result tells the caller whether the picture was drawn again.
    if (changed)
        develop();
    return changed;
}

// Needs the view to be on; both callers check that first. The pixels and the lit areas are taken
// at the same time and exposure, so that the boxes fit the picture.
void BeamView::develop()
{
    Running& running = *m_running;
    framework::Image& picture = running.picture;
    // The pixels are handed over as plain bytes with rows of width × 4, which holds only if a
    // pixel has no padding.
    static_assert(sizeof(framework::Rgba8) == 4);
    std::span<std::uint8_t> bytes(
        reinterpret_cast<std::uint8_t*>(picture.pixels.data()), picture.pixels.size() * 4);
    (void)running.afterglow.develop(
        running.shown, m_settings.exposure, bytes, std::size_t(picture.width) * 4);
    // The raster's cells are the picture's pixels.
    running.afterglow.lit_areas(running.shown, m_settings.exposure, running.lit_areas);
    running.picture_parts.clear();
    for (const beam::CellArea& area : running.lit_areas)
        running.picture_parts.push_back(
            framework::PixelBox { area.column, area.row, area.width, area.height });
}

// The reference points into the running state while the view is on, so it must not be kept across
// `turn_off` or another `turn_on`.
const framework::Image& BeamView::picture() const
{
    return m_running ? m_running->picture : m_no_picture;
}

// Valid only until the next redraw, resize or switch on or off, since the list behind it is
// rebuilt or released.
std::span<const framework::PixelBox> BeamView::picture_parts() const
{
    if (!m_running)
        return {};
    return m_running->picture_parts;
}

// Refers to the monitor's own list, which changes as frames are played and as warnings run out.
std::span<const beam::DwellSpot> BeamView::dwell_spots() const
{
    if (!m_running)
        return {};
    return m_running->warnings.dwell_spots();
}

std::optional<beam::SmallFigure> BeamView::small_figure() const
{
    if (!m_running)
        return std::nullopt;
    return m_running->warnings.small_figure();
}

// The response is worked out from the settings and not asked of the simulation, so it is available
// while the view is off too.
BeamFigures BeamView::figures() const
{
    BeamFigures figures {
        .settings = m_settings,
        .response
        = beam::scanner_response(m_settings.simulation.scanner_kpps, m_settings.simulation.damping),
        .warnings = m_settings.warnings,
        .point_rate = 0,
        .dwell_warnings = 0,
        .small_figure = std::nullopt,
        .seconds_warned = 0.0,
    };
    if (m_running) {
        const beam::WarningMonitor& warnings = m_running->warnings;
        figures.point_rate = m_running->point_rate;
        figures.dwell_warnings = warnings.dwell_spots().size();
        // The longer side is the one reported, as it decides whether the figure counts as too
        // small.
        if (const auto& small = warnings.small_figure())
            figures.small_figure = std::max(small->extent.width(), small->extent.height());
        figures.seconds_warned = m_running->seconds_warned;
    }
    return figures;
}

// Includes the pauses, unlike `seconds_played`: after 2 s of frames and a pause that added 3 s,
// this gives 5 and the other 2.
double BeamView::picture_time() const
{
    return m_running ? m_running->shown : 0.0;
}

double BeamView::seconds_played() const
{
    return m_running ? m_running->simulation.time() : 0.0;
}

std::uint64_t BeamView::points_played() const
{
    return m_running ? m_running->points_played : 0;
}

}
