#include "model.h"

#include "controls.h"
#include "view.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <variant>

namespace visualiser {

namespace {

namespace emulator = quorvane_dac_emulator;

// Every figure while the panel shows them; otherwise the light engine alone, one load, for the
// banner and the label. A session that has just ended gives its final figures once, panel or not,
// so that the panel shown later has them.
void watch_session(Tile& tile, bool panel_shown)
{
    if (!tile.session_statistics)
        return;
    const bool ended = !tile.active_stream;
    if (panel_shown || ended)
        session_observed(tile.instruments, instruments_from(tile.session_statistics->snapshot()));
    else
        light_engine_observed(tile.instruments, tile.session_statistics->light_engine());
    // Taking the end marker made them final.
    if (ended)
        tile.session_statistics.reset();
}

bool take_frames(
    Tile& tile, quorvane_base::Console& console, bool beam_playing, bool frozen, bool panel_shown)
{
    if (auto accepted = tile.emulator.try_take()) {
        console.print_line(tile.name + "Connected to " + accepted->peer_addr().to_string() + "!");
        // The stream shown before, if any, goes first.
        tile.active_stream.reset();
        tile.active_stream.emplace(std::move(*accepted));
        tile.session_statistics = tile.active_stream->statistics();
        client_connected(tile.instruments, tile.active_stream->peer_addr().to_string());
    }
    if (!tile.active_stream)
        return false;

    // Only the newest frame is kept; those skipped hand their storage back at once, once the beam
    // view has played them, each at the rate it was played at: a frame cut short by an empty
    // buffer then plays as fast as its points came.
    std::optional<emulator::Frame> newest;
    const emulator::Output frames = tile.active_stream->output();
    for (bool draining = true; draining;) {
        auto next = frames.try_next_frame();
        if (auto* frame = std::get_if<emulator::Frame>(&next)) {
            if (beam_playing)
                tile.beam.play(frame->points(), frame->point_rate());
            newest.reset();
            newest.emplace(std::move(*frame));
        } else if (std::holds_alternative<emulator::Closed>(next)) {
            console.print_line(tile.name + "Stream shutdown.");
            // Waits for the stream thread and lets the listener take the next client.
            tile.active_stream.reset();
            client_gone(tile.instruments);
        } else {
            draining = false;
        }
    }
    watch_session(tile, panel_shown);
    if (!newest)
        return false;
    frame_taken(tile.instruments, newest->size(), !frozen);
    tile.points.assign(newest->begin(), newest->end());
    return true;
}

}

quorvane::io::Result<Model> start(std::span<const emulator::options::RigDac> dacs,
    const BeamSettings& beam, std::span<const std::vector<emulator::FaultEvent>> start_faults)
{
    auto console = quorvane_base::Console::spawn(STDOUT_FILENO);
    if (!console)
        return quorvane::io::fail(console.error().kind,
            "failed to start the console writer: " + console.error().to_string());
    Model model { .console = std::move(*console), .tiles = {}, .screen = {} };
    const bool rig = dacs.size() > 1 || (dacs.size() == 1 && !dacs.front().origin.empty());
    for (const emulator::options::RigDac& dac : dacs) {
        const std::string name
            = rig ? "DAC " + dac.description.address.to_string() + ": " : std::string();
        // A rig's lines name their DAC; the one DAC's go to standard error as they are.
        emulator::Diagnostics diagnostics;
        if (rig) {
            diagnostics.sink = [name](std::string_view line) {
                emulator::write_to_standard_error(name + std::string(line));
            };
        }
        auto started = emulator::Emulator::start(dac.description, {}, std::move(diagnostics));
        if (!started)
            return quorvane::io::fail(started.error().kind, name + started.error().to_string());
        model.tiles.push_back(Tile {
            .name = name,
            .emulator = std::move(*started),
            .active_stream = std::nullopt,
            .session_statistics = nullptr,
            .points = {},
            .frozen = std::nullopt,
            .instruments = instruments_for(dac.description),
            .beam = BeamView(beam, dac.description.frame_rate),
        });
        if (model.tiles.size() <= start_faults.size()) {
            for (const emulator::FaultEvent& event : start_faults[model.tiles.size() - 1])
                model.tiles.back().emulator.apply(event);
        }
    }
    return model;
}

quorvane::io::Result<Model> start(
    const emulator::Description& description, const BeamSettings& beam)
{
    const emulator::options::RigDac one { description, {} };
    return start(std::span(&one, 1), beam);
}

namespace {

// Where each tile's beam view shows in the window; a tile hidden by the zoom keeps the size it has
// among the others, so that undoing the zoom finds its light as it was.
std::vector<RasterSize> raster_sizes(const Model& model, framework::Rect window)
{
    const std::size_t count = model.tiles.size();
    std::vector<framework::Rect> areas = tile_areas(window, count);
    if (model.screen.zoomed)
        areas[model.screen.selected]
            = tile_areas(model.screen, window, count)[model.screen.selected];
    std::vector<RasterSize> sizes;
    for (const framework::Rect& area : areas)
        sizes.push_back(raster_size(area.w, area.h));
    return sizes;
}

}

void fit_beam_views(Model& model, framework::Rect window)
{
    const std::vector<RasterSize> sizes = raster_sizes(model, window);
    for (std::size_t k = 0; k < model.tiles.size(); ++k)
        model.tiles[k].beam.resize(sizes[k]);
}

void show_view(Model& model, View view, framework::Rect window)
{
    model.screen.view = view;
    const std::vector<RasterSize> sizes = raster_sizes(model, window);
    for (std::size_t k = 0; k < model.tiles.size(); ++k) {
        BeamView& beam = model.tiles[k].beam;
        if (view == View::Beam && !beam.on())
            beam.turn_on(sizes[k]);
        else if (view == View::Exact)
            beam.turn_off();
    }
}

bool frozen(const Model& model)
{
    return model.tiles.front().frozen.has_value();
}

void toggle_freeze(Model& model)
{
    const bool was = frozen(model);
    for (Tile& tile : model.tiles) {
        if (was)
            tile.frozen.reset();
        else
            tile.frozen.emplace(tile.points);
    }
}

Tile& selected(Model& model)
{
    return model.tiles[model.screen.selected];
}

const Tile& selected(const Model& model)
{
    return model.tiles[model.screen.selected];
}

bool take_frames(Model& model)
{
    const bool is_frozen = frozen(model);
    bool changed = false;
    for (std::size_t k = 0; k < model.tiles.size(); ++k) {
        Tile& tile = model.tiles[k];
        const bool panel_shown = model.screen.toggles.panel && k == model.screen.selected;
        changed |= take_frames(
            tile, model.console, tile.beam.on() && !is_frozen, is_frozen, panel_shown);
    }
    return changed;
}

Model event(framework::App& app, Model model, const framework::Event& event)
{
    if (const auto* pass = std::get_if<framework::Update>(&event)) {
        for (Tile& tile : model.tiles) {
            update(tile.instruments, Clock::now());
            faults_observed(tile.instruments, tile.emulator.faults());
        }
        bool points_changed = take_frames(model);
        // A frozen picture stays as it is while the frames go on. The beam view's picture also
        // changes without frames, while its light fades.
        if (!frozen(model)) {
            bool changed = points_changed;
            if (model.screen.view == View::Beam) {
                changed = false;
                for (Tile& tile : model.tiles)
                    changed |= tile.beam.advance(pass->since_last);
            }
            if (changed)
                app.request_redraw();
        }
    }
    respond(app, model, event);
    return model;
}

framework::Frame view(framework::App& app, const Model& model, framework::Frame frame)
{
    std::vector<TilePicture> pictures;
    pictures.reserve(model.tiles.size());
    for (const Tile& tile : model.tiles)
        pictures.push_back(
            TilePicture { tile.frozen ? std::span<const quorvane::protocol::DacPoint>(*tile.frozen)
                                      : std::span<const quorvane::protocol::DacPoint>(tile.points),
                &tile.beam });
    return view_window(app, model.screen, pictures, std::move(frame));
}

}
