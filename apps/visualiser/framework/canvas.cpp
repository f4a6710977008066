#include "framework/canvas.h"

#include "framework/gui.h"

#include <quorvane_base/unique.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace visualiser::framework::detail {

namespace {

void set_hint(const char* name, const std::string& value)
{
    // Settings the caller chose explicitly win over the environment.
    if (!value.empty())
        SDL_SetHintWithPriority(name, value.c_str(), SDL_HINT_OVERRIDE);
}

// SDL's video drivers that put nothing on any screen. SDL falls back to one of them by itself
// where no display can be reached.
constexpr std::array<std::string_view, 3> DRIVERS_WITHOUT_SCREEN { "offscreen", "dummy", "evdev" };

bool shows_nothing(const char* driver)
{
    return driver != nullptr
        && std::find(DRIVERS_WITHOUT_SCREEN.begin(), DRIVERS_WITHOUT_SCREEN.end(), driver)
        != DRIVERS_WITHOUT_SCREEN.end();
}

// "DISPLAY and WAYLAND_DISPLAY are unset", or what they are set to: where SDL was told to look.
std::string display_variables()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    if (!set(x11) && !set(wayland))
        return "DISPLAY and WAYLAND_DISPLAY are unset";
    auto describe = [&](const char* name, const char* value) {
        return set(value) ? std::string(name) + "=" + value : std::string(name) + " is unset";
    };
    return describe("DISPLAY", x11) + ", " + describe("WAYLAND_DISPLAY", wayland);
}

io::Error no_display(std::string_view why)
{
    std::string message = "no display found (" + display_variables() + "): ";
    message += why;
    return io::Error { io::ErrorKind::NotFound, std::move(message) };
}

// Standard error, redirected into a temporary file, and where it went before.
struct RedirectedOutput {
    int original { -1 };
    std::FILE* held { nullptr };
};

// Puts standard error back and writes out what was held meanwhile.
struct PassOn {
    void operator()(RedirectedOutput& output) const
    {
        std::fflush(stderr);
        (void)::dup2(output.original, STDERR_FILENO);
        ::close(output.original);
        std::rewind(output.held);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output.held)) > 0;)
            (void)std::fwrite(buffer, 1, n, stderr);
        std::fflush(stderr);
        std::fclose(output.held);
    }
};

// SDL tries one video driver after another until one works, and the libraries behind those that
// cannot work here may say so on standard error although SDL goes on to the next: Wayland's, for
// one, when it finds no runtime directory. What is written meanwhile is held back, to be passed on
// unless the outcome says all that matters. Only the starting thread runs at this point, so
// nothing of the program's own goes astray. Where standard error cannot be redirected, nothing is
// held.
using HeldStandardError = quorvane_base::Unique<RedirectedOutput, PassOn>;

HeldStandardError hold_standard_error()
{
    std::fflush(stderr);
    std::FILE* held = std::tmpfile();
    if (held == nullptr)
        return {};
    const int original = ::dup(STDERR_FILENO);
    if (original < 0 || ::dup2(::fileno(held), STDERR_FILENO) < 0) {
        if (original >= 0)
            ::close(original);
        std::fclose(held);
        return {};
    }
    return HeldStandardError(RedirectedOutput { original, held });
}

// Puts standard error back without what was held.
void drop(HeldStandardError& output)
{
    if (output)
        (void)::ftruncate(::fileno(output->held), 0);
    output.reset();
}

}

io::Error sdl_error(std::string_view call)
{
    std::string message(call);
    message += " failed: ";
    message += SDL_GetError();
    return io::Error { io::ErrorKind::Other, std::move(message) };
}

