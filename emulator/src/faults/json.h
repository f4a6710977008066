#pragma once

// A fault event as JSON, for the reports and traces that embed it.

#include <quorvane_dac_emulator/faults.h>

#include <nlohmann/json.hpp>

namespace quorvane_dac_emulator::faults {

// Keys in the order written: "event" first, then the event's own.
[[nodiscard]] nlohmann::ordered_json event_json(const FaultEvent& event);

}
