/*
 * Hands drawings, overlays and pixel reads to the frame's canvas, which `frame.h` only
 * forward-declares.
 */
#include "framework/draw.h"

#include "framework/canvas.h"
#include "framework/overlay.h"

namespace visualiser::framework {

io::Result<void> Draw::to_frame(Frame& frame) const
{
    return frame.m_canvas->render(*this, frame.m_mapping);
}

io::Result<void> Overlay::to_frame(Frame& frame) const
{
    // An empty overlay succeeds without reaching the canvas.
    if (empty())
        return {};
    return frame.m_canvas->render(*this);
}

io::Result<Image> Frame::read_pixels() const
{
    return m_canvas->read_pixels();
}

}
