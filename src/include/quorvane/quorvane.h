#pragma once

// The protocol library: the DAC's wire records, the commands and points a client sends, and the
// typed DAC state model.

#include "dac.h"
#include "io.h"
#include "protocol.h"
#include "protocol/command.h"
