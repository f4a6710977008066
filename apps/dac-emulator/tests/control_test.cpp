// The program's faults as a test suite reaches them: the control API over HTTP from a client of
// the test's own, a scenario file, and the start options, each seen by a real client of the DAC.

#include "control_client.h"
#include "program.h"

#include <quorvane/dac.h>
#include <quorvane_test_support/files.h>
#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quorvane_dac_emulator::testing;
using quorvane::dac::LightEngine;
using quorvane::dac::LightEngineFlags;
using quorvane::dac::to_protocol;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The two bits tell an interlock open now from one that has been open. While it is open a status
// carries both; once closed, the ACTIVE bit goes and the other stays until the client clears the
// stop. A test for "open now" therefore has to compare with the whole mask, not just look for a
// non-zero result.
constexpr std::uint16_t INTERLOCK_BITS = LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT.bits()
    | LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE.bits();

// A data command with no points serves as a status poll: it adds nothing to the buffer, and its
// answer carries the flags of that moment. The response code is not looked at, so the poll also
// works while the DAC is stopped.
std::uint16_t light_engine_flags(Client& client)
{
    return client.data({}).dac_status.light_engine_flags;
}

// Needs the state and both bits together, so an emergency stop that stays after the interlock has
// closed again gives false.
bool stopped_by_interlock(const DacResponse& answer)
{
    return answer.dac_status.light_engine_state == to_protocol(LightEngine::EmergencyStop)
        && (answer.dac_status.light_engine_flags & INTERLOCK_BITS) == INTERLOCK_BITS;
}

// Call it once the session has ended, as its callers do after the session's line or the program's
// exit. A file that is not there leaves the stream unreadable, and the parse then throws, which
// fails the test.
json report_of(const fs::path& folder)
{
    std::ifstream file(folder / "report.json");
    return json::parse(file);
}

