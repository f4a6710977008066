/*
 * Turns fault events from JSON text into typed values and back, and puts them into short words for
 * people. Reading goes in layers: the text is parsed to a JSON tree, an object's fields are
 * checked one by one, and a scenario adds a trigger time and an optional DAC number to each event.
 * A bad field comes up through these layers as a value that knows only its field, and the
 * outermost layer that knows the event's position or the file's path puts that in front. Writing
 * goes the other way through visitors over the event variant. The field names written must stay
 * the same as those read.
 */
#include "faults/json.h"

#include <quorvane_base/os_error.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <sstream>

namespace quorvane_dac_emulator {

namespace {

namespace io = quorvane::io;
using json = nlohmann::ordered_json;

// Completes the sentence after "expected", both for a missing event name and for an unknown one.
// It repeats the names that parse_event compares with and event_name returns, so a new event has
// to be added in all three places.
constexpr std::string_view EVENT_NAMES
    = "one of \"clock-drift\", \"latency\", \"interlock\", \"over-temperature\", \"link-down\", "
      "\"stall\", \"reset\"";

// A number as people write it: 20, not 20.0.
json number_json(double value)
{
    // Below 1e15 a double holds every whole number exactly and the cast cannot overflow. So 20.0
    // becomes the integer 20, while 2.5 and 1e15 stay doubles.
    if (std::trunc(value) == value && std::fabs(value) < 1e15)
        return static_cast<std::int64_t>(value);
    return value;
}

std::string number_text(double value)
{
    return number_json(value).dump();
}

// What went wrong with one field; the message is made where the event's place is known.
struct FieldError {
    // The key at fault, without quotes; message() adds them.
    std::string field;
    // A phrase that reads on from the word "expected", such as "true or false".
    std::string expected;
    // The value found, as JSON; nothing when the field is missing.
    std::optional<std::string> found;

    [[nodiscard]] std::string message() const
    {
        // For "ppm" given as 2.5 the text is: "ppm": expected a whole number of parts per million
        // from -100000 to 100000, not 2.5. Without a found value it ends before the comma.
        std::string text = "\"" + field + "\": expected " + expected;
        if (found)
            text += ", not " + *found;
        return text;
    }
};

template <typename T> using Parsed = std::expected<T, FieldError>;

// Builds the error for `field` by looking it up again, so callers need not tell a missing field
// from a bad one: an absent key leaves `found` empty, and a present one is quoted as JSON, strings
// with their quotation marks.
[[nodiscard]] std::unexpected<FieldError> wrong(
    const json& object, const std::string& field, std::string expected)
{
    const auto value = object.find(field);
    return std::unexpected(FieldError { field, std::move(expected),
        value == object.end() ? std::nullopt : std::optional(value->dump()) });
}

// A number from `min` to `max`.
[[nodiscard]] Parsed<double> number_field(
    const json& object, const std::string& field, double min, double max, const std::string& what)
{
    const auto value = object.find(field);
    // Both bounds are allowed values, and integers pass as well as fractions. The order matters:
    // the end iterator must be ruled out before it is dereferenced, and the type before
    // get<double>(), which throws on a string or an object.
    if (value == object.end() || !value->is_number() || value->get<double>() < min
        || value->get<double>() > max || !std::isfinite(value->get<double>()))
        return wrong(object, field, what);
    return value->get<double>();
}

// A whole number from `min` to `max`, both included. It must be written as an integer: 20.0 is
// stored as a floating-point number and is refused. `max` must not be negative, since it is cast
// to unsigned for the first comparison.
[[nodiscard]] Parsed<std::int64_t> whole_field(const json& object, const std::string& field,
    std::int64_t min, std::int64_t max, const std::string& what)
{
    const auto value = object.find(field);
    if (value == object.end() || !(value->is_number_integer() || value->is_number_unsigned()))
        return wrong(object, field, what);
    // An unsigned value above the signed range is out of every range here.
    if (value->is_number_unsigned()
        && value->get<std::uint64_t>() > static_cast<std::uint64_t>(max))
        return wrong(object, field, what);
    // Safe to convert only after the unsigned check above: 18446744073709551615 would otherwise
    // wrap to -1, which lies inside the clock drift range.
    const auto number = value->get<std::int64_t>();
    if (number < min || number > max)
        return wrong(object, field, what);
    return number;
}

// Takes only JSON true and false; 0, 1 and "true" are refused.
[[nodiscard]] Parsed<bool> bool_field(const json& object, const std::string& field)
{
    const auto value = object.find(field);
    if (value == object.end() || !value->is_boolean())
        return wrong(object, field, "true or false");
    return value->get<bool>();
}

const std::string SECONDS_TEXT = "a number of seconds above 0, at most 3600";

// The event of `object`, whose keys beyond the event's own are `extra` (those of a scenario).
[[nodiscard]] Parsed<FaultEvent> parse_event(
    const json& object, std::initializer_list<std::string_view> extra)
{
    const auto name = object.find("event");
    if (name == object.end() || !name->is_string())
        return wrong(object, "event", std::string(EVENT_NAMES));
    // A reference into `object`, not a copy, so it is valid only as long as the object is
    // unchanged.
    const auto& event = name->get_ref<const std::string&>();

    // Returns an error for the first key that is neither "event", nor in `own`, nor in `extra`.
    // Each branch below calls it before reading values, so a misspelt key is reported itself:
    // "secs" in a stall is named as unknown, rather than "seconds" as missing.
    auto check_fields
        = [&](std::initializer_list<std::string_view> own) -> std::optional<FieldError> {
        std::vector<std::string_view> allowed { "event" };
        allowed.insert(allowed.end(), own.begin(), own.end());
        allowed.insert(allowed.end(), extra.begin(), extra.end());
        for (const auto& [key, value] : object.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) != allowed.end())
                continue;
            std::string list;
            for (std::string_view field : allowed)
                list += (list.empty() ? "" : ", ") + ("\"" + std::string(field) + "\"");
            return FieldError { key,
                "no such field in a \"" + event + "\" event, which has " + list, std::nullopt };
        }
        return std::nullopt;
    };

