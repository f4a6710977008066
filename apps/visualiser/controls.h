#pragma once

// The keys, and keeping the window's title, overlay and frozen picture in step with the model.

#include "framework/app.h"
#include "model.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace visualiser {

// What a key press asks of the window beyond the change to `screen`.
struct KeyOutcome {
    bool redraw { false };
    bool screenshot { false };
    // Freeze every tile's picture, or let them go live again.
    bool freeze { false };
    // Halvings (below 0) or doublings of the beam view's exposure.
    int exposure_steps { 0 };
    // The tiles are laid out anew: another one zoomed, or the zoom undone.
    bool layout { false };

    friend bool operator==(const KeyOutcome&, const KeyOutcome&) = default;
};

// Tab, B, P, H and F1 flip their toggle; V switches between the exact view and the beam view;
// Space asks to freeze the pictures (and the beam view's) or to let them go live again; S asks
// for a screenshot; [ and ] step the beam view's exposure down and up while it is shown. With
// several `tiles`, 1 to 9 select one of them and Z zooms the selected one to the whole window
// and back. None of them touches the stream.
[[nodiscard]] KeyOutcome press(Screen& screen, std::size_t tiles, framework::Key key);

// The fault a key puts the DAC under, given what it is under now: I opens its interlock or closes
// it, O turns its over-temperature on or off, L takes its link down and W stalls it (for
// `LINK_DOWN_KEY_FAULT` and `STALL_KEY_FAULT`), R resets its client's connection. Nothing for
// any other key.
[[nodiscard]] std::optional<quorvane_dac_emulator::FaultEvent> fault_for(
    framework::Key key, const quorvane_dac_emulator::FaultsInForce& in_force);
// Puts the selected tile's DAC under the fault of `key`, if it has one: at once, on the calling
// thread, which takes no longer than a few system calls that never wait.
void press_fault(Model& model, framework::Key key);

// What goes over the pictures in a window of the given size: the panel and the beam view's figures
// of the selected DAC, and with several DACs each tile's marks.
[[nodiscard]] framework::Overlay overlay_of(const Model& model, framework::Rect window);

// "dac-emulator-YYYYMMDD-HHMMSS.png" in local time, in `folder`; when a file of that name is
// there already, the first of "...-2.png", "...-3.png" and so on that is not.
[[nodiscard]] std::filesystem::path screenshot_path(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// After the model has taken every event: keys, a resized window, screenshots saved, and after an
// update the title and the overlay, redrawing when what they show has changed.
void respond(framework::App& app, Model& model, const framework::Event& event);

}