// Follows one interlock through its whole life: opened over HTTP, seen in the client's status,
// closed over HTTP, cleared by the client, then found again in the session's report. The order
// matters, as closing and clearing are separate steps and each is checked before the next.
TEST(ControlApi, AnInterlockOpenedThroughItStopsTheClientsLightEngineUntilCleared)
{
    const quorvane::tests::TemporaryFolder folder;
    // Port 0 lets the system choose a free port, which control_address then reads from the
    // program's output. The capacity exceeds the 18000 points of the show.
    auto emulator = start_emulator(
        { "--control", "0", "--capacity", "20000", "--record", folder.path().string() });
    const net::SocketAddressV4 control = control_address(*emulator);
    // A port given without an address means loopback.
    EXPECT_EQ(control.ip, net::Ipv4Address::LOCALHOST);
    // The request threads (four, and one for each of the live view's 16 viewers), and the one
    // that listens, are there and named. Each names itself once it runs.
    EXPECT_TRUE(quorvane::tests::wait_until(
        [&] {
            // Linux keeps at most 15 characters of a thread's name, so a prefix looked for here
            // has to fit in that. The counts are exact: 4 + 16 = 20 request threads, one more or
            // less fails.
            return threads_named(emulator->pid(), "qdac-http-") == 20
                && threads_named(emulator->pid(), "qdac-control") == 1;
        },
        20000ms));

    Client client(*emulator);
    // At 10000 points a second these last 1.8 s, and the fault is sent after the first 500, or 50
    // ms, so that it meets a DAC that is still playing.
    const auto points = known_points(18000, 0);
    ASSERT_TRUE(start_playing(client, points, 10000));
    ASSERT_TRUE(client.wait_until_played(500, 20000ms));

    const HttpResponse opened
        = http(control, "POST", "/dacs/1/faults", R"({"event": "interlock", "open": true})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    const json state = opened.parsed();
    // Compared as JSON values, so the order of the members within an event does not matter.
    EXPECT_EQ(state["faults"], json::parse(R"([{"event": "interlock", "open": true}])"));
    EXPECT_EQ(state["client"], client.address().to_string());
    // Taken effect by the answer: the client's next status shows it.
    EXPECT_TRUE(stopped_by_interlock(client.data({})));
    // Paths count DACs from 1 but the list is indexed from 0: /dacs/1 is element 0.
    EXPECT_EQ(http(control, "GET", "/dacs").parsed()[0]["light_engine"], "EmergencyStop");

    // Closed, the stop stays until the client clears it.
    ASSERT_EQ(http(control, "DELETE", "/dacs/1/faults").status, 200);
    // Masked to the two bits, the flags must equal the first alone: the input is no longer active,
    // yet the stop it caused is still recorded.
    EXPECT_EQ(light_engine_flags(client) & INTERLOCK_BITS,
        LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT.bits());
    // The answer to the clear itself is not checked; the status polled next shows whether it
    // worked.
    client.exchange(command::ClearEmergencyStop {});
    EXPECT_EQ(client.data({}).dac_status.light_engine_state, to_protocol(LightEngine::Ready));
    client.close();

    // The session's line shows that the session is over, so the list is asked for only after that.
    ASSERT_TRUE(emulator->wait_for_out("Session 1 ", 20000ms)) << emulator->err();
    const json sessions = http(control, "GET", "/dacs/1/sessions").parsed()["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    std::vector<json> events;
    // Takes the event alone, leaving out the time at which it was applied, which differs from run
    // to run. The DELETE appears as an event of its own, with "open" false.
    for (const json& fault : sessions[0]["report"]["faults"])
        events.push_back(fault["event"]);
    EXPECT_EQ(events,
        (std::vector<json> { json::parse(R"({"event": "interlock", "open": true})"),
            json::parse(R"({"event": "interlock", "open": false})") }));
    // The folder named by the API is opened directly, so it must be a path that holds in the
    // test's process too. The API and the file on disk must agree on the faults, times included.
    EXPECT_EQ(report_of(sessions[0]["folder"].get<std::string>())["faults"],
        sessions[0]["report"]["faults"]);
    EXPECT_TRUE(err_holds(*emulator, "fault: interlock open\n")) << emulator->err();
    EXPECT_TRUE(err_holds(*emulator, "fault: interlock closed\n")) << emulator->err();

    // Started without --sessions, the program is ended by the signal. Status 0 means it shut down
    // by itself, as a process killed by a signal reads as 128 plus the signal's number.
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
}

TEST(ControlApi, ServesOnTheAddressItWasGivenAlone)
{
    auto emulator = start_emulator({ "--control", "127.0.0.2:8080" });
    const net::SocketAddressV4 control = control_address(*emulator);
    EXPECT_EQ(control.to_string(), "127.0.0.2:8080");
    EXPECT_EQ(http(control, "GET", "/dacs").status, 200);
    // A server bound to every address would accept this connection. Checking for a refusal, not
    // just a failure, rules out a timeout.
    const auto elsewhere = net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, 8080 });
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().kind, quorvane::io::ErrorKind::ConnectionRefused);
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();

    // An address not of this machine is refused at start.
    auto refused = start_emulator({ "--control", "192.0.2.1:8080" });
    // The option is well formed and fails only at binding, hence status 1; a malformed one ends
    // with 2.
    EXPECT_EQ(exit_status(refused->wait_for_exit(20000ms)), 1);
    EXPECT_NE(refused->err().find("dac-emulator: cannot serve the control API on 192.0.2.1:8080: "),
        std::string::npos)
        << refused->err();
}

struct RefusedRequest {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* field;
    const char* expected;
};

