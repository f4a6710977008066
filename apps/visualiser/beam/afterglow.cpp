#include "beam/afterglow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace visualiser::beam {

namespace {

// The growing weights reach e^30 (about 10^13) before a rebase, far inside a float's range for
// any energy a cell can hold.
constexpr double REBASE_AFTER_PERSISTENCES = 30.0;
// What a rebase leaves of light faded below this is set to zero, so that cells long dark never
// sink into subnormal floats, which are slow to compute with.
constexpr float FADED_OUT = 1e-30f;

// A cell's four values, converted for its pixel.
using Ints = std::int32_t __attribute__((vector_size(16)));
using Bytes = std::uint8_t __attribute__((vector_size(4)));

// The largest value that the response curve takes to a zero byte: x / (1 + x) × 255 + 0.5 < 1,
// with a margin for rounding.
constexpr float DEVELOPS_BLACK_BELOW = 0.5f / 254.5f * 0.999f;

}

Afterglow::Afterglow(int width, int height, double persistence)
    : m_width(std::max(width, 1))
    , m_height(std::max(height, 1))
    , m_persistence(std::clamp(persistence, MIN_PERSISTENCE, MAX_PERSISTENCE))
    , m_cells(std::size_t(m_width) * std::size_t(m_height) * 4, 0.0f)
    , m_tiles_across((m_width + TILE - 1) / TILE)
    , m_tile_peaks(std::size_t(m_tiles_across) * std::size_t((m_height + TILE - 1) / TILE), 0.0f)
{
}

void Afterglow::set_persistence(double seconds)
{
    rebase(m_latest);
    m_persistence = std::clamp(seconds, MIN_PERSISTENCE, MAX_PERSISTENCE);
}

void Afterglow::clear()
{
    std::fill(m_cells.begin(), m_cells.end(), 0.0f);
    std::fill(m_tile_peaks.begin(), m_tile_peaks.end(), 0.0f);
}

float Afterglow::fading_to(double time) const
{
    return static_cast<float>(std::exp(-(time - m_epoch) / m_persistence));
}

void Afterglow::rebase(double time)
{
    // Tile by tile, passing over the dark ones: a tile's cells are no brighter than its peak,
    // so a peak that fades out takes all its cells to zero with it.
    float fading = fading_to(time);
    for (std::size_t tile = 0; tile < m_tile_peaks.size(); ++tile) {
        float& peak = m_tile_peaks[tile];
        if (peak == 0.0f)
            continue;
        peak *= fading;
        if (peak < FADED_OUT)
            peak = 0.0f;
        int first_column = int(tile % std::size_t(m_tiles_across)) * TILE;
        int first_row = int(tile / std::size_t(m_tiles_across)) * TILE;
        int last_column = std::min(first_column + TILE, m_width);
        int last_row = std::min(first_row + TILE, m_height);
        for (int row = first_row; row < last_row; ++row) {
            float* cells
                = &m_cells[(std::size_t(row) * std::size_t(m_width) + std::size_t(first_column))
                    * 4];
            for (std::size_t k = 0; k < std::size_t(last_column - first_column) * 4; ++k) {
                cells[k] *= fading;
                if (cells[k] < FADED_OUT)
                    cells[k] = 0.0f;
            }
        }
    }
    m_epoch = time;
}

void Afterglow::add(std::span<const Deposit> deposits)
{
    const float columns_per_unit = float(m_width) * 0.5f / 32767.0f;
    const float rows_per_unit = float(m_height) * 0.5f / 32767.0f;
    const float centre_column = float(m_width) * 0.5f;
    const float centre_row = float(m_height) * 0.5f;
    for (const Deposit& deposit : deposits) {
        double end = deposit.time + double(deposit.seconds);
        double growth = (end - m_epoch) / m_persistence;
        if (growth < -REBASE_AFTER_PERSISTENCES) {
            // Playback time went back, to a new simulation: what is there belongs to another
            // time line, and the new light would be added with a weight that rounds to nothing.
            clear();
            m_epoch = end;
            m_latest = end;
            growth = 0.0;
        }
        m_latest = std::max(m_latest, end);
        if (growth > REBASE_AFTER_PERSISTENCES) {
            rebase(end);
            growth = 0.0;
        }
        float weight = static_cast<float>(std::exp(growth));

        float from_column = centre_column + deposit.from.x * columns_per_unit;
        float from_row = centre_row - deposit.from.y * rows_per_unit;
        float to_column = centre_column + deposit.to.x * columns_per_unit;
        float to_row = centre_row - deposit.to.y * rows_per_unit;
        float d_column = to_column - from_column;
        float d_row = to_row - from_row;

        // Samples at most a cell apart, each spread over the four cells around it, so that the
        // light lands where the segment runs and adds up to the deposit's whole energy.
        float length = std::sqrt(d_column * d_column + d_row * d_row);
        int samples = std::isfinite(length) ? std::max(1, int(std::ceil(length))) : 1;
        float share = weight / float(samples);
        Floats light = { deposit.energy.r * share, deposit.energy.g * share,
            deposit.energy.b * share, 0.0f };
        for (int n = 0; n < samples; ++n) {
            float along = (float(n) + 0.5f) / float(samples);
            add_at(from_column + d_column * along, from_row + d_row * along, light);
        }
    }
}

