/*
 * Turns fault options into checked start events in two stages. During parsing, the options for
 * every DAC are checked and stored as numbers, while the per-DAC texts are only collected, because
 * their DAC number can be judged only against the rig's size. Later, `start_faults` gives each DAC
 * a copy of the shared values, lets the per-DAC texts overwrite single fields, and compares jitter
 * with latency last, since the two may come from different options.
 */
#include "fault_options.h"

#include <quorvane_cli/cli.h>

#include <cmath>
#include <functional>

namespace quorvane_dac_emulator::options {

namespace {

namespace cli = quorvane_cli;
namespace emulator = quorvane_dac_emulator;

constexpr const char* GROUP = "Faults each DAC starts under";

// One option's value checked, or what was expected of it.
using Check = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> ppm_refused(const std::string& text)
{
    const auto ppm
        = cli::parse_number(text, -emulator::ClockDrift::MAX_PPM, emulator::ClockDrift::MAX_PPM);
    // Truncating leaves a whole number as it is, so 20 passes and 1.5, which becomes 1, is
    // refused. The message spells out the limits and must change along with `MAX_PPM`.
    if (ppm && std::trunc(*ppm) == *ppm)
        return std::nullopt;
    return "expected a whole number of ppm from -100000 to 100000, got '" + text + "'";
}

std::optional<std::string> ms_refused(const std::string& text)
{
    if (cli::parse_number(text, 0, emulator::Latency::MAX_MS))
        return std::nullopt;
    return "expected a number of milliseconds from 0 to 10000, got '" + text + "'";
}

CLI::Validator validator(const Check& check)
{
    // The check is captured by value because the validator is used after this function has
    // returned.
    return CLI::Validator(
        [check](std::string& text) { return check(text).value_or(std::string()); }, "");
}

double value_of(const std::string& text)
{
    // Only for text a check has passed, as the result is not tested. The ppm range serves
    // milliseconds too, since 0 to 10000 lies inside it.
    return *cli::parse_number(text, -emulator::ClockDrift::MAX_PPM, emulator::ClockDrift::MAX_PPM);
}

void add(CLI::App& app, const char* name, const char* value_name, const char* help,
    std::optional<double>& into, const Check& check)
{
    cli::configure(app.add_option_function<std::string>(
                       name, [&into](const std::string& text) { into = value_of(text); }, help),
        value_name, GROUP)
        ->check(validator(check));
}

// "K:NAME=VALUE" taken into `faults`, the rig's K-th; or what is wrong with it.
std::optional<std::string> take_dac_option(
    const std::string& text, std::vector<StartFaults>& faults)
{
    const std::string refused = "--dac-option '" + text + "': ";
    const auto colon = text.find(':');
    // The search starts at the colon, so an equals sign before it does not count: "1=2:latency-ms"
    // is refused.
    const auto equals = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos)
        return refused + "expected K:NAME=VALUE, as in 2:latency-ms=20";
    const std::string number = text.substr(0, colon);
    const auto dac = cli::parse_whole(number, 1, faults.size());
    if (!dac) {
        return refused + "expected a DAC from 1 to " + std::to_string(faults.size()) + ", got '"
            + number + "'";
    }
    // DACs are numbered from 1 and the vector from 0.
    StartFaults& into = faults[*dac - 1];
    // In "2:latency-ms=20" the colon is at 1 and the equals sign at 12, so the name is the 10
    // characters from 2.
    const std::string name = text.substr(colon + 1, equals - colon - 1);
    const std::string value = text.substr(equals + 1);
    std::optional<double>* field = name == "clock-ppm" ? &into.clock_ppm
        : name == "latency-ms"                         ? &into.latency_ms
        : name == "jitter-ms"                          ? &into.jitter_ms
                                                       : nullptr;
    if (!field)
        return refused + "expected clock-ppm, latency-ms or jitter-ms, got '" + name + "'";
    if (auto why = name == "clock-ppm" ? ppm_refused(value) : ms_refused(value))
        return refused + *why;
    *field = value_of(value);
    return std::nullopt;
}

}

void add_fault_options(CLI::App& app, FaultOptions& options)
{
    add(app, "--clock-ppm", "PPM",
        "each DAC's clock runs PPM parts per million fast (or, below 0, slow)",
        options.every.clock_ppm, ppm_refused);
    add(app, "--latency-ms", "MS", "each answer leaves MS milliseconds after its command",
        options.every.latency_ms, ms_refused);
    add(app, "--jitter-ms", "MS", "give or take up to MS milliseconds (at most --latency-ms)",
        options.every.jitter_ms, ms_refused);
    cli::configure(app.add_option("--dac-option", options.per_dac,
                       "the same for DAC K of the rig alone, NAME one of clock-ppm,\n"
                       "latency-ms, jitter-ms: 2:latency-ms=20 (again for each)"),
        "K:NAME=VALUE", GROUP);
}

std::variant<std::vector<std::vector<emulator::FaultEvent>>, std::string> start_faults(
    const FaultOptions& options, std::size_t dacs)
{
    // Per-DAC texts are applied in order over these copies, so for the same DAC and field the last
    // one wins.
    std::vector<StartFaults> faults(dacs, options.every);
    for (const std::string& text : options.per_dac) {
        if (auto refused = take_dac_option(text, faults))
            return *refused;
    }
    std::vector<std::vector<emulator::FaultEvent>> events(dacs);
    for (std::size_t k = 0; k < dacs; ++k) {
        const StartFaults& dac = faults[k];
        const double latency = dac.latency_ms.value_or(0);
        const double jitter = dac.jitter_ms.value_or(0);
        // An answer may leave up to the jitter early, so a latency of 2 ms with a jitter of 5
        // would put it 3 ms before its command.
        if (jitter > latency) {
            return "DAC " + std::to_string(k + 1) + ": a jitter of " + cli::trimmed(jitter)
                + " ms needs a latency of at least as much, not " + cli::trimmed(latency) + " ms";
        }
        // A drift of 0 adds no event. The cast loses nothing, as only whole numbers were let in.
        if (dac.clock_ppm.value_or(0) != 0)
            events[k].push_back(emulator::ClockDrift { static_cast<std::int32_t>(*dac.clock_ppm) });
        // No jitter is lost when the latency is 0, because any jitter above it was refused just
        // before.
        if (latency != 0)
            events[k].push_back(emulator::Latency { latency, jitter });
    }
    return events;
}

}
