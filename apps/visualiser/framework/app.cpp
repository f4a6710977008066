/*
 * Runs the window's event loop: each pass gathers events, hands them to the application and
 * redraws only if something has asked for it. `next_pass` sleeps in SDL until the next frame
 * period is due, while `handle` turns SDL's events into the framework's own or into the redraw and
 * quit flags that the loop reads. A screenshot is queued as a path, taken from the next redraw,
 * and its outcome is delivered at the start of the pass after that.
 */
#include "framework/app.h"

#include "framework/canvas.h"
#include "framework/screenshot.h"

#include <algorithm>
#include <iterator>

namespace visualiser::framework {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int FALLBACK_REFRESH_RATE = 60;

std::optional<Key> key_of(const SDL_KeyboardEvent& event)
{
    // Shift, Caps Lock and Num Lock are not in the mask, so keys pressed with them still count.
    if (event.repeat != 0 || (event.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0)
        return std::nullopt;
    switch (event.keysym.sym) {
    case SDLK_TAB:
        return Key::Tab;
    case SDLK_SPACE:
        return Key::Space;
    case SDLK_b:
        return Key::B;
    case SDLK_h:
        return Key::H;
    case SDLK_p:
        return Key::P;
    case SDLK_s:
        return Key::S;
    case SDLK_v:
        return Key::V;
    case SDLK_z:
        return Key::Z;
    case SDLK_i:
        return Key::I;
    case SDLK_o:
        return Key::O;
    case SDLK_l:
        return Key::L;
    case SDLK_w:
        return Key::W;
    case SDLK_r:
        return Key::R;
    case SDLK_F1:
        return Key::F1;
    case SDLK_LEFTBRACKET:
        return Key::LeftBracket;
    case SDLK_RIGHTBRACKET:
        return Key::RightBracket;
    default:
        break;
    }
    // Relies on both SDL's codes and the `Digit` keys being consecutive: `SDLK_3` lies 2 above
    // `SDLK_1` and so gives `Digit3`.
    if (event.keysym.sym >= SDLK_1 && event.keysym.sym <= SDLK_9)
        return static_cast<Key>(static_cast<int>(Key::Digit1) + (event.keysym.sym - SDLK_1));
    if (event.keysym.sym >= SDLK_KP_1 && event.keysym.sym <= SDLK_KP_9)
        return static_cast<Key>(static_cast<int>(Key::Digit1) + (event.keysym.sym - SDLK_KP_1));
    return std::nullopt;
}

}

std::optional<int> digit(Key key)
{
    if (key < Key::Digit1 || key > Key::Digit9)
        return std::nullopt;
    return static_cast<int>(key) - static_cast<int>(Key::Digit1) + 1;
}

// Members are initialised in the order of their declaration, and the canvas must come first
// because the frame period is read from it. The first update is due at once.
App::App(std::unique_ptr<detail::Canvas> canvas)
    : m_canvas(std::move(canvas))
    , m_frame_period(display_frame_period())
    , m_start(Clock::now())
    , m_last_update(m_start)
    , m_next_update(m_start)
{
}

// Defined here, where `Canvas` is a complete type; the header only declares it, and the
// `unique_ptr` needs the full type to delete it.
App::~App() = default;

Rect App::window_rect() const
{
    return m_canvas->window_rect();
}

void App::set_title(const std::string& title)
{
    m_canvas->set_title(title);
}

void App::save_screenshot(std::string path)
{
    m_screenshots.push_back(std::move(path));
    m_redraw = true;
}

void App::save_screenshots(const Frame& drawn)
{
    if (m_screenshots.empty())
        return;
    // One read serves every queued path; if it fails, each path reports the same error.
    auto pixels = drawn.read_pixels();
    for (std::string& path : m_screenshots) {
        io::Result<void> saved
            = pixels ? write_png(*pixels, path) : std::unexpected(pixels.error());
        // The events of this pass have already been handed out, so the outcome waits for the next
        // one. The path is moved only after `write_png` has used it.
        m_next_events.emplace_back(ScreenshotSaved { std::move(path), std::move(saved) });
    }
    m_screenshots.clear();
}

std::chrono::nanoseconds App::display_frame_period() const
{
    int rate = m_canvas->refresh_rate();
    if (rate <= 0)
        rate = FALLBACK_REFRESH_RATE;
    // Integer division: 60 Hz gives 16,666,666 ns. The rate must not be zero, which the fallback
    // ensures.
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / rate;
}

bool App::next_pass(std::vector<Event>& events)
{
    events.clear();
    std::move(m_next_events.begin(), m_next_events.end(), std::back_inserter(events));
    m_next_events.clear();
    Clock::time_point now;
    // Handles whatever window events are waiting, then sleeps in SDL's wait for the next one
    // until the update is due, so that an idle window wakes once per frame period and no more.
    for (;;) {
        SDL_Event event;
        while (!m_quit && SDL_PollEvent(&event) != 0)
            handle(event, events);
        now = Clock::now();
        // SDL's wait counts whole milliseconds and may end up to one early: an update due within
        // the millisecond is due now, rather than worth another sleep.
        if (m_quit || now + std::chrono::milliseconds(1) > m_next_update)
            break;
        // Rounded up, so 5.3 ms left becomes a wait of 6 ms.
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(m_next_update - now);
        int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            remaining.count(), 1, std::chrono::milliseconds(std::chrono::seconds(1)).count()));
        if (SDL_WaitEventTimeout(&event, timeout) != 0)
            handle(event, events);
    }
    // Events gathered in this pass are not delivered once the loop is to end.
    if (m_quit)
        return false;

    // A pass that came late (a slow redraw, a stopped process) does not make the next ones come
    // early to catch up: the update follows the display, not a count.
    m_next_update += m_frame_period;
    // A pass 2 ms late keeps the original rhythm, but one later than a whole period starts a new
    // rhythm from `now`.
    if (m_next_update <= now)
        m_next_update = now + m_frame_period;
    // Added last, so the application sees this pass's keys and resizes before the update.
    events.emplace_back(Update {
        .since_start = now - m_start,
        .since_last = now - m_last_update,
    });
    m_last_update = now;
    return true;
}

