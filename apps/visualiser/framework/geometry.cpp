#include "framework/geometry.h"

#include <algorithm>
#include <cmath>

namespace visualiser::framework {

std::uint8_t to_channel(float value)
{
    // Written so that NaN lands on 0.
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

bool shows_as_black(Rgb colour)
{
    return to_channel(colour.r) == 0 && to_channel(colour.g) == 0 && to_channel(colour.b) == 0;
}

Rect fit_within(Rect shape, Rect area)
{
    // Written so that NaN sizes also come out empty.
    if (!(shape.w > 0.0f && shape.h > 0.0f && area.w > 0.0f && area.h > 0.0f))
        return Rect { area.x, area.y, 0.0f, 0.0f };
    const float scale = std::min(area.w / shape.w, area.h / shape.h);
    return Rect { area.x, area.y, shape.w * scale, shape.h * scale };
}

std::optional<std::array<Vec2, 4>> line_corners(Vec2 start, Vec2 end, float half_width)
{
    float dx = end.x - start.x;
    float dy = end.y - start.y;
    float length = std::hypot(dx, dy);
    // Also rejects NaN and infinite lengths, which have no usable direction either.
    if (!(length > 0.0f) || !std::isfinite(length))
        return std::nullopt;
    // The left-hand normal of the direction of travel, scaled to half the width.
    Vec2 side { -dy / length * half_width, dx / length * half_width };
    return std::array<Vec2, 4> {
        Vec2 { start.x + side.x, start.y + side.y },
        Vec2 { start.x - side.x, start.y - side.y },
        Vec2 { end.x - side.x, end.y - side.y },
        Vec2 { end.x + side.x, end.y + side.y },
    };
}

}
