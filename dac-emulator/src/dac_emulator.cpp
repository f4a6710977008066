#include "dac_emulator.h"

#include <quorvane_base/fatal.h>

namespace quorvane_dac_emulator {

using quorvane_base::fatal;

protocol::DacStatus initial_status()
{
    return protocol::DacStatus {};
}

dac::Status initial_dac_status()
{
    auto status = dac::Status::from_protocol(initial_status());
    if (!status)
        fatal("failed to interpret initial state");
    return *status;
}

io::Result<std::pair<broadcaster::Broadcaster, listener::Listener>> create(Description description)
{
    const dac::Addressed dac {
        .mac_address = description.mac_address,
        .dac = {
            .hw_revision = description.hw_revision,
            .sw_revision = description.sw_revision,
            .buffer_capacity = description.buffer_capacity,
            .max_point_rate = description.max_point_rate,
            .status = initial_dac_status(),
        },
    };
    // The broadcaster's copy never changes; the listener's travels from stream to stream.
    auto broadcaster = broadcaster::Broadcaster::create(
        dac, description.broadcaster_port, description.broadcast_ip);
    if (!broadcaster)
        return std::unexpected(broadcaster.error());
    auto listener = listener::Listener::create(dac, description.frame_rate);
    if (!listener)
        return std::unexpected(listener.error());
    return std::pair { std::move(*broadcaster), std::move(*listener) };
}

}