Frame App::begin_frame()
{
    return Frame(*m_canvas, m_canvas->pixel_mapping(), m_frames_drawn++);
}

void App::handle(const SDL_Event& event, std::vector<Event>& events)
{
    switch (event.type) {
    case SDL_QUIT:
        // Also what SDL makes of SIGINT and SIGTERM.
        m_quit = true;
        break;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            m_quit = true;
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            m_redraw = true;
            events.emplace_back(Resized { window_rect() });
            break;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            m_redraw = true;
            break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            // The window may have moved to a display with another refresh rate.
            m_frame_period = display_frame_period();
            m_redraw = true;
            break;
        default:
            break;
        }
        break;
    case SDL_KEYDOWN:
        if (auto key = key_of(event.key))
            events.emplace_back(KeyPressed { *key });
        break;
    case SDL_RENDER_TARGETS_RESET:
    case SDL_RENDER_DEVICE_RESET:
        m_redraw = true;
        break;
    default:
        break;
    }
}

namespace detail {

io::Result<Ending> run_loop(const Settings& settings, const Callbacks& callbacks)
{
    auto canvas = Canvas::create(settings);
    if (!canvas)
        return std::unexpected(canvas.error());
    App app(std::move(*canvas));

    callbacks.model(app);
    std::vector<Event> events;
    while (app.next_pass(events)) {
        // All events are handled before drawing, so several redraw requests in a pass cost one
        // redraw.
        for (const Event& event : events)
            callbacks.event(app, event);
        if (!app.m_redraw)
            continue;
        // Cleared before `view` runs, so that a redraw requested while drawing carries over to the
        // next pass.
        app.m_redraw = false;
        // The frame comes back once `view` has drawn into it; only then is it shown.
        Frame drawn = callbacks.view(app, app.begin_frame());
        // Must precede `present`, after which SDL no longer guarantees the contents of the back
        // buffer.
        app.save_screenshots(drawn);
        app.m_canvas->present();
    }
    // Runs while `app` and its window still exist, as the model is released here.
    callbacks.end();
    return app.m_failed ? Ending::Failed : Ending::Closed;
}

}

}
