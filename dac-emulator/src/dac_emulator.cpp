/*
 * Turns a description into one DAC value in its initial status and hands a copy to each of the two
 * endpoints, stopping at the first that cannot be created.
 */
#include "dac_emulator.h"

namespace quorvane_dac_emulator {

io::Result<std::pair<broadcaster::Broadcaster, listener::Listener>> create(Description description)
{
    const dac::Addressed dac {
        .mac_address = description.mac_address,
        .dac = {
            .hw_revision = description.hw_revision,
            .sw_revision = description.sw_revision,
            .buffer_capacity = description.buffer_capacity,
            .max_point_rate = description.max_point_rate,
            .status = dac::initial_dac_status(),
        },
    };
    // The broadcaster's copy never changes; the listener's travels from stream to stream.
    auto broadcaster = broadcaster::Broadcaster::create(
        dac, description.broadcaster_port, description.broadcast_ip);
    if (!broadcaster)
        return std::unexpected(broadcaster.error());
    // If this fails, the return destroys the local `broadcaster`, which is what frees its UDP
    // port.
    auto listener = listener::Listener::create(dac, description.frame_rate);
    if (!listener)
        return std::unexpected(listener.error());
    return std::pair { std::move(*broadcaster), std::move(*listener) };
}

}