// Takes the state of both DACs before and after a series of bad requests. The rows include events
// that would be valid but for one field, so a fault applied before its request was fully checked
// would show up.
TEST(ControlApi, RefusesBadRequestsNamingTheFieldAndChangesNothing)
{
    auto emulator = start_emulator({ "--dacs", "2", "--control", "0" });
    const net::SocketAddressV4 control = control_address(*emulator);
    const json before = http(control, "GET", "/dacs").parsed();
    // The last row's 70000 characters pass the limit of 65536. Its JSON also has an unknown field
    // "x", but the answer must name "body": size is judged before content.
    static const std::vector<RefusedRequest> rows = {
        { "not JSON", "POST", "/dacs/1/faults", "{interlock", 400, "body", "not JSON" },
        { "no event", "POST", "/dacs/1/faults", "{}", 400, "event", "expected one of" },
        { "unknown event", "POST", "/dacs/1/faults", R"({"event": "fire"})", 400, "event",
            "expected one of" },
        { "unknown field", "POST", "/dacs/1/faults", R"({"event": "reset", "now": true})", 400,
            "now", "" },
        { "out of range", "POST", "/dacs/2/faults", R"({"event": "clock-drift", "ppm": 100001})",
            400, "ppm", "from -100000 to 100000, not 100001" },
        { "wrong type", "POST", "/dacs/1/faults", R"({"event": "interlock", "open": "yes"})", 400,
            "open", "expected" },
        { "no such DAC", "POST", "/dacs/3/faults", R"({"event": "reset"})", 404, "dac",
            "expected a DAC from 1 to 2" },
        { "DAC 0", "DELETE", "/dacs/0/faults", "", 404, "dac", "expected a DAC from 1 to 2" },
        { "sessions of no DAC", "GET", "/dacs/9/sessions", "", 404, "dac", "expected a DAC" },
        { "no such path", "GET", "/faults", "", 404, "path", "expected /dacs" },
        { "a body over 64 KiB", "POST", "/dacs/1/faults",
            R"({"event": "reset", "x": ")" + std::string(70000, 'x') + "\"}", 413, "body",
            "expected a body of at most 65536 bytes" },
    };
    for (const RefusedRequest& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpResponse response = http(control, row.method, row.path, row.body);
        EXPECT_EQ(response.status, row.status) << response.body;
        // Parsing without exceptions turns a body that is not JSON into a discarded value, which
        // is no object. The assertion then prints the body and stops before the lookups below,
        // which need an object.
        const json body = json::parse(response.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << response.body;
        EXPECT_EQ(body["field"], row.field) << response.body;
        EXPECT_NE(body["error"].get<std::string>().find(row.expected), std::string::npos)
            << response.body;
    }
    EXPECT_EQ(http(control, "GET", "/dacs").parsed(), before);
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    // Covers the whole run, so a fault that came and went between the two GETs would show here as
    // well.
    EXPECT_EQ(emulator->err().find("fault:"), std::string::npos) << emulator->err();
}

TEST(Scenario, AnEventAfterPointsTripsInTheSessionThatPlaysThem)
{
    const quorvane::tests::TemporaryFolder folder;
    const fs::path scenario = folder.path() / "scenario.json";
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the program starts to read it.
    std::ofstream(scenario) << R"([{"after_points": 3000, "event": "interlock", "open": true}])";
    auto emulator = start_emulator({ "--scenario", scenario.string(), "--capacity", "20000",
        "--record", (folder.path() / "sessions").string(), "--sessions", "1" });
    Client client(*emulator);
    const auto points = known_points(18000, 0);
    ASSERT_TRUE(start_playing(client, points, 10000));
    DacResponse answer;
    // Each poll is stored in answer, so after the wait it holds the very status that showed the
    // stop. At 10000 points a second, 3000 points are reached about 0.3 s into playback.
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] { return stopped_by_interlock(answer = client.data({})); }, 20000ms));
    // Not before its points, which the session counts as each frame takes them: the status's count
    // may be one frame (10000 / 60 points) short of them. The stop ends playback, so the count
    // stays where it stopped.
    EXPECT_GE(answer.dac_status.point_count, 3000u - 167);
    client.close();
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();

    const json report = report_of(session_folder(folder.path() / "sessions", 1, client.port()));
    ASSERT_EQ(report["faults"].size(), 1u) << report.dump();
    EXPECT_EQ(report["faults"][0]["event"], json::parse(R"({"event": "interlock", "open": true})"));
    // Applied during the session, not in force at its start.
    EXPECT_GT(report["faults"][0]["time_s"].get<double>(), 0);
}

// The message is matched directly after the scenario's path and a colon, so it has to be the start
// of the reason given.
struct MalformedScenario {
    const char* name;
    const char* contents;
    const char* message;
};

