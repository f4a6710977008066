#pragma once

#include "framework/app.h"
#include "framework/draw.h"
#include "framework/frame.h"
#include "framework/geometry.h"

#include <quorvane/protocol/command.h>

#include <span>

namespace visualiser {

// Where a point lands when the picture fills `area` of the window (the whole window, or the part
// beside the panel): the DAC's full range spans the area, so 32767 is its right or top edge and
// -32768 a fraction of a point beyond the left or bottom one.
[[nodiscard]] framework::Vec2 window_position(
    const quorvane::protocol::DacPoint& point, framework::Rect area);
[[nodiscard]] framework::Rgb colour(const quorvane::protocol::DacPoint& point);

// Paints the window black and draws the points over `area` as a polyline: one line per
// consecutive pair, coloured by the pair's first point, in point order, except that a pair whose
// first point is black draws nothing. Nothing is clipped or filtered.
void draw_points(framework::Draw& draw, framework::Rect area,
    std::span<const quorvane::protocol::DacPoint> points);

// The whole of a redraw: the drawing above, rendered into the frame. A frame that cannot be
// rendered ends the program with the renderer's error.
[[nodiscard]] framework::Frame view_points(framework::App& app,
    std::span<const quorvane::protocol::DacPoint> points, framework::Frame frame);

// Prints the renderer's error and ends the loop after this pass as failed: the program then stops
// what it started and ends with a failure status.
void end_after_render_failure(framework::App& app, const quorvane::io::Error& error);

}