io::Result<std::unique_ptr<Canvas>> Canvas::create(const Settings& settings)
{
    // SDL has one video subsystem per process, and with it one owner.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0)
        return io::fail(io::ErrorKind::AlreadyExists, "a window is already open in this process");

    set_hint(SDL_HINT_VIDEODRIVER, settings.video_driver);
    set_hint(SDL_HINT_RENDER_DRIVER, settings.render_driver);
    // An emulator left running should not keep the screen awake.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // A driver named by the caller or by SDL_VIDEODRIVER is taken as it comes, even one that shows
    // nothing, as raster tests ask for.
    const char* requested_driver = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    const bool driver_requested = requested_driver != nullptr && *requested_driver != '\0';
    HeldStandardError drivers_said = hold_standard_error();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        io::Error error = sdl_error("SDL_InitSubSystem");
        if (!driver_requested) {
            error = no_display(error.message);
            drop(drivers_said);
        }
        // Also forgets the hints, so that they do not outlive this attempt.
        SDL_Quit();
        return std::unexpected(std::move(error));
    }
    // Without a display (a server, an ssh session) SDL picks its offscreen driver by itself, and
    // the application would run on with no window and no word about it.
    if (!driver_requested && shows_nothing(SDL_GetCurrentVideoDriver())) {
        drop(drivers_said);
        SDL_Quit();
        return std::unexpected(no_display("the window needs an X11 or Wayland session"));
    }
    drivers_said.reset();
    auto canvas = std::unique_ptr<Canvas>(new Canvas());

    Uint32 flags = SDL_WINDOW_SHOWN;
    if (settings.resizable)
        flags |= SDL_WINDOW_RESIZABLE;
    if (settings.high_dpi)
        flags |= SDL_WINDOW_ALLOW_HIGHDPI;
    canvas->m_window.reset(SDL_CreateWindow(settings.title.c_str(), SDL_WINDOWPOS_CENTERED,
        SDL_WINDOWPOS_CENTERED, settings.width, settings.height, flags));
    if (!canvas->m_window)
        return std::unexpected(sdl_error("SDL_CreateWindow"));

    // Vsync paces presents where the display has it; the loop keeps its own pace as well, for
    // where it does not.
    canvas->m_renderer.reset(
        SDL_CreateRenderer(canvas->m_window.get(), -1, SDL_RENDERER_PRESENTVSYNC));
    if (!canvas->m_renderer)
        return std::unexpected(sdl_error("SDL_CreateRenderer"));
    // Lines are opaque: no blending, so later lines simply cover earlier ones.
    if (SDL_SetRenderDrawBlendMode(canvas->m_renderer.get(), SDL_BLENDMODE_NONE) != 0)
        return std::unexpected(sdl_error("SDL_SetRenderDrawBlendMode"));
    auto gui = Gui::create(canvas->m_window.get(), canvas->m_renderer.get());
    if (!gui)
        return std::unexpected(gui.error());
    canvas->m_gui = std::move(*gui);
    return canvas;
}

void GuiDeleter::operator()(Gui* gui) const
{
    delete gui;
}

Rect Canvas::window_rect() const
{
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(m_window.get(), &w, &h);
    return Rect { 0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h) };
}

PixelMapping Canvas::pixel_mapping() const
{
    Rect window = window_rect();
    int pixels_w = 0;
    int pixels_h = 0;
    PixelMapping mapping { window, 1.0f, 1.0f };
    if (SDL_GetRendererOutputSize(m_renderer.get(), &pixels_w, &pixels_h) == 0 && window.w > 0.0f
        && window.h > 0.0f) {
        mapping.pixels_per_point_x = static_cast<float>(pixels_w) / window.w;
        mapping.pixels_per_point_y = static_cast<float>(pixels_h) / window.h;
    }
    return mapping;
}

int Canvas::refresh_rate() const
{
    int display = SDL_GetWindowDisplayIndex(m_window.get());
    SDL_DisplayMode mode {};
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0)
        return 0;
    return mode.refresh_rate;
}

void Canvas::add_quad(const std::array<Vec2, 4>& corners, Rgb colour, const PixelMapping& mapping)
{
    SDL_Color sdl_colour { to_channel(colour.r), to_channel(colour.g), to_channel(colour.b), 255 };
    int first = static_cast<int>(m_vertices.size());
    for (Vec2 corner : corners) {
        Vec2 pixel = mapping.to_pixels(corner);
        m_vertices.push_back(
            SDL_Vertex { SDL_FPoint { pixel.x, pixel.y }, sdl_colour, SDL_FPoint {} });
    }
    for (int index : LINE_TRIANGLES)
        m_indices.push_back(first + index);
}

