#include "run.h"

#include "reports.h"

#include <quorvane_base/console.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_dac_emulator/statistics.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace dac_emulator {

namespace {

namespace emulator = quorvane_dac_emulator;
namespace io = quorvane::io;
namespace net = quorvane_base::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the loop looks for a new client, for frames and for the end of a session while no
// signal comes.
constexpr auto POLL_PERIOD = 10ms;
// A closed stream's output processor queues its end marker within a frame period; this is only
// for a processor that never does.
constexpr auto END_MARKER_DEADLINE = 2s;
// The one DAC accepts clients on every interface.
constexpr std::string_view ACCEPTING_ADDRESS = "0.0.0.0";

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
        + std::to_string(statistics.frames_underflowed) + " underflowed; responses "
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

class Program {
public:
    explicit Program(const Options& options)
        : m_options(options)
    {
    }

    int run(const sigset_t& stop_signals)
    {
        // Refused before any port is bound, so that a mistake costs nothing and says what it is.
        if (m_options.record) {
            if (auto r = emulator::recording::prepare_folder(*m_options.record); !r) {
                print_error_now(
                    "cannot record into " + m_options.record->string() + ": " + r.error().message);
                return STATUS_FAILURE;
            }
        }
        auto reports = Reports::start(m_options, std::chrono::system_clock::now());
        if (!reports) {
            print_error_now(reports.error().message);
            return STATUS_FAILURE;
        }
        m_reports.emplace(std::move(*reports));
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
        if (!start())
            return STATUS_FAILURE;

        const std::optional<Clock::time_point> deadline = m_options.seconds
            ? std::optional(Clock::now()
                + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(*m_options.seconds)))
            : std::nullopt;
        bool listener_failed = false;
        while (!m_done) {
            auto wait = std::chrono::nanoseconds(POLL_PERIOD);
            if (deadline)
                wait = std::min(wait, std::max(*deadline - Clock::now(), Clock::duration::zero()));
            const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(wait);
            const timespec timeout { static_cast<std::time_t>(whole_seconds.count()),
                static_cast<long>((wait - whole_seconds).count()) };
            if (::sigtimedwait(&stop_signals, nullptr, &timeout) > 0)
                break;
            if (deadline && Clock::now() >= *deadline)
                break;
            if (!m_session)
                take_client();
            if (m_session)
                take_frames();
            // No later client could be served: a CI job must hear of it now, not at its timeout.
            if (auto error = m_emulator->accept_error()) {
                print_error("stopped accepting clients: " + error->message);
                listener_failed = true;
                break;
            }
        }
        if (m_session)
            shut_session_down();

        if (listener_failed)
            return STATUS_FAILURE;
        return m_failed_on ? STATUS_FAILED_ON : STATUS_OK;
    }

private:
    void print_line(std::string line) { m_out->print_line(std::move(line)); }
    void print_error(const std::string& line) { m_err->print_line("dac-emulator: " + line); }

    bool start()
    {
        auto emulator = emulator::Emulator::start(m_options.description,
            emulator::Recording {
                .frames = m_options.record.has_value(),
                .commands = m_options.trace,
            });
        if (!emulator) {
            print_error(emulator.error().message);
            return false;
        }
        m_emulator.emplace(std::move(*emulator));
        return true;
    }

    void take_client()
    {
        auto stream = m_emulator->try_take();
        if (!stream)
            return;
        const net::SocketAddressV4 client = stream->peer_addr();
        print_line("Connected to " + client.to_string() + "!");

        const std::uint64_t number = ++m_sessions_started;
        std::optional<emulator::recording::SessionRecorder> recorder;
        if (m_options.record) {
            recorder.emplace(
                *m_options.record / emulator::recording::session_folder_name(number, client),
                *stream,
                [this](const std::string& warning) { print_error("warning: " + warning); });
        }
        m_session.emplace(Session {
            .number = number,
            .client = client,
            .stream = std::nullopt,
            .frames = stream->output(),
            .statistics = stream->statistics(),
            .recorder = std::move(recorder),
        });
        m_session->stream.emplace(std::move(*stream));
    }

    // Frames are only counted and recorded, so each is given back at once.
    void take_frames()
    {
        for (;;) {
            auto next = m_session->frames.try_next_frame();
            if (std::holds_alternative<emulator::Closed>(next)) {
                end_session();
                return;
            }
            if (std::holds_alternative<emulator::NoFrame>(next))
                return;
        }
    }

    // The program is ending with a client still served: its stream is closed first, then the
    // processor's end marker awaited, so that every frame it played is recorded.
    void shut_session_down()
    {
        m_session->stream.reset();
        const auto deadline = Clock::now() + END_MARKER_DEADLINE;
        while (std::holds_alternative<emulator::Frame>(m_session->frames.next_frame(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())))) { }
        end_session();
    }

    void end_session()
    {
        print_line("Stream shutdown.");
        // Waits for the stream thread, which lets the listener take the next client.
        m_session->stream.reset();
        const emulator::StatisticsSnapshot statistics = m_session->statistics->snapshot();
        std::optional<std::filesystem::path> folder;
        if (m_session->recorder && !m_session->recorder->finish(statistics).error)
            folder = m_session->recorder->folder();
        const std::string summary = summary_line(m_session->number, m_session->client, statistics);
        print_line(summary);
        const bool found = m_reports->session_ended(
            EndedSession { m_session->number, std::string(ACCEPTING_ADDRESS), m_session->client,
                statistics, summary, folder },
            [this](std::string line) { print_line(std::move(line)); },
            [this](const std::string& warning) { print_error("warning: " + warning); });
        m_failed_on = m_failed_on || found;
        m_session.reset();
        if (m_options.sessions && ++m_sessions_ended >= *m_options.sessions)
            m_done = true;
    }

    const Options& m_options;
    // Declared first, so that they go last, once every line has been queued.
    std::optional<quorvane_base::Console> m_out;
    std::optional<quorvane_base::Console> m_err;
    std::optional<emulator::Emulator> m_emulator;
    std::optional<Reports> m_reports;
    std::optional<Session> m_session;
    std::uint64_t m_sessions_started { 0 };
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
    // while blocked; with its default action it waits, blocked, for `sigtimedwait`.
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
