#include "view.h"

#include <cstdio>
#include <string>

namespace visualiser {

void end_after_render_failure(framework::App& app, const quorvane::io::Error& error)
{
    std::string line = "failed to render the window: " + error.message + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    app.fail();
}

framework::Vec2 window_position(const quorvane::protocol::DacPoint& point, framework::Rect area)
{
    // In 32-bit floats and in this order: divide, then scale by the area's size, then halve. The
    // whole window is centred on the origin, where moving to the area's centre changes nothing.
    float x = static_cast<float>(point.x) / 32767.0f * area.w * 0.5f;
    float y = static_cast<float>(point.y) / 32767.0f * area.h * 0.5f;
    return framework::Vec2 { area.x + x, area.y + y };
}

framework::Rgb colour(const quorvane::protocol::DacPoint& point)
{
    return framework::Rgb {
        static_cast<float>(point.r) / 65535.0f,
        static_cast<float>(point.g) / 65535.0f,
        static_cast<float>(point.b) / 65535.0f,
    };
}

void draw_points(framework::Draw& draw, framework::Rect area,
    std::span<const quorvane::protocol::DacPoint> points)
{
    draw.background(framework::Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
    if (points.size() < 2)
        return;
    draw.reserve(points.size() - 1);
    framework::Vec2 start = window_position(points[0], area);
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        framework::Vec2 end = window_position(points[k + 1], area);
        // Laser light adds and never erases: a blanked move painted black over a lit line would
        // cut a gap into it that no projector shows, so a segment that shows as black is left out.
        if (framework::Rgb lit = colour(points[k]); !framework::shows_as_black(lit))
            draw.line(start, end, lit);
        start = end;
    }
}

framework::Frame view_points(framework::App& app,
    std::span<const quorvane::protocol::DacPoint> points, framework::Frame frame)
{
    framework::Draw draw = app.draw();
    draw_points(draw, app.window_rect(), points);
    if (auto rendered = draw.to_frame(frame); !rendered)
        end_after_render_failure(app, rendered.error());
    return frame;
}

}
