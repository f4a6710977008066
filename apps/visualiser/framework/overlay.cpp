/*
 * Shrinks the picture to fit beside the panel.
 */
#include "framework/overlay.h"

#include <algorithm>

namespace visualiser::framework {

Rect Overlay::picture_area(Rect window) const
{
    if (!panel)
        return window;
    const float left = window.left() + PANEL_WIDTH;
    const float top = window.top() - (banner ? BANNER_HEIGHT : 0.0f);
    // Clamped at zero: a window 400 wide would leave 400 - 440, a negative width.
    const Rect beside { (left + window.right()) * 0.5f, (top + window.bottom()) * 0.5f,
        std::max(window.right() - left, 0.0f), std::max(top - window.bottom(), 0.0f) };
    return fit_within(window, beside);
}

}
