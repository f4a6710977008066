#pragma once

// The visualiser's state and what it does on every update: take the newest accepted client, drain
// its frames keeping the newest, and keep a copy of that frame's points for drawing.

#include "broadcaster.h"
#include "channel.h"
#include "console.h"
#include "dac_emulator.h"
#include "framework/app.h"
#include "framework/frame.h"
#include "listener.h"
#include "net/socket.h"
#include "protocol/command.h"

#include <optional>
#include <utility>
#include <vector>

namespace visualiser {

using Accepted = std::pair<quorvane_dac_emulator::listener::ActiveStream,
    quorvane_dac_emulator::net::SocketAddressV4>;

struct Model {
    // Where "Connected to …!" and "Stream shutdown." go: standard output, through a writer thread
    // of its own, so that a console that does not read never stalls the window. Declared first,
    // so that it is closed last, which gives the lines still queued a short while to go out.
    quorvane_dac_emulator::Console console;
    // Keeps the broadcaster thread and its once-per-second timer alive.
    quorvane_dac_emulator::broadcaster::Handle broadcaster;
    // The stream of the client being shown.
    std::optional<quorvane_dac_emulator::listener::ActiveStream> active_stream;
    // The points of the newest frame taken from the active stream: what is drawn.
    std::vector<quorvane::protocol::DacPoint> points;
    // Streams accepted by the accept thread, waiting to be taken.
    quorvane_dac_emulator::Receiver<Accepted> stream_rx;
};

// Builds the emulator from its default description, starts the broadcaster, its timer and the
// accept thread. A failure here ends the program with the error.
[[nodiscard]] Model model(framework::App& app);

// `model` for any description of the emulated DAC.
[[nodiscard]] Model start(const quorvane_dac_emulator::Description& description);

[[nodiscard]] Model event(framework::App& app, Model model, const framework::Event& event);

[[nodiscard]] framework::Frame view(
    framework::App& app, const Model& model, framework::Frame frame);

// The update step on its own, without a window: takes a newly accepted stream, drains the active
// stream's frames and copies the newest one's points. Returns whether the points changed.
bool take_frames(Model& model);

}