    if (event == "clock-drift") {
        if (auto error = check_fields({ "ppm" }))
            return std::unexpected(*error);
        auto ppm = whole_field(object, "ppm", -ClockDrift::MAX_PPM, ClockDrift::MAX_PPM,
            "a whole number of parts per million from -100000 to 100000");
        if (!ppm)
            return std::unexpected(ppm.error());
        return ClockDrift { static_cast<std::int32_t>(*ppm) };
    }
    if (event == "latency") {
        if (auto error = check_fields({ "ms", "jitter_ms" }))
            return std::unexpected(*error);
        auto ms = number_field(
            object, "ms", 0, Latency::MAX_MS, "a number of milliseconds from 0 to 10000");
        if (!ms)
            return std::unexpected(ms.error());
        // The jitter may be left out and then is 0. When given, it is bounded by the latency just
        // read, so "ms" has to be read first: with 20 ms a jitter of 25 is refused, and the
        // message shows the limit as 20.
        double jitter = 0;
        if (object.contains("jitter_ms")) {
            auto read = number_field(object, "jitter_ms", 0, *ms,
                "a number of milliseconds from 0 to \"ms\" (" + number_text(*ms) + ")");
            if (!read)
                return std::unexpected(read.error());
            jitter = *read;
        }
        return Latency { *ms, jitter };
    }
    if (event == "interlock") {
        if (auto error = check_fields({ "open" }))
            return std::unexpected(*error);
        auto open = bool_field(object, "open");
        if (!open)
            return std::unexpected(open.error());
        return Interlock { *open };
    }
    if (event == "over-temperature") {
        if (auto error = check_fields({ "on" }))
            return std::unexpected(*error);
        auto on = bool_field(object, "on");
        if (!on)
            return std::unexpected(on.error());
        return OverTemperature { *on };
    }
    if (event == "link-down" || event == "stall") {
        if (auto error = check_fields({ "seconds" }))
            return std::unexpected(*error);
        // number_field includes its lower bound, so a duration of 0 passes it and is refused on
        // the next line. Stall shares the limit of LinkDown.
        auto seconds = number_field(object, "seconds", 0, LinkDown::MAX_SECONDS, SECONDS_TEXT);
        if (!seconds || *seconds == 0)
            return wrong(object, "seconds", SECONDS_TEXT);
        if (event == "stall")
            return Stall { *seconds };
        return LinkDown { *seconds };
    }
    if (event == "reset") {
        if (auto error = check_fields({}))
            return std::unexpected(*error);
        return Reset {};
    }
    // The name is a string but matches no event; the error quotes it after the list of valid
    // names.
    return wrong(object, "event", std::string(EVENT_NAMES));
}

