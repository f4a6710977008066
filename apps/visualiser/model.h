#pragma once

// The visualiser's state and what it does on every update, for each of its DACs: take the newest
// accepted client, drain its frames keeping the newest, and keep a copy of that frame's points for
// drawing; while the beam view is shown, every frame drained also goes through its simulation, in
// order, each at the point rate it was played at.

#include "beam_view.h"
#include "framework/app.h"
#include "framework/frame.h"
#include "instruments.h"
#include "window_view.h"

#include <quorvane/protocol/command.h>
#include <quorvane_base/console.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <rig_options.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace visualiser {

// One DAC of the window, with what its tile shows.
struct Tile {
    // Put before its lines on the console: "DAC 127.0.0.2: " in a rig, nothing for one DAC.
    std::string name;
    // Announces the DAC and accepts its clients for as long as the window lives.
    quorvane_dac_emulator::Emulator emulator;
    // The stream of the client being shown.
    std::optional<quorvane_dac_emulator::Stream> active_stream;
    // The statistics of that stream's session, taken with it and kept past its end until the
    // final figures have been read.
    std::shared_ptr<const quorvane_dac_emulator::SessionStatistics> session_statistics;
    // The points of the newest frame taken from the active stream: what is drawn.
    std::vector<quorvane::protocol::DacPoint> points;
    // While the picture is frozen: the points it was frozen with.
    std::optional<std::vector<quorvane::protocol::DacPoint>> frozen;
    // What the panel shows while this DAC is selected, and what its tile shows besides the
    // picture.
    Instruments instruments;
    // Running only while the beam view is shown.
    BeamView beam;
};

struct Model {
    // Where "Connected to …!" and "Stream shutdown." go: standard output, through a writer thread
    // of its own, so that a console that does not read never stalls the window. Declared first,
    // so that it is closed last, which gives the lines still queued a short while to go out.
    quorvane_base::Console console;
    // One, or the rig's DACs in the order they were given; never empty.
    std::vector<Tile> tiles;
    // What the window shows besides the pictures, and which tile is selected.
    Screen screen;
};

// The application's model step: builds an emulator for each of `dacs` (the command line's, one
// DAC with the defaults without options), starts its broadcaster, its timer and its accept thread,
// and keeps the beam view's settings for when it is shown. Each DAC starts under its events of
// `start_faults`, when given, in the same order. An error says what failed, with nothing left
// running. The view is the exact one until `show_view`.
[[nodiscard]] quorvane::io::Result<Model> start(
    std::span<const quorvane_dac_emulator::options::RigDac> dacs, const BeamSettings& beam = {},
    std::span<const std::vector<quorvane_dac_emulator::FaultEvent>> start_faults = {});
// One DAC on every interface, described by `description`.
[[nodiscard]] quorvane::io::Result<Model> start(
    const quorvane_dac_emulator::Description& description, const BeamSettings& beam = {});

// Shows `view` in a window of the given size: the beam view starts afresh, the exact view lets
// the beam view's state go.
void show_view(Model& model, View view, framework::Rect window);
// Sizes each tile's beam view to where its tile shows in a window of the given size, as the
// window, the tiles' number and the zoom have it.
void fit_beam_views(Model& model, framework::Rect window);

// Whether the pictures are frozen.
[[nodiscard]] bool frozen(const Model& model);
// Freezes every tile's picture as it is, or lets them all go live again.
void toggle_freeze(Model& model);

// The tile selected for the panel and the zoom.
[[nodiscard]] Tile& selected(Model& model);
[[nodiscard]] const Tile& selected(const Model& model);

[[nodiscard]] Model event(framework::App& app, Model model, const framework::Event& event);

[[nodiscard]] framework::Frame view(
    framework::App& app, const Model& model, framework::Frame frame);

// The update step on its own, without a window, for every tile: takes a newly accepted stream,
// drains the active stream's frames, playing each into the beam view while it is shown and the
// picture is not frozen, reads its session's statistics for the instruments (every figure for the
// selected tile while the panel shows them), and copies the newest frame's points. Returns whether
// the points of any tile changed.
bool take_frames(Model& model);

}
