#include "beam/dwell.h"

#include <algorithm>
#include <cmath>

namespace visualiser::beam {

namespace {

constexpr double BUCKET_SECONDS = DWELL_WINDOW_SECONDS / DWELL_WINDOW_BUCKETS;
constexpr float FULL_SCALE = 65536.0f;

std::int64_t bucket_of(double time)
{
    return static_cast<std::int64_t>(std::floor(time / BUCKET_SECONDS));
}

std::size_t slot_of(std::int64_t bucket)
{
    return static_cast<std::size_t>(
        ((bucket % DWELL_WINDOW_BUCKETS) + DWELL_WINDOW_BUCKETS) % DWELL_WINDOW_BUCKETS);
}

}

DwellMonitor::DwellMonitor(const DwellSettings& settings)
    : m_settings { std::clamp(settings.radius, MIN_DWELL_RADIUS, MAX_DWELL_RADIUS),
        settings.threshold }
    , m_cells_across(static_cast<int>(std::ceil(FULL_SCALE / m_settings.radius)))
    , m_window(std::size_t(m_cells_across) * std::size_t(m_cells_across))
    , m_buckets_holding(m_window.size(), 0)
    , m_buckets(DWELL_WINDOW_BUCKETS)
    , m_current_entry(m_window.size(), -1)
    , m_visited(m_window.size(), 0)
{
}

void DwellMonitor::clear()
{
    for (auto& bucket : m_buckets)
        bucket.clear();
    std::fill(m_window.begin(), m_window.end(), Sums {});
    std::fill(m_buckets_holding.begin(), m_buckets_holding.end(), 0);
    std::fill(m_current_entry.begin(), m_current_entry.end(), -1);
    m_spots.clear();
}

std::uint32_t DwellMonitor::cell_of(Position position) const
{
    auto index = [this](float coordinate) {
        float cell = std::floor((coordinate + FULL_SCALE * 0.5f) / m_settings.radius);
        // Also takes a coordinate that is not a number to the first cell.
        if (!(cell >= 0.0f))
            return 0;
        return std::min(
            static_cast<int>(std::min(cell, float(m_cells_across))), m_cells_across - 1);
    };
    return static_cast<std::uint32_t>(index(position.y) * m_cells_across + index(position.x));
}

void DwellMonitor::move_to_bucket(std::int64_t bucket)
{
    if (bucket < m_bucket) {
        // Playback time went back, to a new simulation: start again from there.
        clear();
        m_bucket = bucket;
        return;
    }
    if (bucket == m_bucket)
        return;
    for (const Entry& entry : m_buckets[slot_of(m_bucket)])
        m_current_entry[entry.cell] = -1;
    // Each bucket entered takes the slot of the one that leaves the window by it.
    std::int64_t first = std::max(m_bucket + 1, bucket - DWELL_WINDOW_BUCKETS + 1);
    for (std::int64_t entered = first; entered <= bucket; ++entered) {
        std::vector<Entry>& leaving = m_buckets[slot_of(entered)];
        for (const Entry& entry : leaving) {
            Sums& window = m_window[entry.cell];
            if (--m_buckets_holding[entry.cell] == 0) {
                window = Sums {};
            } else {
                window.seconds -= entry.sums.seconds;
                window.x_seconds -= entry.sums.x_seconds;
                window.y_seconds -= entry.sums.y_seconds;
            }
        }
        leaving.clear();
    }
    m_bucket = bucket;
}

void DwellMonitor::add(std::span<const Deposit> deposits, double until)
{
    for (const Deposit& deposit : deposits) {
        move_to_bucket(bucket_of(deposit.time));
        const Energy& energy = deposit.energy;
        if (!(energy.r > 0.0f || energy.g > 0.0f || energy.b > 0.0f))
            continue;
        double seconds = deposit.seconds;
        double x = 0.5 * (double(deposit.from.x) + double(deposit.to.x));
        double y = 0.5 * (double(deposit.from.y) + double(deposit.to.y));
        std::uint32_t cell = cell_of(Position { float(x), float(y) });

        std::vector<Entry>& entries = m_buckets[slot_of(m_bucket)];
        std::int32_t& index = m_current_entry[cell];
        if (index < 0) {
            index = static_cast<std::int32_t>(entries.size());
            entries.push_back(Entry { .cell = cell, .sums = {} });
            ++m_buckets_holding[cell];
        }
        for (Sums* sums : { &entries[std::size_t(index)].sums, &m_window[cell] }) {
            sums->seconds += seconds;
            sums->x_seconds += x * seconds;
            sums->y_seconds += y * seconds;
        }
    }
    move_to_bucket(bucket_of(until));
    find_spots();
}

DwellMonitor::Sums DwellMonitor::block(int left, int bottom) const
{
    Sums total;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const Sums& cell = m_window[std::size_t((bottom + dy) * m_cells_across + left + dx)];
            total.seconds += cell.seconds;
            total.x_seconds += cell.x_seconds;
            total.y_seconds += cell.y_seconds;
        }
    }
    return total;
}

void DwellMonitor::find_spots()
{
    m_spots.clear();
    m_candidates.clear();
    if (++m_pass == 0) {
        std::fill(m_visited.begin(), m_visited.end(), 0);
        m_pass = 1;
    }
    const int last_block = m_cells_across - 2;

    // Blocks are named by their bottom-left cell; only blocks around a cell lit in the window
    // can be over threshold.
    for (const std::vector<Entry>& bucket : m_buckets) {
        for (const Entry& entry : bucket) {
            int column = int(entry.cell) % m_cells_across;
            int row = int(entry.cell) / m_cells_across;
            for (int bottom = std::max(row - 1, 0); bottom <= std::min(row, last_block); ++bottom) {
                for (int left = std::max(column - 1, 0); left <= std::min(column, last_block);
                     ++left) {
                    std::uint32_t name = std::uint32_t(bottom * m_cells_across + left);
                    if (m_visited[name] == m_pass)
                        continue;
                    m_visited[name] = m_pass;
                    if (block(left, bottom).seconds > m_settings.threshold)
                        m_candidates.push_back(name);
                }
            }
        }
    }

    // One spot per cluster: a block is reported unless a block overlapping it holds more, or as
    // much and comes first.
    for (std::uint32_t name : m_candidates) {
        int left = int(name) % m_cells_across;
        int bottom = int(name) / m_cells_across;
        Sums sums = block(left, bottom);
        bool strongest = true;
        for (int dy = -1; dy <= 1 && strongest; ++dy) {
            for (int dx = -1; dx <= 1 && strongest; ++dx) {
                int other_left = left + dx;
                int other_bottom = bottom + dy;
                if ((dx == 0 && dy == 0) || other_left < 0 || other_bottom < 0
                    || other_left > last_block || other_bottom > last_block)
                    continue;
                double other = block(other_left, other_bottom).seconds;
                bool first = other_bottom * m_cells_across + other_left < int(name);
                if (other > sums.seconds || (other == sums.seconds && first))
                    strongest = false;
            }
        }
        if (strongest) {
            m_spots.push_back(DwellSpot {
                .position = Position { float(sums.x_seconds / sums.seconds),
                    float(sums.y_seconds / sums.seconds) },
                .seconds = sums.seconds,
            });
        }
    }
    std::sort(m_spots.begin(), m_spots.end(),
        [](const DwellSpot& a, const DwellSpot& b) { return a.seconds > b.seconds; });
}

}
