/*
 * Turns the framework's events into changes to the model and requests to the window. A key goes
 * first through `press`, which changes only the screen state and returns what else is wanted, then
 * through `press_fault`, which acts on the selected DAC; `respond` carries out the returned
 * requests. The title and overlay are rebuilt from the model by `refresh` and compared with the
 * copies kept in `Screen`, so that only a real difference reaches the window.
 */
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

// Points into `model.tiles` in tile order, so an index here is also a tile's index. The pointers
// hold only while the tiles stay where they are, so the list is built anew for each use.
std::vector<const Instruments*> instruments_of(const Model& model)
{
    std::vector<const Instruments*> dacs;
    for (const Tile& tile : model.tiles)
        dacs.push_back(&tile.instruments);
    return dacs;
}

void refresh(framework::App& app, Model& model)
{
    Screen& screen = model.screen;
    if (std::string title = window_title(instruments_of(model)); title != screen.title) {
        app.set_title(title);
        screen.title = std::move(title);
    }
    // Any change that shows in the overlay is caught here, whatever caused it. The redraw is only
    // flagged, so the new overlay is already in place when drawing starts.
    if (framework::Overlay overlay = overlay_of(model, app.window_rect());
        overlay != screen.overlay) {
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

KeyOutcome press(Screen& screen, std::size_t tiles, Key key)
{
    ViewToggles& toggles = screen.toggles;
    if (auto number = framework::digit(key)) {
        const auto chosen = static_cast<std::size_t>(*number - 1);
        // The selection must stay a valid tile index: with two tiles, key 3 gives index 2 and is
        // ignored.
        if (tiles < 2 || chosen >= tiles || chosen == screen.selected)
            return {};
        screen.selected = chosen;
        // A zoomed window follows the selection.
        return { .redraw = true, .layout = screen.zoomed };
    }
    switch (key) {
    case Key::Tab:
        toggles.panel = !toggles.panel;
        // No redraw is asked for: the toggle alters the overlay, and `refresh` notices that.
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
        return { .redraw = true, .freeze = true };
    case Key::S:
        // Needs no redraw flag, since `App::save_screenshot` forces one itself.
        return { .screenshot = true };
    case Key::V:
        screen.view = screen.view == View::Exact ? View::Beam : View::Exact;
        return { .redraw = true };
    case Key::Z:
        if (tiles < 2)
            return {};
        screen.zoomed = !screen.zoomed;
        return { .redraw = true, .layout = true };
    case Key::LeftBracket:
    case Key::RightBracket:
        if (screen.view != View::Beam)
            return {};
        return { .redraw = true, .exposure_steps = key == Key::LeftBracket ? -1 : 1 };
    default:
        return {};
    }
}

std::optional<quorvane_dac_emulator::FaultEvent> fault_for(
    Key key, const quorvane_dac_emulator::FaultsInForce& in_force)
{
    namespace emulator = quorvane_dac_emulator;
    switch (key) {
    case Key::I:
        // A toggle relative to the present state: an open interlock yields an event that closes
        // it. L and W below ignore `in_force` and give the same fault on each press.
        return emulator::Interlock { .open = !in_force.interlock_open };
    case Key::O:
        return emulator::OverTemperature { .on = !in_force.over_temperature };
    case Key::L:
        return LINK_DOWN_KEY_FAULT;
    case Key::W:
        return STALL_KEY_FAULT;
    case Key::R:
        return emulator::Reset {};
    default:
        return std::nullopt;
    }
}

void press_fault(Model& model, Key key)
{
    quorvane_dac_emulator::Emulator& dac = selected(model).emulator;
    if (auto fault = fault_for(key, dac.faults()))
        dac.apply(*fault);
}

framework::Overlay overlay_of(const Model& model, framework::Rect window)
{
    const Tile& shown = selected(model);
    // Kept in a local so that the pointer given to `overlay_for` stays valid for the call; it is
    // null in the exact view.
    std::optional<BeamFigures> beam;
    if (model.screen.view == View::Beam)
        beam = shown.beam.figures();
    framework::Overlay overlay = overlay_for(
        shown.instruments, model.screen.toggles, frozen(model), beam ? &*beam : nullptr);
    add_tiles(overlay, instruments_of(model), model.screen, window);
    return overlay;
}

std::filesystem::path screenshot_path(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    // The stamp takes 15 characters and a terminator, as in 20250131-094500, well within the
    // buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string stem = std::string("dac-emulator-") + stamp;
    std::filesystem::path path = folder / (stem + ".png");
    std::error_code ignored;
    // With an error code, `exists` returns false on failure instead of throwing, which ends the
    // search with the current candidate.
    for (int n = 2; std::filesystem::exists(path, ignored); ++n)
        path = folder / (stem + "-" + std::to_string(n) + ".png");
    return path;
}

void respond(framework::App& app, Model& model, const framework::Event& event)
{
    if (const auto* key = std::get_if<framework::KeyPressed>(&event)) {
        // `press` changes the view in place and its outcome does not say so, hence the comparison
        // afterwards.
        const View before = model.screen.view;
        KeyOutcome outcome = press(model.screen, model.tiles.size(), key->key);
        press_fault(model, key->key);
        if (model.screen.view != before)
            show_view(model, model.screen.view, app.window_rect());
        if (outcome.layout)
            fit_beam_views(model, app.window_rect());
        if (outcome.freeze)
            toggle_freeze(model);
        if (outcome.exposure_steps != 0) {
            // Applies to every tile, not just the selected one. A step of -1 multiplies by the
            // reciprocal of `EXPOSURE_STEP`.
            for (Tile& tile : model.tiles)
                tile.beam.set_exposure(tile.beam.settings().exposure
                    * std::pow(EXPOSURE_STEP, static_cast<float>(outcome.exposure_steps)));
        }
        if (outcome.redraw)
            app.request_redraw();
        if (outcome.screenshot) {
            std::error_code failed;
            std::filesystem::path folder = std::filesystem::current_path(failed);
            app.save_screenshot(
                screenshot_path(failed ? "." : folder, std::chrono::system_clock::now()));
        }
        // Comes last so that the title and overlay reflect everything the key has changed.
        refresh(app, model);
    } else if (const auto* resized = std::get_if<framework::Resized>(&event)) {
        fit_beam_views(model, resized->window);
        // The tiles' labels move with them.
        refresh(app, model);
    } else if (const auto* screenshot = std::get_if<framework::ScreenshotSaved>(&event)) {
        saved(model, *screenshot);
    } else if (std::holds_alternative<framework::Update>(event)) {
        refresh(app, model);
    }
}

}
