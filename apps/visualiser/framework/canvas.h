#pragma once

// The framework's own view of SDL. Nothing outside the framework includes this.

#include "framework/app.h"
#include "framework/draw.h"
#include "framework/frame.h"
#include "framework/overlay.h"

#include <quorvane/io.h>

#include <SDL.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace visualiser::framework::detail {

// "SDL_CreateWindow failed: <SDL's own explanation>".
[[nodiscard]] io::Error sdl_error(std::string_view call);

struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};

struct RendererDeleter {
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
};

struct TextureDeleter {
    void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};

// A texture that images of one size are uploaded into, frame after frame.
struct StreamingTexture {
    std::unique_ptr<SDL_Texture, TextureDeleter> texture;
    int width { 0 };
    int height { 0 };
};

class Gui;

struct GuiDeleter {
    void operator()(Gui* gui) const;
};

// Ends SDL when it goes, after everything made with it has gone.
class SdlVideo {
public:
    SdlVideo() = default;
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
    ~SdlVideo() { SDL_Quit(); }
};

// SDL's video subsystem, the window and its renderer, with the buffers that carry a drawing's
// geometry to the renderer, kept between frames.
class Canvas {
public:
    [[nodiscard]] static io::Result<std::unique_ptr<Canvas>> create(const Settings& settings);

    [[nodiscard]] Rect window_rect() const;
    [[nodiscard]] PixelMapping pixel_mapping() const;
    // In frames a second; 0 when the display does not say.
    [[nodiscard]] int refresh_rate() const;

    [[nodiscard]] io::Result<void> render(const Draw& draw, const PixelMapping& mapping);
    [[nodiscard]] io::Result<void> render(const Overlay& overlay);
    [[nodiscard]] io::Result<Image> read_pixels() const;
    void present();
    void set_title(const std::string& title);

private:
    Canvas() = default;

    void add_quad(const std::array<Vec2, 4>& corners, Rgb colour, const PixelMapping& mapping);
    [[nodiscard]] io::Result<void> render(
        const ImageArea& image, StreamingTexture& texture, const PixelMapping& mapping);

    // Declared first, so that it is destroyed last.
    SdlVideo m_video;
    std::unique_ptr<SDL_Window, WindowDeleter> m_window;
    std::unique_ptr<SDL_Renderer, RendererDeleter> m_renderer;
    // After the renderer, so that they go first: they hold textures of the renderer.
    std::unique_ptr<Gui, GuiDeleter> m_gui;
    // One per image of a drawing, in the order they are drawn, kept while their size stays.
    std::vector<StreamingTexture> m_textures;
    std::vector<SDL_Vertex> m_vertices;
    std::vector<int> m_indices;
    // The parts of an image to draw, clipped to it.
    std::vector<SDL_Rect> m_parts;
};

}
