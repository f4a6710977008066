/*
 * Turns the lit deposits of playback into two kinds of warning: places where the beam dwells and a
 * figure that stays too small. Each lit deposit goes through the dwell watch, which slides a
 * window of `max_dwell` along the current stretch of light, and into a ring of time buckets that
 * remember where light fell. When a batch is in, `judge` moves the clock on, lets old warnings
 * expire and measures the figure. All of this state relies on time moving forward, so a step back
 * clears it.
 */
#include "beam/warnings.h"

#include <algorithm>
#include <cmath>

namespace visualiser::beam {

namespace {

// The divisor has to equal `FIGURE_BUCKETS`, or the ring would cover a different length of
// playback than `FIGURE_SPAN`.
constexpr double BUCKET_SECONDS = FIGURE_SPAN / 10.0;

// Rounds down rather than towards zero, so that buckets on both sides of time 0 are equally long:
// 0.034 s falls in bucket 3.
std::int64_t bucket_of(double time)
{
    return static_cast<std::int64_t>(std::floor(time / BUCKET_SECONDS));
}

bool lit(const Deposit& deposit)
{
    return deposit.energy.r > 0.0f || deposit.energy.g > 0.0f || deposit.energy.b > 0.0f;
}

Extent around(Position a, Position b)
{
    return Extent { Position { std::min(a.x, b.x), std::min(a.y, b.y) },
        Position { std::max(a.x, b.x), std::max(a.y, b.y) } };
}

// An empty extent takes `more` whole; growing from a zero rectangle instead would always draw the
// centre of the projection in.
void extend(std::optional<Extent>& extent, const Extent& more)
{
    if (!extent) {
        extent = more;
        return;
    }
    extent->low
        = Position { std::min(extent->low.x, more.low.x), std::min(extent->low.y, more.low.y) };
    extent->high
        = Position { std::max(extent->high.x, more.high.x), std::max(extent->high.y, more.high.y) };
}

double distance(Position a, Position b)
{
    return std::hypot(double(a.x) - double(b.x), double(a.y) - double(b.y));
}

}

// The size may go down to 0, the value that turns the small-figure check off; the speed and the
// dwell stay above 0.
WarningSettings within_range(const WarningSettings& settings)
{
    return WarningSettings {
        .min_scan_speed
        = std::clamp(settings.min_scan_speed, MIN_SCAN_SPEED_LOW, MIN_SCAN_SPEED_HIGH),
        .max_dwell = std::clamp(settings.max_dwell, MAX_DWELL_LOW, MAX_DWELL_HIGH),
        .min_figure_size = std::clamp(settings.min_figure_size, 0.0, MIN_FIGURE_SIZE_HIGH),
    };
}

// Adding 3, 5, 4 to a largest leaves 5, 4: the 5 removes the 3, which could never be the largest
// again, and the 4 waits to take over once the 5 is too old. An equal sample also gives way, since
// the newer one stays in the window longer.
void WarningMonitor::Extreme::add(double time, float value)
{
    while (!m_samples.empty()
        && (m_largest ? m_samples.back().value <= value : m_samples.back().value >= value))
        m_samples.pop_back();
    m_samples.push_back(Sample { time, value });
}

// The last sample stays however old it is, because `value()` reads the front without checking that
// there is one.
void WarningMonitor::Extreme::drop_before(double time)
{
    while (m_samples.size() > 1 && m_samples.front().time < time)
        m_samples.pop_front();
}

WarningMonitor::WarningMonitor(const WarningSettings& settings)
    : m_settings(within_range(settings))
    , m_playing_since(0.0)
    , m_figure(FIGURE_BUCKETS)
{
}

// The buckets must go too: once the new clock reached their old indices, their light would pass
// for recent.
void WarningMonitor::restart_at(double time)
{
    end_stretch();
    m_spots.clear();
    std::fill(m_figure.begin(), m_figure.end(), Bucket {});
    m_small_figure.reset();
    m_until = time;
    m_playing_since = time;
}

// Ends only the measurement in progress; spots already noted stay until they expire.
void WarningMonitor::end_stretch()
{
    m_stretch_start.reset();
    for (Extreme* extreme : { &m_right, &m_left, &m_top, &m_bottom })
        extreme->clear();
    m_dwelling_since.reset();
}

// Joins the dwell to the first spot within the radius, not the nearest, so a place that is dwelt
// on again and again remains one warning.
void WarningMonitor::note_dwell(Position where, double seconds, double now)
{
    auto near = std::find_if(m_spots.begin(), m_spots.end(),
        [&](const DwellSpot& spot) { return distance(spot.position, where) <= DWELL_SPOT_RADIUS; });
    if (near == m_spots.end()) {
        m_spots.push_back(DwellSpot { .position = where, .seconds = seconds, .last_seen = now });
        return;
    }
    // The beam may still be settling as it begins to dwell: the spot follows it while it does.
    near->position = where;
    // Visits are not added up: dwells of 0.6 ms and 0.9 ms at one spot read as 0.9 ms.
    near->seconds = std::max(near->seconds, seconds);
    near->last_seen = now;
}

void WarningMonitor::watch_dwell(const Deposit& deposit)
{
    // Successive lit steps meet but for rounding, whereas a dark step of the same length leaves a
    // gap of a whole step; half a step tells the two apart.
    const double start = deposit.time;
    const double end = deposit.time + double(deposit.seconds);
    // A dark step between two lit ones ends the stretch: a blanked beam does not dwell.
    if (m_stretch_start && std::abs(start - m_stretch_end) > 0.5 * double(deposit.seconds))
        end_stretch();
    // A new stretch also takes in the point it sets out from; every later sample is the end of a
    // step.
    if (!m_stretch_start) {
        m_stretch_start = start;
        m_right.add(start, deposit.from.x);
        m_left.add(start, deposit.from.x);
        m_top.add(start, deposit.from.y);
        m_bottom.add(start, deposit.from.y);
    }
    m_stretch_end = end;
    m_right.add(end, deposit.to.x);
    m_left.add(end, deposit.to.x);
    m_top.add(end, deposit.to.y);
    m_bottom.add(end, deposit.to.y);
    const double window_start = end - m_settings.max_dwell;
    for (Extreme* extreme : { &m_right, &m_left, &m_top, &m_bottom })
        extreme->drop_before(window_start);
    // Before the stretch has lasted `max_dwell` the box covers too little time, and even a fast
    // beam could look slow in it.
    if (end - *m_stretch_start < m_settings.max_dwell)
        return;

    // Over the latest `max_dwell` the beam stayed within a box whose diagonal is shorter than
    // the way it would go at the minimum speed: it went slower than that on the whole, whichever
    // way it wandered or rang.
    const double reach = m_settings.min_scan_speed * m_settings.max_dwell;
    // With the default settings `reach` is 655360 × 0.0005, about 328 units: a box of 200 by 200,
    // with a diagonal of about 283, is a dwell, and one of 300 by 300 is not.
    const double width = double(m_right.value()) - double(m_left.value());
    const double height = double(m_top.value()) - double(m_bottom.value());
    if (std::hypot(width, height) >= reach) {
        m_dwelling_since.reset();
        return;
    }
    // Dated back to the start of the window, since the beam was slow all through it; the first
    // report is thus already `max_dwell` long.
    if (!m_dwelling_since)
        m_dwelling_since = window_start;
    const Position middle { 0.5f * (m_left.value() + m_right.value()),
        0.5f * (m_bottom.value() + m_top.value()) };
    note_dwell(middle, end - *m_dwelling_since, end);
}

void WarningMonitor::add_to_figure(const Deposit& deposit)
{
    // Time 0.234 s has index 23 and slot 3; if the slot still holds index 13, it is emptied first.
    // The double remainder keeps the slot in range for negative indices.
    const std::int64_t index = bucket_of(deposit.time);
    Bucket& bucket
        = m_figure[std::size_t(((index % FIGURE_BUCKETS) + FIGURE_BUCKETS) % FIGURE_BUCKETS)];
    if (bucket.index != index)
        bucket = Bucket { index, std::nullopt };
    extend(bucket.lit, around(deposit.from, deposit.to));
}

void WarningMonitor::add(std::span<const Deposit> deposits, double until)
{
    // An empty batch has only its end to go by. The small tolerance below keeps rounding from
    // passing for a step back in time.
    const double from = deposits.empty() ? until : std::min(deposits.front().time, until);
    // Playback time went back, to a new simulation: start again from there.
    if (from < m_until - 1e-9)
        restart_at(from);
    // Playback after a pause goes on from where the pause ended.
    if (!m_playing_since)
        m_playing_since = m_until;
    for (const Deposit& deposit : deposits) {
        if (!lit(deposit))
            continue;
        watch_dwell(deposit);
        add_to_figure(deposit);
    }
    judge(until);
}

void WarningMonitor::idle_until(double until)
{
    if (until < m_until - 1e-9)
        restart_at(until);
    // Light after the pause begins a new stretch, even at the same place.
    end_stretch();
    m_playing_since.reset();
    judge(until);
}

void WarningMonitor::judge(double until)
{
    m_until = until;
    std::erase_if(
        m_spots, [&](const DwellSpot& spot) { return spot.last_seen < until - WARNING_HOLD; });
    std::sort(m_spots.begin(), m_spots.end(),
        [](const DwellSpot& a, const DwellSpot& b) { return a.seconds > b.seconds; });

    // Judged only over a whole span of playback, so that the first part of a figure is not taken
    // for all of it.
    if (m_settings.min_figure_size > 0.0 && m_playing_since
        && until - *m_playing_since >= FIGURE_SPAN - 1e-9) {
        // At 1.234 s the newest bucket is 123 and the ten that count are 114 to 123. The newest is
        // usually still filling, so they cover slightly less than the full span.
        const std::int64_t newest = bucket_of(until);
        std::optional<Extent> lit;
        for (const Bucket& bucket : m_figure) {
            // Dark playback leaves slots unwritten, so a slot may hold light from long ago; its
            // index shows whether it still counts.
            if (bucket.lit && bucket.index > newest - FIGURE_BUCKETS && bucket.index <= newest)
                extend(lit, *bucket.lit);
        }
        // Both sides must be too short, so a long thin line is not a small figure, and with
        // nothing lit there is no figure to judge.
        if (lit && lit->width() < m_settings.min_figure_size
            && lit->height() < m_settings.min_figure_size)
            m_small_figure = SmallFigure { .extent = *lit, .last_seen = until };
    }
    if (m_small_figure && m_small_figure->last_seen < until - WARNING_HOLD)
        m_small_figure.reset();
}

}