TEST(Scenario, AMalformedFileIsRefusedAtStartWithTheEventTheFieldAndWhatWasExpected)
{
    // Events are numbered from 1 in the messages. In the first two rows a valid event comes first,
    // so "event 2" shows that the faulty one was counted properly and not just reported as the
    // first.
    static const MalformedScenario rows[] = {
        { "a time out of range",
            R"([{"at": 1, "event": "reset"}, {"after": -1, "event": "reset"}])",
            "event 2: \"after\": expected" },
        { "a field out of range",
            R"([{"at": 0, "event": "stall", "seconds": 2}, {"at": 1, "event": "stall", "seconds": -1}])",
            "event 2: \"seconds\": expected a number of seconds above 0, at most 3600, not -1" },
        { "a DAC not of the rig", R"([{"at": 1, "dac": 3, "event": "reset"}])",
            "event 1: \"dac\": expected" },
        { "not a list", R"({"at": 1, "event": "reset"})", "expected a JSON list of events" },
    };
    const quorvane::tests::TemporaryFolder folder;
    for (const MalformedScenario& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path scenario = folder.path() / "scenario.json";
        // Opening truncates the file, so each row replaces the one before, and the stream is
        // closed before the program starts.
        std::ofstream(scenario) << row.contents;
        // Two DACs make "dac": 3 one too many. With --control the program would print its API's
        // address once serving, which gives the check for empty output something to catch.
        auto emulator
            = start_emulator({ "--dacs", "2", "--scenario", scenario.string(), "--control", "0" });
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 1);
        EXPECT_NE(emulator->err().find("dac-emulator: cannot run the scenario " + scenario.string()
                      + ": " + row.message),
            std::string::npos)
            << emulator->err();
        // Refused before anything was served.
        EXPECT_EQ(emulator->out(), "");
    }
}

// Roughly, as a client sees it: the library's tests measure it closely.
std::chrono::milliseconds ping_time(Client& client)
{
    const auto start = Clock::now();
    client.exchange(command::Ping {});
    // The cast drops the fraction: 149.9 ms becomes 149, so rounding cannot lift a ping that was
    // too quick over the 150 ms bound.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(StartFaults, OneDacOfTheRigStartsUnderItsOwnLatencyAndEveryDacUnderTheClockDrift)
{
    auto emulator = start_emulator({ "--dacs", "2", "--clock-ppm", "-250", "--dac-option",
        "2:latency-ms=150", "--control", "0" });
    const net::SocketAddressV4 control = control_address(*emulator);
    Client slow(*emulator, { { 127, 0, 0, 2 } });
    // Has a lower bound alone, as a busy machine may make the answer later still.
    EXPECT_GE(ping_time(slow), 150ms);
    const json dacs = http(control, "GET", "/dacs").parsed();
    EXPECT_EQ(dacs[0]["faults"], json::parse(R"([{"event": "clock-drift", "ppm": -250}])"));
    // Lists compare in order, so the drift must come before the latency. The jitter is reported as
    // 0 though no option set it.
    EXPECT_EQ(dacs[1]["faults"],
        json::parse(
            R"([{"event": "clock-drift", "ppm": -250}, {"event": "latency", "ms": 150, "jitter_ms": 0}])"));
    EXPECT_TRUE(err_holds(*emulator, "DAC 127.0.0.2: fault: latency 150 ms\n")) << emulator->err();
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
}

struct RefusedStart {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

TEST(StartFaults, RefusesWhatNoDacCanStartUnderAsAUsageError)
{
    // In the jitter row each option is valid alone, and only 6 against 5 is refused, so that check
    // needs both values. The ppm row is one past the limit. The last shows that a host name is not
    // taken for an address.
    static const RefusedStart rows[] = {
        { "a DAC not of the rig", { "--dacs", "2", "--dac-option", "3:clock-ppm=10" },
            "--dac-option '3:clock-ppm=10': expected a DAC from 1 to 2, got '3'" },
        { "an unknown name", { "--dac-option", "1:speed=3" },
            "--dac-option '1:speed=3': expected clock-ppm, latency-ms or jitter-ms, got 'speed'" },
        { "no value", { "--dac-option", "1:clock-ppm" },
            "expected K:NAME=VALUE, as in 2:latency-ms=20" },
        { "ppm out of range", { "--clock-ppm", "100001" },
            "expected a whole number of ppm from -100000 to 100000, got '100001'" },
        { "jitter above the latency", { "--latency-ms", "5", "--jitter-ms", "6" },
            "DAC 1: a jitter of 6 ms needs a latency of at least as much, not 5 ms" },
        { "a control address that is none", { "--control", "localhost:80" },
            "expected ADDRESS:PORT or PORT, as in 127.0.0.1:8080, got 'localhost:80'" },
    };
    for (const RefusedStart& row : rows) {
        SCOPED_TRACE(row.name);
        auto emulator = start_emulator(row.arguments);
        // Status 2 marks a usage error, apart from the 1 of a well-formed start that fails, such
        // as a malformed scenario file.
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 2);
        EXPECT_NE(emulator->err().find(row.message), std::string::npos) << emulator->err();
    }
}

}