// Turns a syntax error into an InvalidData result, so that callers handle it like a field error
// instead of catching an exception.
[[nodiscard]] io::Result<json> parse_json(std::string_view text)
{
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        // Its text begins with the library's own tag, of no use to people.
        std::string what = error.what();
        // The tag looks like "[json.exception.parse_error.101] ". It is cut up to and including
        // the first "] "; a text without one is kept whole.
        if (const auto tag_end = what.find("] "); tag_end != std::string::npos)
            what.erase(0, tag_end + 2);
        return io::fail(io::ErrorKind::InvalidData, "not JSON: " + what);
    }
}

const std::string WHEN_TEXT = "one of \"at\", \"after\" and \"after_points\"";

// Reads the event itself first, with the scenario's own keys allowed as extras, then the DAC
// number and the trigger. `dacs` is the number of DACs in the rig, if known.
[[nodiscard]] Parsed<ScheduledFault> parse_scheduled(
    const json& object, std::optional<std::uint32_t> dacs)
{
    auto event = parse_event(object, { "dac", "at", "after", "after_points" });
    if (!event)
        return std::unexpected(event.error());

    // AtSeconds is only a placeholder here: one of the three branches at the end replaces it
    // before the value is returned. The DAC stays empty unless "dac" is given.
    ScheduledFault scheduled { std::nullopt, AtSeconds {}, *event };
    if (object.contains("dac")) {
        // Without a known rig size the limit is the largest 32-bit value, so the narrowing cast
        // below loses nothing. With a size of 3, DAC 3 is accepted and 4 refused; with a size of 0
        // any "dac" is refused.
        const std::int64_t last = dacs.value_or(std::numeric_limits<std::uint32_t>::max());
        auto dac = whole_field(object, "dac", 1, last,
            dacs ? "a DAC of the rig, from 1 to " + std::to_string(*dacs)
                 : std::string("a DAC's number in the rig, from 1"));
        if (!dac)
            return std::unexpected(dac.error());
        scheduled.dac = static_cast<std::uint32_t>(*dac);
    }

    // Counts the triggers present. Anything but exactly one is refused before a trigger is read,
    // which lets the final else below take "after_points" as given.
    const int given = static_cast<int>(object.contains("at")) + object.contains("after")
        + object.contains("after_points");
    if (given != 1) {
        // Name the second of two, or the first that is missing.
        const std::string field = !object.contains("at") ? "at"
            : object.contains("after")                   ? "after"
                                                         : "after_points";
        return std::unexpected(FieldError { given == 0 ? "at" : field,
            given == 0 ? WHEN_TEXT : "only " + WHEN_TEXT, std::nullopt });
    }
    const std::string seconds_text = "a number of seconds from 0";
    if (object.contains("at")) {
        auto at = number_field(object, "at", 0, 1e9, seconds_text);
        if (!at)
            return std::unexpected(at.error());
        scheduled.when = AtSeconds { *at };
    } else if (object.contains("after")) {
        auto after = number_field(object, "after", 0, 1e9, seconds_text);
        if (!after)
            return std::unexpected(after.error());
        scheduled.when = AfterSeconds { *after };
    } else {
        // The limit is that of the signed type whole_field returns; as negative numbers are
        // refused, the cast to unsigned keeps the value.
        auto points = whole_field(object, "after_points", 0,
            std::numeric_limits<std::int64_t>::max(), "a whole number of points from 0");
        if (!points)
            return std::unexpected(points.error());
        scheduled.when = AfterPoints { static_cast<std::uint64_t>(*points) };
    }
    return scheduled;
}

// Adds an event's own fields to `object`, which belongs to the caller and must outlive the visit.
// std::visit needs an overload for each alternative, so a new event type without one does not
// compile.
struct EventJson {
    json& object;
    void operator()(const ClockDrift& drift) const { object["ppm"] = drift.ppm; }
    void operator()(const Latency& latency) const
    {
        object["ms"] = number_json(latency.ms);
        // Written even when it is 0, which parse_event accepts just like a missing field.
        object["jitter_ms"] = number_json(latency.jitter_ms);
    }
    void operator()(const Interlock& interlock) const { object["open"] = interlock.open; }
    void operator()(const OverTemperature& heat) const { object["on"] = heat.on; }
    void operator()(const LinkDown& down) const { object["seconds"] = number_json(down.seconds); }
    void operator()(const Stall& stall) const { object["seconds"] = number_json(stall.seconds); }
    void operator()(const Reset&) const { }
};

