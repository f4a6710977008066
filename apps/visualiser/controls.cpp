#include "controls.h"

#include "window_view.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <variant>

namespace visualiser {

namespace {

using framework::Key;

void refresh(framework::App& app, Model& model)
{
    Screen& screen = model.screen;
    if (std::string title = window_title(model.instruments); title != screen.title) {
        app.set_title(title);
        screen.title = std::move(title);
    }
    std::optional<BeamFigures> beam;
    if (screen.view == View::Beam)
        beam = model.beam.figures();
    framework::Overlay overlay = overlay_for(
        model.instruments, screen.toggles, screen.frozen.has_value(), beam ? &*beam : nullptr);
    if (overlay != screen.overlay) {
        screen.overlay = std::move(overlay);
        app.request_redraw();
    }
}

void saved(Model& model, const framework::ScreenshotSaved& screenshot)
{
    if (screenshot.saved)
        model.console.print_line("Screenshot saved to " + screenshot.path);
    else
        std::fprintf(stderr, "visualiser: failed to save a screenshot: %s\n",
            screenshot.saved.error().to_string().c_str());
}

}

KeyOutcome press(Screen& screen, std::span<const quorvane::protocol::DacPoint> points, Key key)
{
    ViewToggles& toggles = screen.toggles;
    switch (key) {
    case Key::Tab:
        toggles.panel = !toggles.panel;
        return {};
    case Key::H:
    case Key::F1:
        toggles.help = !toggles.help;
        return {};
    case Key::B:
        toggles.blanked_moves = !toggles.blanked_moves;
        return { .redraw = true };
    case Key::P:
        toggles.points = !toggles.points;
        return { .redraw = true };
    case Key::Space:
        if (screen.frozen)
            screen.frozen.reset();
        else
            screen.frozen.emplace(points.begin(), points.end());
        return { .redraw = true };
    case Key::S:
        return { .screenshot = true };
    case Key::V:
        screen.view = screen.view == View::Exact ? View::Beam : View::Exact;
        return { .redraw = true };
    case Key::LeftBracket:
    case Key::RightBracket:
        if (screen.view != View::Beam)
            return {};
        return { .redraw = true, .exposure_steps = key == Key::LeftBracket ? -1 : 1 };
    }
    return {};
}

std::filesystem::path screenshot_path(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string stem = std::string("dac-emulator-") + stamp;
    std::filesystem::path path = folder / (stem + ".png");
    std::error_code ignored;
    for (int n = 2; std::filesystem::exists(path, ignored); ++n)
        path = folder / (stem + "-" + std::to_string(n) + ".png");
    return path;
}

void respond(framework::App& app, Model& model, const framework::Event& event)
{
    if (const auto* key = std::get_if<framework::KeyPressed>(&event)) {
        const View before = model.screen.view;
        KeyOutcome outcome = press(model.screen, model.points, key->key);
        if (model.screen.view != before)
            show_view(model, model.screen.view, app.window_rect());
        if (outcome.exposure_steps != 0)
            model.beam.set_exposure(model.beam.settings().exposure
                * std::pow(EXPOSURE_STEP, static_cast<float>(outcome.exposure_steps)));
        if (outcome.redraw)
            app.request_redraw();
        if (outcome.screenshot) {
            std::error_code failed;
            std::filesystem::path folder = std::filesystem::current_path(failed);
            app.save_screenshot(
                screenshot_path(failed ? "." : folder, std::chrono::system_clock::now()));
        }
        refresh(app, model);
    } else if (const auto* resized = std::get_if<framework::Resized>(&event)) {
        model.beam.resize(raster_size(resized->window.w, resized->window.h));
    } else if (const auto* screenshot = std::get_if<framework::ScreenshotSaved>(&event)) {
        saved(model, *screenshot);
    } else if (std::holds_alternative<framework::Update>(event)) {
        refresh(app, model);
    }
}

}
