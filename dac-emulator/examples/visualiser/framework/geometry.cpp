#include "framework/geometry.h"

#include <cmath>

namespace visualiser::framework {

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
