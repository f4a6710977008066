#pragma once

// What the model tests start the window's model from, a DAC that announces itself on loopback
// only, at a known frame rate, and how they wait for a client's stream to come and go.

#include "model.h"

#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_test_support/wait.h>

#include <chrono>
#include <cstdint>

namespace visualiser::testing {

inline quorvane_dac_emulator::Description loopback_description(std::uint32_t frame_rate)
{
    quorvane_dac_emulator::Description description;
    description.broadcast_ip = quorvane_base::net::Ipv4Address::LOCALHOST;
    description.frame_rate = frame_rate;
    return description;
}

// The window's update reduced to its intake of frames, which is what takes a stream in and lets
// it go.
inline void take_frames_pass(Model& model)
{
    (void)take_frames(model);
}

// Runs `pass` of the update over the model until it holds a client's stream; false if none came
// within five seconds.
inline bool wait_for_stream(Model& model, void (*pass)(Model&) = take_frames_pass)
{
    return quorvane::tests::wait_until(
        [&] {
            pass(model);
            return model.tiles[0].active_stream.has_value();
        },
        std::chrono::seconds(5));
}

// The same until the model has let the stream go.
inline bool wait_for_release(Model& model, void (*pass)(Model&) = take_frames_pass)
{
    return quorvane::tests::wait_until(
        [&] {
            pass(model);
            return !model.tiles[0].active_stream.has_value();
        },
        std::chrono::seconds(5));
}

}
