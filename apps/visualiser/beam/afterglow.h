#pragma once

// The picture of the beam: the light of the deposits, added up in a raster of cells and fading
// with an exponential afterglow, as the eye or a camera integrates a scanned beam. The raster is
// developed into 8-bit pixels through an exposure, ready to upload as a texture.
//
// The light is kept in floating point on the CPU rather than blended on the GPU, because the
// window's renderer only has 8-bit targets: added there, a dwell point saturates long before a
// fast line shows, and fading by repeated multiplication leaves traces that never go out. Fading
// costs nothing per frame here: each deposit is added with a weight that grows with its time,
// e^(t/τ), and the whole raster is brought down by e^(-t/τ) only when it is developed; every
// few dozen τ the weights are rebased so that they stay within range.

#include "beam/simulation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace visualiser::beam {

// About the eye's own persistence.
inline constexpr double DEFAULT_PERSISTENCE = 0.040;
// Shorter afterglows than this would need rebasing more than once a frame; persistences
// outside the range are held at its ends.
inline constexpr double MIN_PERSISTENCE = 0.001;
inline constexpr double MAX_PERSISTENCE = 10.0;

// A frame whose lit path is ten picture widths long, traced over and over at full colour,
// develops at half brightness; a still point develops white.
inline constexpr float DEFAULT_EXPOSURE = 10.0f;

// x / (1 + x): light adds linearly while faint and saturates smoothly beyond 1, so that a dwell
// point is brighter than a line however bright the line is.
[[nodiscard]] inline float response_curve(float x)
{
    return x / (1.0f + x);
}

// The brightness, from 0 to 1, of a channel of light density `density` (see `Afterglow`):
// the response curve at exposure × density, which is half brightness at a density of
// 1 / exposure.
[[nodiscard]] inline float expose(float density, float exposure)
{
    return response_curve(std::max(density * exposure, 0.0f));
}

// A rectangle of cells: `width` columns from `column`, `height` rows from `row`, row 0 the top.
struct CellArea {
    int column { 0 };
    int row { 0 };
    int width { 0 };
    int height { 0 };

    friend bool operator==(const CellArea&, const CellArea&) = default;
};

class Afterglow {
public:
    // The raster is watched in square tiles of this many cells a side, so that developing can
    // pass over the dark ones.
    static constexpr int TILE = 16;

    // A raster of `width` × `height` cells over the DAC's range, mapped as the exact view maps it
    // onto a window: +32767 at the right and top edges, -32767 at the left and bottom ones.
    // Row 0 is the top. Sizes below 1 are taken as 1.
    Afterglow(int width, int height, double persistence = DEFAULT_PERSISTENCE);

    [[nodiscard]] int width() const { return m_width; }
    [[nodiscard]] int height() const { return m_height; }
    [[nodiscard]] double persistence() const { return m_persistence; }
    // Keeps the light that is there; from now on it fades at the new rate.
    void set_persistence(double seconds);

    // Adds each deposit's energy along its segment, at the end of its time step. Light that
    // falls outside the raster is lost. Deposits come in the order of their times; one from long
    // before the latest (a new simulation, whose clock starts again) clears the raster first.
    void add(std::span<const Deposit> deposits);
    // Takes all the light away.
    void clear();

    // The energy in a cell at `time`, faded from when it came: the cell at `column` from the
    // left and `row` from the top.
    [[nodiscard]] Energy energy(int column, int row, double time) const;
    // The energy in the whole raster at `time`.
    [[nodiscard]] Energy total(double time) const;

    // A cell's light density at `time`: its energy over the persistence (the beam's share of time
    // in the cell, at full colour) divided by the cell's size as a share of the picture,
    // 1 / √(width × height). A line across the picture that the beam keeps tracing at full colour
    // has density 1 wherever it runs, summed across its width, whatever the raster's size.
    [[nodiscard]] float density_per_energy() const;

    // Develops the raster at `time` into `pixels`: `height` rows of `width` pixels, each four
    // bytes red, green, blue and 255 (SDL_PIXELFORMAT_RGBA32), each row starting `pitch` bytes
    // after the one above it. Writes nothing and returns false unless `pixels` holds
    // (height - 1) × pitch + width × 4 bytes and `pitch` is at least width × 4.
    [[nodiscard]] bool develop(
        double time, float exposure, std::span<std::uint8_t> pixels, std::size_t pitch) const;
    // The parts of the raster outside which `develop` at `time` gives black pixels: along each
    // row of tiles, from the top, each run of tiles with light to show, left to right. Looks at
    // the tiles only. A picture is mostly dark, and a renderer that draws only these parts of it
    // saves the rest; with none, the light has faded out, and a picture that shows it need not be
    // drawn again until more comes.
    void lit_areas(double time, float exposure, std::vector<CellArea>& areas) const;

private:
    // A cell's four floats as one vector, for the compiler to keep in one register.
    using Floats = float __attribute__((vector_size(16)));

    void add_at(float column, float row, const Floats& light);
    void rebase(double time);
    [[nodiscard]] float fading_to(double time) const;

    int m_width;
    int m_height;
    double m_persistence;
    // Four floats a cell, red, green, blue and one unused, so that a cell is one vector and a
    // row maps straight onto its pixels; rows from the top. A cell holds its energy at
    // `m_epoch`, faded or grown to there: its energy at t is the value times e^(-(t - m_epoch)/τ).
    std::vector<float> m_cells;
    double m_epoch { 0.0 };
    // Per tile, rows of tiles from the top, the largest value of its cells: a bound that holds
    // until the next rebase, since values only grow in between.
    int m_tiles_across;
    std::vector<float> m_tile_peaks;
    // The time of the latest deposit, to which a change of persistence rebases.
    double m_latest { 0.0 };
};

}