io::Result<void> Canvas::render(
    const ImageArea& image, StreamingTexture& texture, const PixelMapping& mapping)
{
    const Image& pixels = *image.image;
    if (pixels.width <= 0 || pixels.height <= 0
        || pixels.pixels.size()
            != static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height))
        return io::fail(io::ErrorKind::InvalidInput, "an image's pixels do not fill its size");
    m_parts.clear();
    for (const PixelBox& part : image.parts) {
        // Clipped to the image.
        int x0 = std::clamp(part.x, 0, pixels.width);
        int y0 = std::clamp(part.y, 0, pixels.height);
        int x1 = std::clamp(part.x + std::max(part.width, 0), x0, pixels.width);
        int y1 = std::clamp(part.y + std::max(part.height, 0), y0, pixels.height);
        if (x0 != x1 && y0 != y1)
            m_parts.push_back(SDL_Rect { x0, y0, x1 - x0, y1 - y0 });
    }
    // Nothing of the texture is touched unless something of it is drawn. SDL's OpenGL renderer
    // binds a texture to set its scale mode without noting it in the state it keeps: only the
    // update that follows, or a draw with it, puts that state right again. Without either, the
    // overlay's text would be drawn from this texture instead of its font's, which is to say not
    // at all.
    if (m_parts.empty())
        return {};
    if (!texture.texture || texture.width != pixels.width || texture.height != pixels.height) {
        texture.texture.reset(SDL_CreateTexture(m_renderer.get(), SDL_PIXELFORMAT_RGBA32,
            SDL_TEXTUREACCESS_STREAMING, pixels.width, pixels.height));
        if (!texture.texture)
            return std::unexpected(sdl_error("SDL_CreateTexture"));
        texture.width = pixels.width;
        texture.height = pixels.height;
        if (SDL_SetTextureBlendMode(texture.texture.get(), SDL_BLENDMODE_NONE) != 0)
            return std::unexpected(sdl_error("SDL_SetTextureBlendMode"));
    }
    const Vec2 top_left = mapping.to_pixels(Vec2 { image.area.left(), image.area.top() });
    const Vec2 bottom_right = mapping.to_pixels(Vec2 { image.area.right(), image.area.bottom() });
    const float x_scale = (bottom_right.x - top_left.x) / static_cast<float>(pixels.width);
    const float y_scale = (bottom_right.y - top_left.y) / static_cast<float>(pixels.height);
    // One texel to a pixel, the nearest texel is the texel itself, and a CPU rasteriser finds it
    // at a fraction of the cost of blending four. Scaled, the image is smoothed rather than blown
    // up into blocks.
    const bool one_to_one = std::abs(x_scale - 1.0f) < 1e-4f && std::abs(y_scale - 1.0f) < 1e-4f;
    if (SDL_SetTextureScaleMode(
            texture.texture.get(), one_to_one ? SDL_ScaleModeNearest : SDL_ScaleModeLinear)
        != 0)
        return std::unexpected(sdl_error("SDL_SetTextureScaleMode"));

    static_assert(sizeof(Rgba8) == 4);
    m_vertices.clear();
    m_indices.clear();
    const SDL_Color white { 255, 255, 255, 255 };
    for (const SDL_Rect& rect : m_parts) {
        const Rgba8* first
            = &pixels
                   .pixels[static_cast<std::size_t>(rect.y) * static_cast<std::size_t>(pixels.width)
                       + static_cast<std::size_t>(rect.x)];
        if (SDL_UpdateTexture(texture.texture.get(), &rect, first, pixels.width * 4) != 0)
            return std::unexpected(sdl_error("SDL_UpdateTexture"));
        const int x0 = rect.x;
        const int y0 = rect.y;
        const int x1 = rect.x + rect.w;
        const int y1 = rect.y + rect.h;
        int first_vertex = static_cast<int>(m_vertices.size());
        for (auto [x, y] : { std::pair { x0, y0 }, std::pair { x0, y1 }, std::pair { x1, y1 },
                 std::pair { x1, y0 } }) {
            m_vertices.push_back(
                SDL_Vertex { SDL_FPoint { top_left.x + static_cast<float>(x) * x_scale,
                                 top_left.y + static_cast<float>(y) * y_scale },
                    white,
                    SDL_FPoint { static_cast<float>(x) / static_cast<float>(pixels.width),
                        static_cast<float>(y) / static_cast<float>(pixels.height) } });
        }
        for (int index : LINE_TRIANGLES)
            m_indices.push_back(first_vertex + index);
    }
    if (SDL_RenderGeometry(m_renderer.get(), texture.texture.get(), m_vertices.data(),
            static_cast<int>(m_vertices.size()), m_indices.data(),
            static_cast<int>(m_indices.size()))
        != 0)
        return std::unexpected(sdl_error("SDL_RenderGeometry"));
    return {};
}

