#include "run.h"

#include "control_server.h"
#include "live_view.h"
#include "reports.h"
#include "rig_addresses.h"
#include "scenario.h"
#include "sleeper.h"

#include <quorvane_base/console.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_dac_emulator/statistics.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace dac_emulator {

namespace {

namespace emulator = quorvane_dac_emulator;
namespace options = quorvane_dac_emulator::options;
namespace io = quorvane::io;
namespace net = quorvane_base::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A closed stream's output processor queues its end marker within a frame period; this is only
// for a processor that never does.
constexpr auto END_MARKER_DEADLINE = 2s;

// Before the console writers run, or when they cannot.
void print_error_now(const std::string& line)
{
    std::fputs(("dac-emulator: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string seconds_text(std::chrono::nanoseconds duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
    return text;
}

std::string summary_line(std::uint64_t number, const net::SocketAddressV4& client,
    const emulator::StatisticsSnapshot& statistics)
{
    using emulator::ResponseKind;
    const std::string end
        = statistics.end ? std::string(emulator::name(*statistics.end)) : std::string("running");
    return "Session " + std::to_string(number) + " with " + client.to_string() + " ended (" + end
        + ") after " + seconds_text(statistics.duration)
        + " s: " + std::to_string(statistics.points_played) + " points played in "
        + std::to_string(statistics.frames_played) + " frames, "
        + std::to_string(statistics.frames_underflowed) + " underflowed ("
        + std::to_string(statistics.frames_drained_at_end) + " drained at the end); responses "
        + std::to_string(statistics.response_count(ResponseKind::Ack)) + " ACK, "
        + std::to_string(statistics.response_count(ResponseKind::BufferFull)) + " BUFFER_FULL, "
        + std::to_string(statistics.response_count(ResponseKind::Invalid)) + " INVALID.";
}

// The client being served.
struct Session {
    std::uint64_t number { 0 };
    net::SocketAddressV4 client;
    std::optional<emulator::Stream> stream;
    // Taken while the stream is open, to see its end marker and read it after its release.
    emulator::Output frames;
    std::shared_ptr<const emulator::SessionStatistics> statistics;
    std::optional<emulator::recording::SessionRecorder> recorder;
};

// One DAC of the rig, with the client it serves.
struct Dac {
    options::RigDac config;
    // Put before each of its lines: "DAC 127.0.0.2: " in a rig, nothing for the one DAC on every
    // interface.
    std::string name;
    // Where its sessions' folders go, with --record.
    std::optional<std::filesystem::path> record;
    // Set by its emulator's wake, before the sleeper's; cleared by the main thread before it looks.
    // Release and acquire, so that what the wake announced is there to be taken once seen.
    std::shared_ptr<std::atomic<bool>> woken { std::make_shared<std::atomic<bool>>(false) };
    std::optional<emulator::Emulator> emulator {};
    // What the control API sees of it, once its emulator runs.
    std::unique_ptr<DacBoard> board {};
    std::optional<Session> session {};
    std::uint64_t sessions_started { 0 };
    // Every frame it has played, for the live view's viewers to count those they miss.
    std::uint64_t frames_taken { 0 };
};

class Program {
public:
    explicit Program(const Options& options)
        : m_options(options)
        , m_rig(!options.dacs.front().origin.empty())
        , m_live(options.dacs.size())
    {
        for (const options::RigDac& config : options.dacs) {
            const std::string address = config.description.address.to_string();
            std::optional<std::filesystem::path> record = options.record;
            if (record && m_rig)
                *record /= address;
            m_dacs.push_back(Dac {
                .config = config,
                .name = m_rig ? "DAC " + address + ": " : std::string(),
                .record = std::move(record),
            });
        }
    }

    int run(const sigset_t& stop_signals)
    {
        // Refused before any port is bound, so that a mistake costs nothing and says what it is.
        for (const Dac& dac : m_dacs) {
            if (!dac.record)
                continue;
            if (auto r = emulator::recording::prepare_folder(*dac.record); !r) {
                print_error_now(
                    "cannot record into " + dac.record->string() + ": " + r.error().message);
                return STATUS_FAILURE;
            }
        }
        if (m_rig) {
            if (auto refused = options::check_addresses(m_options.dacs)) {
                print_error_now(*refused);
                return STATUS_FAILURE;
            }
        }
        auto reports = Reports::start(m_options, std::chrono::system_clock::now());
        if (!reports) {
            print_error_now(reports.error().message);
            return STATUS_FAILURE;
        }
        m_reports.emplace(std::move(*reports));
        if (m_options.scenario) {
            auto scenario = emulator::read_scenario(*m_options.scenario, m_dacs.size());
            if (!scenario) {
                print_error_now("cannot run the scenario " + scenario.error().message);
                return STATUS_FAILURE;
            }
            m_scenario.emplace(*scenario, m_dacs.size(), m_started);
        }
        auto sleeper = Sleeper::create(stop_signals);
        if (!sleeper) {
            print_error_now("failed to start: " + sleeper.error().to_string());
            return STATUS_FAILURE;
        }
        m_sleeper.emplace(std::move(*sleeper));
        // Lines go out through writers of their own, so that a console nobody reads never holds
        // up the sessions.
        auto out = quorvane_base::Console::spawn(STDOUT_FILENO);
        auto err = quorvane_base::Console::spawn(STDERR_FILENO);
        if (!out || !err) {
            print_error_now("failed to start the console writer: "
                + (out ? err.error() : out.error()).to_string());
            return STATUS_FAILURE;
        }
        m_out.emplace(std::move(*out));
        m_err.emplace(std::move(*err));
        for (std::size_t k = 0; k < m_dacs.size(); ++k) {
            if (!start(m_dacs[k], k))
                return STATUS_FAILURE;
        }
        if (m_options.control && !serve_control())
            return STATUS_FAILURE;

        const std::optional<Clock::time_point> deadline = m_options.seconds
            ? std::optional(Clock::now()
                + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(*m_options.seconds)))
            : std::nullopt;
        bool listener_failed = false;
        apply_due_faults();
        while (!m_done && !listener_failed) {
            const Sleeper::Event event = m_sleeper->sleep_until(earliest(deadline, next_fault()));
            if (event == Sleeper::Event::Stopped)
                break;
            for (Dac& dac : m_dacs) {
                if (dac.woken->exchange(false, std::memory_order_acq_rel))
                    listener_failed = !serve(dac) || listener_failed;
            }
            apply_due_faults();
            if (deadline && Clock::now() >= *deadline)
                break;
        }
        m_control.reset();
        shut_sessions_down();

        if (listener_failed)
            return STATUS_FAILURE;
        return m_failed_on ? STATUS_FAILED_ON : STATUS_OK;
    }

private:
    void print_line(const Dac& dac, const std::string& line) { m_out->print_line(dac.name + line); }
    void print_error(const Dac& dac, const std::string& line)
    {
        m_err->print_line("dac-emulator: " + dac.name + line);
    }

    static std::optional<Clock::time_point> earliest(
        std::optional<Clock::time_point> a, std::optional<Clock::time_point> b)
    {
        if (a && b)
            return std::min(*a, *b);
        return a ? a : b;
    }

    std::optional<Clock::time_point> next_fault() const
    {
        return m_scenario ? m_scenario->next_time() : std::nullopt;
    }

    // The scenario's events whose time has come, each through its DAC's one call.
    void apply_due_faults()
    {
        if (!m_scenario)
            return;
        const auto now = Clock::now();
        for (std::size_t k = 0; k < m_dacs.size(); ++k) {
            Dac& dac = m_dacs[k];
            const std::uint64_t played = dac.session ? dac.session->statistics->points_played() : 0;
            for (const emulator::FaultEvent& event : m_scenario->take_due(k, now, played))
                dac.emulator->apply(event);
        }
    }

    bool serve_control()
    {
        std::vector<DacBoard*> boards;
        for (Dac& dac : m_dacs)
            boards.push_back(dac.board.get());
        auto server = ControlServer::start(*m_options.control, std::move(boards), m_live);
        if (!server) {
            print_error_now(server.error().message);
            return false;
        }
        m_control.emplace(std::move(*server));
        m_out->print_line("Control API on http://" + m_control->address().to_string() + "/");
        return true;
    }

    bool start(Dac& dac, std::size_t index)
    {
        // A rig's lines name their DAC; the one DAC's go to standard error as they are.
        emulator::Diagnostics diagnostics;
        if (!dac.name.empty()) {
            diagnostics.sink = [name = dac.name](std::string_view line) {
                emulator::write_to_standard_error(name + std::string(line));
            };
        }
        const emulator::Wake wake { .notify = [woken = dac.woken, ring = m_sleeper->waker()] {
            woken->store(true, std::memory_order_release);
            ring();
        } };
        auto started = emulator::Emulator::start(dac.config.description,
            emulator::Recording {
                .frames = m_options.record.has_value(),
                .commands = m_options.trace,
            },
            std::move(diagnostics), wake);
        if (!started) {
            print_error(dac, started.error().message);
            return false;
        }
        dac.emulator.emplace(std::move(*started));
        dac.board = std::make_unique<DacBoard>(
            static_cast<std::uint32_t>(index + 1), dac.config.description, *dac.emulator);
        for (const emulator::FaultEvent& event : m_options.start_faults[index])
            dac.emulator->apply(event);
        return true;
    }

    // Takes what `dac` woke the program for; false once its listener has failed. One wake may
    // stand for several things: a client whose session has ended already, or a session's end
    // with the next client greeted.
    bool serve(Dac& dac)
    {
        for (;;) {
            if (dac.session)
                take_frames(dac);
            if (dac.session || !take_client(dac))
                break;
        }
        // No later client could be served: a CI job must hear of it now, not at its timeout.
        if (auto error = dac.emulator->accept_error()) {
            print_error(dac, "stopped accepting clients: " + error->message);
            return false;
        }
        return true;
    }

    // Whether there was a client to take.
    bool take_client(Dac& dac)
    {
        auto stream = dac.emulator->try_take();
        if (!stream)
            return false;
        const net::SocketAddressV4 client = stream->peer_addr();
        print_line(dac, "Connected to " + client.to_string() + "!");

        const std::uint64_t number = ++dac.sessions_started;
        std::optional<emulator::recording::SessionRecorder> recorder;
        if (dac.record) {
            recorder.emplace(*dac.record / emulator::recording::session_folder_name(number, client),
                *stream, [this, &dac](const std::string& warning) {
                    print_error(dac, "warning: " + warning);
                });
        }
        dac.session.emplace(Session {
            .number = number,
            .client = client,
            .stream = std::nullopt,
            .frames = stream->output(),
            .statistics = stream->statistics(),
            .recorder = std::move(recorder),
        });
        dac.session->stream.emplace(std::move(*stream));
        dac.board->session_started(client, dac.session->statistics);
        if (m_scenario)
            m_scenario->session_started(index_of(dac), dac.session->statistics->started_steady());
        return true;
    }

    // Frames are counted and recorded, and the newest of those taken at once is offered to the
    // live view while somebody watches; each of the others is given back at once.
    void take_frames(Dac& dac)
    {
        std::optional<emulator::Frame> newest;
        for (;;) {
            auto next = dac.session->frames.try_next_frame();
            if (auto* frame = std::get_if<emulator::Frame>(&next)) {
                ++dac.frames_taken;
                if (m_live.watched())
                    newest = std::move(*frame);
                continue;
            }
            if (newest)
                m_live.offer(index_of(dac), *newest, dac.frames_taken);
            if (std::holds_alternative<emulator::Closed>(next))
                end_session(dac);
            return;
        }
    }

    // The program is ending with clients still served: every stream is closed first, then each
    // processor's end marker awaited, so that every frame it played is recorded.
    void shut_sessions_down()
    {
        for (Dac& dac : m_dacs) {
            if (dac.session)
                dac.session->stream.reset();
        }
        const auto deadline = Clock::now() + END_MARKER_DEADLINE;
        for (Dac& dac : m_dacs) {
            if (!dac.session)
                continue;
            while (std::holds_alternative<emulator::Frame>(dac.session->frames.next_frame(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())))) { }
        }
        // Every writer far behind gets the same half second, so a rig ends as fast as one DAC.
        for (Dac& dac : m_dacs) {
            if (dac.session && dac.session->recorder)
                dac.session->recorder->begin_finishing();
        }
        for (Dac& dac : m_dacs) {
            if (dac.session)
                end_session(dac);
        }
    }

    // Where every session ends, whichever way.
    void end_session(Dac& dac)
    {
        Session& session = *dac.session;
        print_line(dac, "Stream shutdown.");
        // Waits for the stream thread, which lets the listener take the next client.
        session.stream.reset();
        const emulator::StatisticsSnapshot statistics = session.statistics->snapshot();
        std::optional<emulator::recording::Outcome> recording;
        std::optional<std::filesystem::path> folder;
        if (session.recorder) {
            recording = session.recorder->finish(statistics);
            if (recording->began && !recording->error)
                folder = session.recorder->folder();
        }
        // Before the summary line, so that whoever has seen it finds the session in the API.
        dac.board->session_ended(session.number, statistics, folder);
        const std::string summary = summary_line(session.number, session.client, statistics);
        print_line(dac, summary);
        const bool found = m_reports->session_ended(
            EndedSession { session.number, dac.config.description.address.to_string(),
                session.client, statistics, summary, folder, recording },
            [this, &dac](const std::string& line) { print_line(dac, line); },
            [this, &dac](const std::string& warning) { print_error(dac, "warning: " + warning); });
        m_failed_on = m_failed_on || found;
        if (m_scenario)
            m_scenario->session_ended(index_of(dac));
        dac.session.reset();
        if (m_options.sessions && ++m_sessions_ended >= *m_options.sessions)
            m_done = true;
    }

    std::size_t index_of(const Dac& dac) const
    {
        return static_cast<std::size_t>(&dac - m_dacs.data());
    }

    const Options& m_options;
    const Clock::time_point m_started { Clock::now() };
    // DACs that --dacs or --address asked for, rather than the one on every interface.
    const bool m_rig;
    // Declared first, so that they go last, once every line has been queued.
    std::optional<quorvane_base::Console> m_out;
    std::optional<quorvane_base::Console> m_err;
    std::optional<Reports> m_reports;
    // Before the DACs, whose wakes ring it until they are gone.
    std::optional<Sleeper> m_sleeper;
    std::vector<Dac> m_dacs;
    std::optional<ScenarioRunner> m_scenario;
    LiveFrames m_live;
    // After the DACs, whose emulators and boards it reads until it has gone.
    std::optional<ControlServer> m_control;
    std::uint64_t m_sessions_ended { 0 };
    bool m_done { false };
    bool m_failed_on { false };
};

}

int run(const Options& options)
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A shell starts a background job with SIGINT ignored, and an ignored signal is dropped even
    // while blocked; with its default action it waits, blocked, for the sleeper.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A reader of standard output that has gone must not end the emulator; neither must a file
    // size limit, which then fails the write that meets it and stops only that recording.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    return Program(options).run(stop_signals);
}

}