void Afterglow::add_at(float column, float row, const Floats& light)
{
    // Cell centres sit at half-integers: a sample on a centre lands wholly in that cell.
    float u = column - 0.5f;
    float v = row - 0.5f;
    if (!(u > -1.0f && u < float(m_width) && v > -1.0f && v < float(m_height)))
        return;
    int left = int(std::floor(u));
    int top = int(std::floor(v));
    float right_share = u - float(left);
    float bottom_share = v - float(top);
    const float shares[2][2] = {
        { (1.0f - right_share) * (1.0f - bottom_share), right_share * (1.0f - bottom_share) },
        { (1.0f - right_share) * bottom_share, right_share * bottom_share },
    };
    for (int dy = 0; dy < 2; ++dy) {
        int cell_row = top + dy;
        if (cell_row < 0 || cell_row >= m_height)
            continue;
        for (int dx = 0; dx < 2; ++dx) {
            int cell_column = left + dx;
            if (cell_column < 0 || cell_column >= m_width)
                continue;
            float* cell
                = &m_cells[(std::size_t(cell_row) * std::size_t(m_width) + std::size_t(cell_column))
                    * 4];
            Floats value;
            std::memcpy(&value, cell, sizeof value);
            value += light * shares[dy][dx];
            std::memcpy(cell, &value, sizeof value);
            float& peak = m_tile_peaks[std::size_t(cell_row / TILE) * std::size_t(m_tiles_across)
                + std::size_t(cell_column / TILE)];
            peak = std::max({ peak, value[0], value[1], value[2] });
        }
    }
}

Energy Afterglow::energy(int column, int row, double time) const
{
    if (column < 0 || column >= m_width || row < 0 || row >= m_height)
        return Energy {};
    const float* cell
        = &m_cells[(std::size_t(row) * std::size_t(m_width) + std::size_t(column)) * 4];
    float fading = fading_to(time);
    return Energy { cell[0] * fading, cell[1] * fading, cell[2] * fading };
}

Energy Afterglow::total(double time) const
{
    double sums[4] = { 0.0, 0.0, 0.0, 0.0 };
    for (std::size_t k = 0; k < m_cells.size(); ++k)
        sums[k % 4] += m_cells[k];
    double fading = std::exp(-(time - m_epoch) / m_persistence);
    return Energy { float(sums[0] * fading), float(sums[1] * fading), float(sums[2] * fading) };
}

float Afterglow::density_per_energy() const
{
    return static_cast<float>(std::sqrt(double(m_width) * double(m_height)) / m_persistence);
}

void Afterglow::lit_areas(double time, float exposure, std::vector<CellArea>& areas) const
{
    areas.clear();
    const float scale = std::max(exposure, 0.0f) * density_per_energy() * fading_to(time);
    const int tile_rows = int(m_tile_peaks.size()) / m_tiles_across;
    for (int tile_row = 0; tile_row < tile_rows; ++tile_row) {
        const float* peaks = &m_tile_peaks[std::size_t(tile_row) * std::size_t(m_tiles_across)];
        int row = tile_row * TILE;
        int height = std::min(TILE, m_height - row);
        for (int tile = 0; tile < m_tiles_across;) {
            if (peaks[tile] * scale < DEVELOPS_BLACK_BELOW) {
                ++tile;
                continue;
            }
            int first = tile;
            while (tile < m_tiles_across && !(peaks[tile] * scale < DEVELOPS_BLACK_BELOW))
                ++tile;
            int column = first * TILE;
            areas.push_back(
                CellArea { column, row, std::min(tile * TILE, m_width) - column, height });
        }
    }
}

bool Afterglow::develop(
    double time, float exposure, std::span<std::uint8_t> pixels, std::size_t pitch) const
{
    std::size_t row_bytes = std::size_t(m_width) * 4;
    if (pitch < row_bytes || pixels.size() < (std::size_t(m_height) - 1) * pitch + row_bytes)
        return false;
    // Exposure and density folded into one factor, so that each value takes one multiplication
    // before the response curve. A cell's four floats are curved and converted to its pixel's
    // four bytes together (the compiler does not vectorise the plain loop by itself), the alpha
    // byte written over afterwards. A tile whose brightest value develops black is filled without
    // reading its cells: most of a picture is dark, and reading the raster is most of the cost.
    const float scale = std::max(exposure, 0.0f) * density_per_energy() * fading_to(time);
    const Bytes black = { 0, 0, 0, 255 };
    for (int row = 0; row < m_height; ++row) {
        const float* cells = &m_cells[std::size_t(row) * std::size_t(m_width) * 4];
        std::uint8_t* out = pixels.data() + std::size_t(row) * pitch;
        const float* peaks = &m_tile_peaks[std::size_t(row / TILE) * std::size_t(m_tiles_across)];
        for (int tile = 0; tile < m_tiles_across; ++tile) {
            int first = tile * TILE;
            int last = std::min(first + TILE, m_width);
            if (peaks[tile] * scale < DEVELOPS_BLACK_BELOW) {
                for (int column = first; column < last; ++column)
                    std::memcpy(out + std::size_t(column) * 4, &black, sizeof black);
                continue;
            }
            for (int column = first; column < last; ++column) {
                Floats x;
                std::memcpy(&x, cells + std::size_t(column) * 4, sizeof x);
                x *= scale;
                Floats level = x / (1.0f + x) * 255.0f + 0.5f;
                Bytes pixel = __builtin_convertvector(__builtin_convertvector(level, Ints), Bytes);
                pixel[3] = 255;
                std::memcpy(out + std::size_t(column) * 4, &pixel, sizeof pixel);
            }
        }
    }
    return true;
}

}
