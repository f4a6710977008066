// The least a program can do to show what the visualiser shows while a client streams: clear,
// draw N segments 2 pixels wide in one SDL_RenderGeometry call, present, once per frame period.
// Its CPU use is the yardstick for the application's.
//
//   bare_sdl_lines [segments per frame, default 1666] [seconds, default 0: until closed]
//                  [points per turn, default 0]
//
// With points per turn, the figure is instead an ellipse three quarters of the way to the
// window's edges, gone round again and again with that many points a turn: what the client
// tool's circle pattern looks like in the visualiser, so that both fill the same pixels.
//
// Prints the frames drawn and their rate when it ends.

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};

struct RendererDeleter {
    void operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
};

int fail(const char* call)
{
    std::fprintf(stderr, "%s failed: %s\n", call, SDL_GetError());
    SDL_Quit();
    return EXIT_FAILURE;
}

// A polyline of `segments` segments over the window's full size in pixels: a Lissajous figure
// that turns with `phase`, or with `points_per_turn` an ellipse gone round with that many points
// a turn, starting further round with `phase`.
void make_figure(std::vector<SDL_Vertex>& vertices, std::vector<int>& indices, int segments,
    int points_per_turn, float phase, float width, float height)
{
    vertices.clear();
    indices.clear();
    auto at = [&](int k) {
        if (points_per_turn > 0) {
            // 24000 of the DAC's 32767, as the client tool's circle.
            constexpr float RADIUS = 24000.0f / 32767.0f * 0.5f;
            float t = static_cast<float>(k) / static_cast<float>(points_per_turn) * 2.0f
                    * std::numbers::pi_v<float> + phase;
            return SDL_FPoint { (0.5f + RADIUS * std::cos(t)) * width,
                (0.5f - RADIUS * std::sin(t)) * height };
        }
        float t = static_cast<float>(k) / static_cast<float>(segments) * 2.0f
            * std::numbers::pi_v<float>;
        return SDL_FPoint { (0.5f + 0.45f * std::sin(3.0f * t + phase)) * width,
            (0.5f + 0.45f * std::sin(2.0f * t)) * height };
    };
    SDL_FPoint start = at(0);
    for (int k = 0; k < segments; ++k) {
        SDL_FPoint end = at(k + 1);
        float dx = end.x - start.x;
        float dy = end.y - start.y;
        float length = std::hypot(dx, dy);
        if (length > 0.0f) {
            SDL_FPoint side { -dy / length, dx / length };
            auto channel = [&](int shift) { return static_cast<Uint8>((k * 37 + shift) & 0xFF); };
            SDL_Color colour { channel(0), channel(85), channel(170), 255 };
            int first = static_cast<int>(vertices.size());
            for (SDL_FPoint corner : { SDL_FPoint { start.x + side.x, start.y + side.y },
                     SDL_FPoint { start.x - side.x, start.y - side.y },
                     SDL_FPoint { end.x - side.x, end.y - side.y },
                     SDL_FPoint { end.x + side.x, end.y + side.y } })
                vertices.push_back(SDL_Vertex { corner, colour, SDL_FPoint {} });
            for (int index : { 0, 1, 2, 0, 2, 3 })
                indices.push_back(first + index);
        }
        start = end;
    }
}

}

int main(int argc, char** argv)
{
    int segments = argc > 1 ? std::atoi(argv[1]) : 1666;
    double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
    int points_per_turn = argc > 3 ? std::atoi(argv[3]) : 0;
    if (segments < 1 || points_per_turn < 0) {
        std::fprintf(
            stderr, "usage: %s [segments per frame] [seconds] [points per turn]\n", argv[0]);
        return EXIT_FAILURE;
    }

    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return fail("SDL_InitSubSystem");
    std::unique_ptr<SDL_Window, WindowDeleter> window(
        SDL_CreateWindow("bare SDL lines", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1024,
            768, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
    if (!window)
        return fail("SDL_CreateWindow");
    std::unique_ptr<SDL_Renderer, RendererDeleter> renderer(
        SDL_CreateRenderer(window.get(), -1, SDL_RENDERER_PRESENTVSYNC));
    if (!renderer)
        return fail("SDL_CreateRenderer");

    SDL_DisplayMode mode {};
    int rate = 60;
    if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window.get()), &mode) == 0
        && mode.refresh_rate > 0)
        rate = mode.refresh_rate;
    auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;

    std::vector<SDL_Vertex> vertices;
    std::vector<int> indices;
    Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    long frames = 0;
    bool running = true;
    while (running) {
        // The same pacing as the application: sleep in SDL's event wait until the frame is due.
        Clock::time_point now = Clock::now();
        while (running && now < next) {
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(next - now);
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, static_cast<int>(remaining.count())) != 0) {
                do {
                    if (event.type == SDL_QUIT)
                        running = false;
                } while (SDL_PollEvent(&event) != 0);
            }
            now = Clock::now();
        }
        if (!running)
            break;
        next += period;
        if (next <= now)
            next = now + period;
        if (seconds > 0.0 && std::chrono::duration<double>(now - start).count() >= seconds)
            break;

        int width = 0;
        int height = 0;
        SDL_GetRendererOutputSize(renderer.get(), &width, &height);
        make_figure(vertices, indices, segments, points_per_turn,
            static_cast<float>(frames) * 0.01f, static_cast<float>(width),
            static_cast<float>(height));
        SDL_SetRenderDrawColor(renderer.get(), 0, 0, 0, 255);
        if (SDL_RenderClear(renderer.get()) != 0)
            return fail("SDL_RenderClear");
        if (SDL_RenderGeometry(renderer.get(), nullptr, vertices.data(),
                static_cast<int>(vertices.size()), indices.data(), static_cast<int>(indices.size()))
            != 0)
            return fail("SDL_RenderGeometry");
        SDL_RenderPresent(renderer.get());
        ++frames;
    }

    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("frames %ld seconds %.3f fps %.2f\n", frames, elapsed,
        elapsed > 0.0 ? static_cast<double>(frames) / elapsed : 0.0);
    renderer.reset();
    window.reset();
    SDL_Quit();
    return EXIT_SUCCESS;
}