io::Result<void> Canvas::render(const Draw& draw, const PixelMapping& mapping)
{
    SDL_Renderer* renderer = m_renderer.get();
    if (const auto& background = draw.background_colour()) {
        if (SDL_SetRenderDrawColor(renderer, to_channel(background->r), to_channel(background->g),
                to_channel(background->b), to_channel(background->a))
            != 0)
            return std::unexpected(sdl_error("SDL_SetRenderDrawColor"));
        if (SDL_RenderClear(renderer) != 0)
            return std::unexpected(sdl_error("SDL_RenderClear"));
    }

    std::span<const ImageArea> images = draw.images();
    if (m_textures.size() < images.size())
        m_textures.resize(images.size());
    for (std::size_t n = 0; n < images.size(); ++n) {
        if (auto rendered = render(images[n], m_textures[n], mapping); !rendered)
            return rendered;
    }

    std::size_t quads = draw.hairlines().size() + draw.lines().size() + draw.dots().size();
    if (quads > static_cast<std::size_t>(INT_MAX / LINE_TRIANGLES.size()))
        return io::fail(io::ErrorKind::InvalidInput, "too many lines to draw in one frame");
    m_vertices.clear();
    m_indices.clear();
    m_vertices.reserve(quads * 4);
    m_indices.reserve(quads * LINE_TRIANGLES.size());
    // The rectangles are made in logical points and only their corners are scaled, so that a line
    // keeps its shape however the display's density differs between the axes.
    for (const Line& line : draw.hairlines()) {
        if (auto corners = line_corners(line.start, line.end, HAIRLINE_WIDTH * 0.5f))
            add_quad(*corners, line.colour, mapping);
    }
    for (const Line& line : draw.lines()) {
        if (auto corners = line_corners(line.start, line.end, DEFAULT_LINE_WIDTH * 0.5f))
            add_quad(*corners, line.colour, mapping);
    }
    constexpr float half = DOT_SIZE * 0.5f;
    for (const Dot& dot : draw.dots()) {
        Vec2 c = dot.centre;
        add_quad({ Vec2 { c.x - half, c.y + half }, Vec2 { c.x - half, c.y - half },
                     Vec2 { c.x + half, c.y - half }, Vec2 { c.x + half, c.y + half } },
            dot.colour, mapping);
    }
    if (m_vertices.empty())
        return {};
    // One call for the whole drawing: the renderer then uploads and draws it as one batch.
    if (SDL_RenderGeometry(renderer, nullptr, m_vertices.data(),
            static_cast<int>(m_vertices.size()), m_indices.data(),
            static_cast<int>(m_indices.size()))
        != 0)
        return std::unexpected(sdl_error("SDL_RenderGeometry"));
    return {};
}

io::Result<void> Canvas::render(const Overlay& overlay)
{
    return m_gui->render(overlay, window_rect());
}

void Canvas::set_title(const std::string& title)
{
    SDL_SetWindowTitle(m_window.get(), title.c_str());
}

io::Result<Image> Canvas::read_pixels() const
{
    Image image;
    if (SDL_GetRendererOutputSize(m_renderer.get(), &image.width, &image.height) != 0)
        return std::unexpected(sdl_error("SDL_GetRendererOutputSize"));
    image.pixels.resize(
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    static_assert(sizeof(Rgba8) == 4);
    if (SDL_RenderReadPixels(
            m_renderer.get(), nullptr, SDL_PIXELFORMAT_RGBA32, image.pixels.data(), image.width * 4)
        != 0)
        return std::unexpected(sdl_error("SDL_RenderReadPixels"));
    return image;
}

void Canvas::present()
{
    SDL_RenderPresent(m_renderer.get());
}

}
