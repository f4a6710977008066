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
// banner. A session that has just ended gives its final figures once, panel or not, so that the
// panel shown later has them.
void watch_session(Model& model)
{
    if (!model.session_statistics)
        return;
    const bool ended = !model.active_stream;
    if (model.screen.toggles.panel || ended)
        session_observed(model.instruments, instruments_from(model.session_statistics->snapshot()));
    else
        light_engine_observed(model.instruments, model.session_statistics->light_engine());
    // Taking the end marker made them final.
    if (ended)
        model.session_statistics.reset();
}

}

quorvane::io::Result<Model> start(
    const emulator::Description& description, const BeamSettings& beam)
{
    auto console = quorvane_base::Console::spawn(STDOUT_FILENO);
    if (!console)
        return quorvane::io::fail(console.error().kind,
            "failed to start the console writer: " + console.error().to_string());
    auto started = emulator::Emulator::start(description);
    if (!started)
        return quorvane::io::fail(started.error().kind, started.error().to_string());
    return Model {
        .console = std::move(*console),
        .emulator = std::move(*started),
        .active_stream = std::nullopt,
        .session_statistics = nullptr,
        .points = {},
        .instruments = instruments_for(description),
        .screen = {},
        .beam = BeamView(beam, description.frame_rate),
    };
}

void show_view(Model& model, View view, framework::Rect window)
{
    model.screen.view = view;
    if (view == View::Beam && !model.beam.on())
        model.beam.turn_on(raster_size(window.w, window.h));
    else if (view == View::Exact)
        model.beam.turn_off();
}

bool take_frames(Model& model)
{
    if (auto accepted = model.emulator.try_take()) {
        model.console.print_line("Connected to " + accepted->peer_addr().to_string() + "!");
        // The stream shown before, if any, goes first.
        model.active_stream.reset();
        model.active_stream.emplace(std::move(*accepted));
        model.session_statistics = model.active_stream->statistics();
        client_connected(model.instruments, model.active_stream->peer_addr().to_string());
    }
    if (!model.active_stream)
        return false;

    // Only the newest frame is kept; those skipped hand their storage back at once, once the beam
    // view has played them, each at the rate it was played at: a frame cut short by an empty
    // buffer then plays as fast as its points came.
    const bool playing = model.beam.on() && !model.screen.frozen;
    std::optional<emulator::Frame> newest;
    const emulator::Output frames = model.active_stream->output();
    for (bool draining = true; draining;) {
        auto next = frames.try_next_frame();
        if (auto* frame = std::get_if<emulator::Frame>(&next)) {
            if (playing)
                model.beam.play(frame->points(), frame->point_rate());
            newest.reset();
            newest.emplace(std::move(*frame));
        } else if (std::holds_alternative<emulator::Closed>(next)) {
            model.console.print_line("Stream shutdown.");
            // Waits for the stream thread and lets the listener take the next client.
            model.active_stream.reset();
            client_gone(model.instruments);
        } else {
            draining = false;
        }
    }
    watch_session(model);
    if (!newest)
        return false;
    frame_taken(model.instruments, newest->size(), !model.screen.frozen);
    model.points.assign(newest->begin(), newest->end());
    return true;
}

Model event(framework::App& app, Model model, const framework::Event& event)
{
    if (const auto* pass = std::get_if<framework::Update>(&event)) {
        update(model.instruments, Clock::now());
        bool points_changed = take_frames(model);
        // A frozen picture stays as it is while the frames go on. The beam view's picture also
        // changes without frames, while its light fades.
        if (!model.screen.frozen) {
            bool changed = model.screen.view == View::Beam ? model.beam.advance(pass->since_last)
                                                           : points_changed;
            if (changed)
                app.request_redraw();
        }
    }
    respond(app, model, event);
    return model;
}

framework::Frame view(framework::App& app, const Model& model, framework::Frame frame)
{
    return view_window(app, model.screen, model.points, model.beam, std::move(frame));
}

}
