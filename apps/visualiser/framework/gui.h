#pragma once

// The user interface library that renders overlays, through the window's own renderer. Nothing
// outside the framework includes this.

#include "framework/canvas.h"
#include "framework/geometry.h"
#include "framework/overlay.h"

#include <quorvane/io.h>

#include <SDL.h>

#include <memory>

struct ImGuiContext;

namespace visualiser::framework::detail {

// One user interface context bound to one window and its renderer, with the texture of its font.
class Gui {
public:
    [[nodiscard]] static io::Result<std::unique_ptr<Gui, GuiDeleter>> create(
        SDL_Window* window, SDL_Renderer* renderer);

    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;
    ~Gui();

    // Lays the overlay out over a window of the given size and renders it over what the renderer
    // holds.
    [[nodiscard]] io::Result<void> render(const Overlay& overlay, Rect window);

private:
    explicit Gui(ImGuiContext* context)
        : m_context(context)
    {
    }

    ImGuiContext* m_context;
    bool m_platform_ready { false };
    bool m_renderer_ready { false };
};

}
