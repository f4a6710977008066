#pragma once

// What the whole screen must show for a frame of points: every pixel is either certainly on one
// of the drawn lines, certainly off all of them, or close enough to an edge that rasterisation
// may go either way. The model is independent of the application's code: the mapping and the line
// shape are written out again here from what the window is meant to show.

#include "e2e/screen.h"

#include <quorvane/protocol/command.h>

#include <span>
#include <string>
#include <vector>

namespace e2e {

// A line as the window draws it, in pixels from the screen's top-left corner, y downwards.
struct PixelLine {
    double x0 { 0.0 };
    double y0 { 0.0 };
    double x1 { 0.0 };
    double y1 { 0.0 };
    Rgb8 colour;
};

// The lines that a window of `width` x `height` pixels, covering the screen from its top-left
// corner, draws for `points`: one per consecutive pair, coloured by the first point of the pair,
// except where that colour is black.
[[nodiscard]] std::vector<PixelLine> expected_lines(
    std::span<const quorvane::protocol::DacPoint> points, int width, int height);

struct Comparison {
    std::size_t mismatches { 0 };
    // Pixels whose colour is certain because they lie well inside a line, and of those how many
    // show a colour other than black: shows that the comparison was not vacuous.
    std::size_t certain_line_pixels { 0 };
    // The first few mismatches, one line each.
    std::string first_mismatches;
};

// Compares every pixel of `shot` against `lines` drawn in order over a black background.
[[nodiscard]] Comparison compare(const Screenshot& shot, const std::vector<PixelLine>& lines);

}
