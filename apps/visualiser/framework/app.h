#pragma once

#include "framework/draw.h"
#include "framework/frame.h"
#include "framework/geometry.h"

#include <quorvane/io.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

union SDL_Event;

namespace visualiser::framework {

namespace detail {
class Canvas;
}

// How the window is built. The application uses the defaults; tests choose a size and drivers.
struct Settings {
    std::string title { "DAC emulator" };
    int width { 1024 };
    int height { 768 };
    bool resizable { true };
    bool high_dpi { true };
    // Empty: whatever the platform offers, and an error where that is no display at all. Otherwise
    // a driver name such as "offscreen" or "opengl", which then wins over the environment.
    std::string video_driver;
    std::string render_driver;
};

// Sent once on every pass of the loop, once per frame period of the display.
struct Update {
    std::chrono::nanoseconds since_start { 0 };
    std::chrono::nanoseconds since_last { 0 };
};

// The window's inner size has changed; the new rectangle is in `window`.
struct Resized {
    Rect window;
};

// The keys the application listens to. Letters are the letters printed on the keys, whatever the
// keyboard layout; the brackets are the keys that type `[` and `]` without a modifier; the digits
// those of the main keyboard's row or of the keypad.
enum class Key : std::uint8_t {
    Tab,
    Space,
    B,
    H,
    P,
    S,
    V,
    Z,
    I,
    O,
    L,
    W,
    R,
    F1,
    LeftBracket,
    RightBracket,
    Digit1,
    Digit2,
    Digit3,
    Digit4,
    Digit5,
    Digit6,
    Digit7,
    Digit8,
    Digit9,
};

// 1 for `Key::Digit1` and so on; nothing for a key that is no digit.
[[nodiscard]] std::optional<int> digit(Key key);

// A key went down, on its own: not a repeat, and without Ctrl, Alt or the system key, whose
// combinations belong to the desktop.
struct KeyPressed {
    Key key;
};

// What became of a screenshot asked for with `App::save_screenshot`.
struct ScreenshotSaved {
    std::string path;
    io::Result<void> saved;
};

using Event = std::variant<Update, Resized, KeyPressed, ScreenshotSaved>;

// How the loop ended: the window was closed (or `App::quit`), or the application failed
// (`App::fail`).
enum class Ending : std::uint8_t {
    Closed,
    Failed,
};

class App;

namespace detail {

struct Callbacks {
    std::function<void(App&)> model;
    std::function<void(App&, const Event&)> event;
    std::function<Frame(App&, Frame)> view;
    std::function<void()> end;
};

[[nodiscard]] io::Result<Ending> run_loop(const Settings& settings, const Callbacks& callbacks);

}

// The running application as the framework sees it: one window and its event loop. It exists
// from before the application's `model` is called until after the loop has ended.
class App {
public:
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    App(App&&) = delete;
    App& operator=(App&&) = delete;
    ~App();

    // The window's inner area in logical points, centred on the origin.
    [[nodiscard]] Rect window_rect() const;
    [[nodiscard]] Draw draw() const { return Draw {}; }
    // The time between two updates: the display's refresh period.
    [[nodiscard]] std::chrono::nanoseconds frame_period() const { return m_frame_period; }

    // Asks for `view` to be called at the end of this pass. The framework redraws by itself only
    // when the window needs it (shown, exposed, resized), so that an unchanging picture costs
    // nothing to keep on screen.
    void request_redraw() { m_redraw = true; }
    // Ends the loop after this pass, as closing the window does.
    void quit() { m_quit = true; }
    // Ends the loop after this pass for a failure that the application has reported itself; the
    // model is released as on any end, and `run` returns `Ending::Failed`.
    void fail()
    {
        m_quit = true;
        m_failed = true;
    }
    void set_title(const std::string& title);
    // Writes the window's pixels as a PNG file at `path` once the next redraw has been rendered,
    // before it is shown; the outcome comes as a `ScreenshotSaved` event on the next pass.
    void save_screenshot(std::string path);

private:
    friend io::Result<Ending> detail::run_loop(const Settings&, const detail::Callbacks&);

    explicit App(std::unique_ptr<detail::Canvas> canvas);

    // Waits, handling window events, until the next update is due, and collects the events to
    // hand to the application. False once the loop is to end.
    [[nodiscard]] bool next_pass(std::vector<Event>& events);
    void handle(const SDL_Event& event, std::vector<Event>& events);
    [[nodiscard]] Frame begin_frame();
    void save_screenshots(const Frame& drawn);
    [[nodiscard]] std::chrono::nanoseconds display_frame_period() const;

    std::unique_ptr<detail::Canvas> m_canvas;
    std::chrono::nanoseconds m_frame_period;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last_update;
    std::chrono::steady_clock::time_point m_next_update;
    std::uint64_t m_frames_drawn { 0 };
    std::vector<std::string> m_screenshots;
    // Events that arose during a redraw, for the next pass.
    std::vector<Event> m_next_events;
    bool m_redraw { true };
    bool m_quit { false };
    bool m_failed { false };
};

// Builds the window, calls `model_fn(app)` once for the application's model, then runs the event
// loop on the calling thread until the window is closed (or the process is asked to stop, or
// `App::quit`): on every pass `event_fn(app, model, event)` takes the model and returns it, and
// every redraw calls `view_fn(app, model, frame)`, which returns the frame it drew into. An error
// only when the window cannot be built.
template <typename ModelFn, typename EventFn, typename ViewFn>
[[nodiscard]] io::Result<Ending> run(
    const Settings& settings, ModelFn model_fn, EventFn event_fn, ViewFn view_fn)
{
    using Model = std::invoke_result_t<ModelFn&, App&>;
    static_assert(std::is_invocable_r_v<Model, EventFn&, App&, Model, const Event&>,
        "event_fn(App&, Model, Event) must return the Model");
    static_assert(std::is_invocable_r_v<Frame, ViewFn&, App&, const Model&, Frame>,
        "view_fn(App&, const Model&, Frame) must return the Frame");

    std::optional<Model> model;
    detail::Callbacks callbacks {
        .model = [&](App& app) { model.emplace(model_fn(app)); },
        .event
        = [&](App& app, const Event& event) { *model = event_fn(app, std::move(*model), event); },
        .view
        = [&](App& app,
              Frame frame) { return Frame(view_fn(app, std::as_const(*model), std::move(frame))); },
        // The model goes before the window does.
        .end = [&] { model.reset(); },
    };
    return detail::run_loop(settings, callbacks);
}

template <typename ModelFn, typename EventFn, typename ViewFn>
[[nodiscard]] io::Result<Ending> run(ModelFn model_fn, EventFn event_fn, ViewFn view_fn)
{
    return run(Settings {}, std::move(model_fn), std::move(event_fn), std::move(view_fn));
}

}