struct Describe {
    std::string operator()(const ClockDrift& drift) const
    {
        // std::to_string writes a minus sign but no plus, so the plus is added here: 50 gives "+50
        // ppm", -50 gives "-50 ppm" and 0 gives "0 ppm".
        return "clock drift " + std::string(drift.ppm > 0 ? "+" : "") + std::to_string(drift.ppm)
            + " ppm";
    }
    std::string operator()(const Latency& latency) const
    {
        std::string text = "latency " + number_text(latency.ms) + " ms";
        // No jitter, no tolerance: 20 and 5 give "latency 20 ms ± 5 ms", 20 and 0 just "latency 20
        // ms".
        if (latency.jitter_ms > 0)
            text += " ± " + number_text(latency.jitter_ms) + " ms";
        return text;
    }
    std::string operator()(const Interlock& interlock) const
    {
        return interlock.open ? "interlock open" : "interlock closed";
    }
    std::string operator()(const OverTemperature& heat) const
    {
        return heat.on ? "over-temperature on" : "over-temperature off";
    }
    std::string operator()(const LinkDown& down) const
    {
        return "link down for " + number_text(down.seconds) + " s";
    }
    std::string operator()(const Stall& stall) const
    {
        return "stall for " + number_text(stall.seconds) + " s";
    }
    std::string operator()(const Reset&) const { return "reset"; }
};

}

namespace faults {

json event_json(const FaultEvent& event)
{
    // The inner braces are one key and its value, which makes this an object. The ordered JSON
    // type keeps insertion order, so "event" comes first, as in
    // {"event":"latency","ms":20,"jitter_ms":5}.
    json object = { { "event", std::string(event_name(event)) } };
    std::visit(EventJson { object }, event);
    return object;
}

}

std::string_view event_name(const FaultEvent& event)
{
    // Indexed by the variant's alternative, so the names must stand in the order of FaultEvent's
    // types. The assertion compares only the counts; reordering the types means reordering this
    // list too.
    static constexpr std::string_view NAMES[] = { "clock-drift", "latency", "interlock",
        "over-temperature", "link-down", "stall", "reset" };
    static_assert(std::size(NAMES) == std::variant_size_v<FaultEvent>);
    return NAMES[event.index()];
}

std::string describe(const FaultEvent& event)
{
    return std::visit(Describe {}, event);
}

std::string to_json(const FaultEvent& event)
{
    return faults::event_json(event).dump();
}

io::Result<FaultEvent> parse_fault_event(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->is_object())
        return io::fail(io::ErrorKind::InvalidData, "expected a JSON object with \"event\"");
    // No extra keys are allowed for a single event, so "dac", "at", "after" and "after_points" are
    // errors here.
    auto event = parse_event(*parsed, {});
    if (!event)
        return io::fail(io::ErrorKind::InvalidData, event.error().message());
    return *event;
}

// Keeps the events in the order of the list, without sorting them by time. The first bad event
// ends the reading and no partial scenario is returned; an empty list gives an empty scenario.
io::Result<std::vector<ScheduledFault>> parse_scenario(
    std::string_view text, std::optional<std::uint32_t> dacs)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->is_array())
        return io::fail(io::ErrorKind::InvalidData, "expected a JSON list of events");
    std::vector<ScheduledFault> scenario;
    for (std::size_t index = 0; index < parsed->size(); ++index) {
        const json& object = (*parsed)[index];
        // Counted from 1 for people: the error for the second element begins with "event 2: ".
        const std::string place = "event " + std::to_string(index + 1) + ": ";
        if (!object.is_object())
            return io::fail(io::ErrorKind::InvalidData,
                place + "expected a JSON object with \"event\", not " + object.dump());
        auto scheduled = parse_scheduled(object, dacs);
        if (!scheduled)
            return io::fail(io::ErrorKind::InvalidData, place + scheduled.error().message());
        scenario.push_back(*scheduled);
    }
    return scenario;
}

io::Result<std::vector<ScheduledFault>> read_scenario(
    const std::filesystem::path& file, std::optional<std::uint32_t> dacs)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return quorvane_base::fail_errno(errno, "read " + file.string());
    std::ostringstream text;
    // An empty file leaves `text` empty, and parse_scenario then reports it as not being JSON.
    text << stream.rdbuf();
    if (stream.bad())
        return quorvane_base::fail_errno(errno, "read " + file.string());
    auto scenario = parse_scenario(text.str(), dacs);
    // Puts the path before the message and keeps the error's kind, so a bad field reads as path,
    // event number, field and expectation.
    if (!scenario)
        return io::fail(scenario.error().kind, file.string() + ": " + scenario.error().message);
    return scenario;
}

}
