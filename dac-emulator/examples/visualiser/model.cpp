#include "model.h"

#include "dac_emulator.h"
#include "view.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace visualiser {

namespace {

namespace emulator = quorvane_dac_emulator;
namespace output = emulator::stream::output;

[[noreturn]] void fail_to_start(const char* what, const quorvane::io::Error& error)
{
    std::fprintf(stderr, "visualiser: %s: %s\n", what, error.to_string().c_str());
    std::fflush(nullptr);
    // Threads already started may still be running; nothing is left to clean up for them.
    std::_Exit(EXIT_FAILURE);
}

template <typename T> T started(quorvane::io::Result<T> result, const char* what)
{
    if (!result)
        fail_to_start(what, result.error());
    return std::move(*result);
}

// Accepts clients one after another and hands each stream to the window's thread. Ends at the
// first failure of the listener, or once the window has gone; either way it closes the listening
// socket, so that later clients are refused while broadcasting goes on.
void accept_clients(emulator::listener::Listener listener, emulator::Sender<Accepted> streams)
{
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted)
            return;
        if (!streams.send(std::move(*accepted)))
            return;
    }
}

}

Model model(framework::App&)
{
    return start(emulator::Description {});
}

Model start(const emulator::Description& description)
{
    auto console
        = started(emulator::Console::spawn(STDOUT_FILENO), "failed to start the console writer");
    auto [broadcaster, listener]
        = started(emulator::create(description), "failed to create the DAC emulator");
    auto handle = started(std::move(broadcaster).spawn(), "failed to start the broadcaster");
    if (auto r = handle.spawn_once_per_second_timer(); !r)
        fail_to_start("failed to start the broadcast timer", r.error());

    auto [stream_tx, stream_rx] = emulator::channel<Accepted>();
    try {
        std::thread(accept_clients, std::move(listener), std::move(stream_tx)).detach();
    } catch (const std::system_error& error) {
        fail_to_start("failed to start the accept thread",
            quorvane::io::Error::from_errno(error.code().value(), "spawn accept thread"));
    }
    return Model {
        .console = std::move(console),
        .broadcaster = std::move(handle),
        .active_stream = std::nullopt,
        .points = {},
        .stream_rx = std::move(stream_rx),
    };
}

bool take_frames(Model& model)
{
    if (auto accepted = model.stream_rx.try_recv()) {
        model.console.print_line("Connected to " + accepted->second.to_string() + "!");
        // The stream shown before, if any, goes first.
        model.active_stream.reset();
        model.active_stream.emplace(std::move(accepted->first));
    }
    if (!model.active_stream)
        return false;

    // Only the newest frame is kept; those skipped hand their storage back at once.
    std::optional<output::Frame> newest;
    const output::Output frames = model.active_stream->output();
    for (bool draining = true; draining;) {
        auto next = frames.try_next_frame();
        if (auto* frame = std::get_if<output::Frame>(&next)) {
            newest.reset();
            newest.emplace(std::move(*frame));
        } else if (std::holds_alternative<output::Closed>(next)) {
            model.console.print_line("Stream shutdown.");
            // Waits for the stream thread and lets the listener take the next client.
            model.active_stream.reset();
        } else {
            draining = false;
        }
    }
    if (!newest)
        return false;
    model.points.assign(newest->begin(), newest->end());
    return true;
}

Model event(framework::App& app, Model model, const framework::Event& event)
{
    if (std::holds_alternative<framework::Update>(event) && take_frames(model))
        app.request_redraw();
    return model;
}

framework::Frame view(framework::App& app, const Model& model, framework::Frame frame)
{
    return view_points(app, model.points, std::move(frame));
}

}
