#pragma once

// The protocol library: the DAC's wire records, the commands and points a client sends, and the
// typed DAC state model.

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
