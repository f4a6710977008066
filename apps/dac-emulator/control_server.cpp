/*
 * Serves a rig's state over HTTP from one listening thread and a fixed set of workers. A route
 * picks a `DacBoard`, which joins what it holds under its mutex with what its emulator reports,
 * and the JSON built from that becomes the response. Session starts and ends write to a board from
 * the program's thread while the workers read it. A live viewer instead keeps its worker busy with
 * a stream that runs until the viewer or the server ends it. Starting goes routes, bind, workers,
 * listening; stopping closes the viewers, then ends the listening, then joins the workers.
 */
#include "control_server.h"

#include <quorvane_base/os_error.h>
#include <quorvane_base/thread.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

namespace dac_emulator {

namespace {

namespace emulator = quorvane_dac_emulator;
namespace io = quorvane::io;
namespace net = quorvane_base::net;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* LISTEN_THREAD_NAME = "qdac-control";
// With a number from 1: "qdac-http-1".
constexpr const char* WORKER_THREAD_NAME = "qdac-http-";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* PAGE_TYPE = "text/html; charset=utf-8";
constexpr const char* EVENTS_TYPE = "text/event-stream";

double seconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Seconds from now until `until`, to the millisecond.
double remaining(Clock::time_point until)
{
    // Rounded up and held to at least a millisecond, so that a fault listed as in force never
    // shows zero or negative time: 1.2341 s left gives 1.235, and a deadline just passed gives
    // 0.001.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return std::max<double>(0.001, static_cast<double>(left.count()) / 1000);
}

// The request's threads, named and joined; httplib's own pool names none.
class Workers {
public:
    [[nodiscard]] io::Result<void> start(std::size_t count)
    {
        for (std::size_t n = 1; n <= count; ++n) {
            auto thread = quorvane_base::spawn_named(
                WORKER_THREAD_NAME + std::to_string(n), [this] { work(); });
            if (!thread) {
                // The threads already started must be joined before the error goes back, since
                // destroying a joinable `std::thread` ends the process.
                stop();
                return std::unexpected(thread.error());
            }
            m_threads.push_back(std::move(*thread));
        }
        return {};
    }

    void enqueue(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        // Notified after the lock is released, so that the woken worker does not at once block on
        // the mutex.
        m_ready.notify_one();
    }

    // Runs the tasks still queued, then joins.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex, or a worker that has just found nothing to do but is not yet
            // asleep could miss the notification and never be joined.
            m_stopping = true;
        }
        m_ready.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
        // Leaves nothing to join a second time, so `~Running` may call this again after a failed
        // `start` has done so.
        m_threads.clear();
    }

private:
    void work()
    {
        for (;;) {
            // Declared inside the loop so that whatever the task captured is released before the
            // worker sleeps again.
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
                // The wait ends with an empty queue only when stopping, so tasks queued before the
                // stop still run before the thread returns.
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Run without the lock, so a task that lasts as long as its connection holds up this
            // thread alone.
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    // Guarded by `m_mutex`.
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping { false };
    std::vector<std::thread> m_threads;
};

// What httplib takes for its task queue: the workers, which outlive it; their stop is ours.
class BorrowedWorkers : public httplib::TaskQueue {
public:
    explicit BorrowedWorkers(Workers& workers)
        : m_workers(workers)
    {
    }
    void enqueue(std::function<void()> task) override { m_workers.enqueue(std::move(task)); }
    // Must not join: httplib calls it as its listening loop ends, while workers may still be busy
    // with connections. `~Running` stops them afterwards.
    void shutdown() override { }

private:
    Workers& m_workers;
};

void answer(httplib::Response& response, int status, const json& body)
{
    response.status = status;
    response.set_content(body.dump() + "\n", JSON_TYPE);
}

// The one shape of every refusal made here: {"error": what was expected, "field": which part of
// the request}. The body it sets also keeps the server's error handler from replacing it.
void refuse(
    httplib::Response& response, int status, const std::string& field, const std::string& error)
{
    answer(response, status, json { { "error", error }, { "field", field } });
}

// The field a fault event's refusal names: "\"ppm\": expected …" names "ppm".
std::string field_named(const std::string& message)
{
    if (message.size() > 2 && message.front() == '"') {
        // In "\"ppm\": expected …" the closing quote is at index 4, so the three characters from
        // index 1 are taken. A message without an opening or a closing quote falls through to
        // "body".
        const auto end = message.find('"', 1);
        if (end != std::string::npos)
            return message.substr(1, end - 1);
    }
    return "body";
}

// The socket of the connection that `request` came on, or -1. httplib keeps it to itself, but no
// other socket of the process has the same two ends.
int connection_socket(const httplib::Request& request)
{
    // Compares as text, since httplib gives the request's addresses as strings. Only IPv4 sockets
    // can match.
    const auto ends_at = [](const sockaddr_in& end, const std::string& ip, int port) {
        char text[INET_ADDRSTRLEN] = {};
        return end.sin_family == AF_INET && ntohs(end.sin_port) == port
            && inet_ntop(AF_INET, &end.sin_addr, text, sizeof text) && ip == text;
    };
    std::error_code error;
    // Each entry is named after an open descriptor of this process. If the folder cannot be
    // opened, the error code takes the failure, the loop has no entries, and the result is -1.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        // A name that is not a number leaves `fd` at -1, which the test below skips.
        std::from_chars(name.data(), name.data() + name.size(), fd);
        sockaddr_in local {};
        sockaddr_in peer {};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // The order sorts out the other descriptors: files and pipes fail `getsockname`, and the
        // listening socket, having no peer, fails `getpeername`. The descriptor returned still
        // belongs to httplib and must not be closed by the caller.
        if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0
            && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0
            && ends_at(local, request.local_addr, request.local_port)
            && ends_at(peer, request.remote_addr, request.remote_port))
            return fd;
    }
    return -1;
}

std::optional<json> read_report(const std::filesystem::path& folder)
{
    std::ifstream file(folder / "report.json");
    if (!file)
        return std::nullopt;
    // Parsed without exceptions: a malformed or half-written report comes back discarded and is
    // treated like a missing one, so one bad file does not fail the whole list of sessions.
    json report = json::parse(file, nullptr, false);
    if (report.is_discarded())
        return std::nullopt;
    return report;
}

}

json statistics_json(const emulator::StatisticsSnapshot& statistics)
{
    using emulator::ResponseKind;
    json faults = json::array();
    for (const emulator::FaultRecord& record : statistics.faults) {
        // The event goes through its text form and back, so that a fault in the statistics has the
        // same fields as one in `faults_json`.
        faults.push_back({ { "time_s", seconds(record.since_start) },
            { "event", json::parse(emulator::to_json(record.event)) } });
    }
    return json {
        { "duration_s", seconds(statistics.duration) },
        { "end",
            statistics.end ? json(std::string(emulator::name(*statistics.end))) : json(nullptr) },
        { "points_received", statistics.points_received },
        { "points_played", statistics.points_played },
        { "frames_played", statistics.frames_played },
        { "frames_underflowed", statistics.frames_underflowed },
        { "point_rate", statistics.point_rate },
        { "buffer_fullness", statistics.latest_fullness },
        { "responses",
            { { "ack", statistics.response_count(ResponseKind::Ack) },
                { "buffer_full", statistics.response_count(ResponseKind::BufferFull) },
                { "invalid", statistics.response_count(ResponseKind::Invalid) } } },
        { "emergency_stops", statistics.emergency_stops },
        { "faults", std::move(faults) },
    };
}

// Builds the list in a fixed order, whatever order the faults were applied in. Zero drift and zero
// latency count as no fault, and a DAC under none gives an empty array.
json faults_json(const emulator::FaultsInForce& faults)
{
    std::vector<emulator::FaultEvent> events;
    if (faults.clock_ppm != 0)
        events.push_back(emulator::ClockDrift { faults.clock_ppm });
    if (faults.latency.ms != 0)
        events.push_back(faults.latency);
    if (faults.interlock_open)
        events.push_back(emulator::Interlock { .open = true });
    if (faults.over_temperature)
        events.push_back(emulator::OverTemperature { .on = true });
    if (faults.link_down_until)
        events.push_back(emulator::LinkDown { remaining(*faults.link_down_until) });
    if (faults.stalled_until)
        events.push_back(emulator::Stall { remaining(*faults.stalled_until) });
    json list = json::array();
    for (const emulator::FaultEvent& event : events)
        list.push_back(json::parse(emulator::to_json(event)));
    return list;
}

DacBoard::DacBoard(
    std::uint32_t number, const emulator::Description& description, emulator::Emulator& emulator)
    : m_number(number)
    , m_address(description.address.to_string())
    , m_mac_address(quorvane::dac::to_string(description.mac_address))
    , m_emulator(emulator)
{
}

void DacBoard::session_started(
    net::SocketAddressV4 client, std::shared_ptr<const emulator::SessionStatistics> statistics)
{
    // Client and statistics change under one lock, so `state` cannot pair one session's client
    // with another's statistics.
    std::lock_guard lock(m_mutex);
    m_client = client.to_string();
    m_statistics = std::move(statistics);
}

void DacBoard::session_ended(std::uint64_t number, const emulator::StatisticsSnapshot& ended,
    std::optional<std::filesystem::path> folder)
{
    // Converted before the lock is taken, so that requests do not wait while the JSON is built.
    json statistics = statistics_json(ended);
    std::lock_guard lock(m_mutex);
    // Takes the client before the reset below clears it; if no start was noted, the client is an
    // empty string.
    m_ended.push_back(EndedSession {
        number, m_client.value_or(std::string()), std::move(statistics), std::move(folder) });
    // The oldest goes first, and the sessions held plus those not kept add up to all that ended:
    // after 1003 sessions the list holds 1000 and the count is 3.
    if (m_ended.size() > SESSIONS_KEPT) {
        m_ended.pop_front();
        ++m_ended_not_kept;
    }
    m_client.reset();
    m_statistics.reset();
}

json DacBoard::identity() const
{
    // Needs no lock, as all three are constant from construction on.
    return json { { "dac", m_number }, { "address", m_address }, { "mac_address", m_mac_address } };
}

// Between sessions the client and the session are null, and the light engine and playback read as
// ready and idle. The faults are asked for after the snapshot, so they may be slightly newer than
// the rest.
json DacBoard::state() const
{
    std::optional<std::string> client;
    std::shared_ptr<const emulator::SessionStatistics> statistics;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
        // The copied pointer keeps the statistics alive if `session_ended` lets go of them while
        // this is still reading.
        statistics = m_statistics;
    }
    json session = nullptr;
    std::string light_engine(quorvane::dac::name(quorvane::dac::LightEngine::Ready));
    std::string playback(quorvane::dac::name(quorvane::dac::Playback::Idle));
    if (statistics) {
        const emulator::StatisticsSnapshot snapshot = statistics->snapshot();
        light_engine = quorvane::dac::name(snapshot.light_engine);
        playback = quorvane::dac::name(snapshot.playback);
        session = statistics_json(snapshot);
    }
    json state = identity();
    state["client"] = client ? json(*client) : json(nullptr);
    state["light_engine"] = light_engine;
    state["playback"] = playback;
    state["session"] = std::move(session);
    state["faults"] = faults_json(m_emulator.faults());
    return state;
}

json DacBoard::sessions() const
{
    std::deque<EndedSession> ended;
    std::uint64_t not_kept = 0;
    {
        std::lock_guard lock(m_mutex);
        // Copied whole so that the lock is not held while the reports are read, which can take up
        // to 1000 files. They are read afresh for each request, so a report written after its
        // session ended appears in a later answer.
        ended = m_ended;
        not_kept = m_ended_not_kept;
    }
    json list = json::array();
    for (const EndedSession& session : ended) {
        // Read here, on the server's thread, so that the program's thread never waits on a disk
        // for a request.
        std::optional<json> report = session.folder ? read_report(*session.folder) : std::nullopt;
        list.push_back({
            { "session", session.number },
            { "client", session.client },
            { "statistics", session.statistics },
            { "folder", session.folder ? json(session.folder->string()) : json(nullptr) },
            { "report", report ? *report : json(nullptr) },
        });
    }
    return json { { "sessions", std::move(list) }, { "sessions_not_kept", not_kept } };
}

void DacBoard::end_faults()
{
    // One reading decides what to end, so a fault that another request applies after it may stay
    // in force.
    const emulator::FaultsInForce faults = m_emulator.faults();
    if (faults.clock_ppm != 0)
        apply(emulator::ClockDrift {});
    if (faults.latency.ms != 0)
        apply(emulator::Latency {});
    if (faults.interlock_open)
        apply(emulator::Interlock { .open = false });
    if (faults.over_temperature)
        apply(emulator::OverTemperature { .on = false });
}

// Lives on the heap and never moves, because the routes, the task queue and the listening thread
// keep pointers into it. Moving a `ControlServer` moves just the pointer to this.
struct ControlServer::Running {
    httplib::Server server;
    Workers workers;
    std::vector<DacBoard*> boards;
    LiveFrames* live { nullptr };
    net::SocketAddressV4 address;
    std::thread listening;

    ~Running()
    {
        // First, so that no viewer holds a worker that the stop would wait for.
        live->close();
        // Not joinable when `start` failed before the listening began; then there is only the pool
        // to stop.
        if (listening.joinable()) {
            server.stop();
            listening.join();
        }
        // After the join above, since the listening thread is what queues connections. `server`
        // must still exist here, as the remaining tasks use it; members are destroyed after this
        // body.
        workers.stop();
    }

    // The board of the request's DAC, or nothing with the response refused.
    DacBoard* board(const httplib::Request& request, httplib::Response& response) const
    {
        const std::string text = request.matches[1];
        // The route lets through digits alone, and at most six of them cannot overflow. Longer
        // text counts as 0 and is refused: "12" gives 12, "1234567" a 404.
        const auto number = text.size() <= 6 ? std::stoul(text) : 0;
        if (number < 1 || number > boards.size()) {
            refuse(response, 404, "dac",
                "no DAC " + text + ": expected a DAC from 1 to " + std::to_string(boards.size()));
            return nullptr;
        }
        return boards[number - 1];
    }

    // Boards are read one after another, so the list is not a single instant of the whole rig.
    // Both `/dacs` and the live stream's state use it.
    json rig_state() const
    {
        json list = json::array();
        for (const DacBoard* board : boards)
            list.push_back(board->state());
        return list;
    }

    void serve_viewer(const httplib::Request& request, httplib::Response& response) const
    {
        // httplib leaves a GET's body unread; a request that has one is not a viewer's.
        if (request.get_header_value<std::uint64_t>("Content-Length") != 0
            || request.has_header("Transfer-Encoding")) {
            refuse(response, 400, "body", "expected a request without a body");
            return;
        }
        // The socket may be -1 if it was not found. The viewer is shared with the content provider
        // below, which keeps it for as long as the stream lasts.
        std::shared_ptr<LiveFrames::Viewer> viewer = live->join(connection_socket(request));
        if (!viewer) {
            refuse(response, 503, "viewers",
                "expected at most " + std::to_string(LiveFrames::MAX_VIEWERS) + " viewers at once");
            return;
        }
        json rig = json::array();
        for (const DacBoard* board : boards)
            rig.push_back(board->identity());
        response.set_header("Cache-Control", "no-store");
        // Called again and again on this thread until it returns false, which ends the stream.
        response.set_chunked_content_provider(EVENTS_TYPE,
            [this, viewer, events = server_sent_event("rig", json { { "dacs", rig } })](
                std::size_t, httplib::DataSink& sink) mutable {
                // `events` starts out with the rig event and lives on between calls, hence
                // `mutable`; clearing it after the write keeps anything from going out twice. A
                // false from `next` or a failed write ends the stream.
                const bool more = viewer->next(events, [this] { return rig_state(); });
                const bool written = more && sink.write(events.data(), events.size());
                events.clear();
                return written;
            });
    }

    // Must run before the server listens. The handlers capture `this`, so they are valid only
    // while this object stays where it is.
    void route()
    {
        // A response goes out in several writes: without this each waits on the client's delayed
        // acknowledgement of the one before, some 40 ms a request.
        server.set_tcp_nodelay(true);
        server.set_payload_max_length(MAX_BODY_BYTES);
        server.set_read_timeout(IDLE_TIMEOUT);
        server.set_write_timeout(IDLE_TIMEOUT);
        server.set_keep_alive_timeout(IDLE_TIMEOUT.count());
        // httplib owns and deletes the queue it is given, so it gets a thin wrapper rather than
        // the workers themselves.
        server.new_task_queue = [this] { return new BorrowedWorkers(workers); };
        // Whatever httplib refuses by itself (no such path, a body too large) is answered in JSON
        // like the rest.
        server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            // httplib also comes here for the 4xx and 503 answers of the handlers, whose body
            // already says what was wrong and must stay.
            if (!response.body.empty())
                return;
            if (response.status == 413) {
                refuse(response, 413, "body",
                    "expected a body of at most " + std::to_string(MAX_BODY_BYTES) + " bytes");
            } else if (response.status == 404) {
                refuse(response, 404, "path",
                    "expected /dacs, /dacs/K/faults, /dacs/K/sessions, / or /live");
            } else {
                refuse(
                    response, response.status, "request", "expected a request of the control API");
            }
        });

        server.Get("/dacs", [this](const httplib::Request&, httplib::Response& response) {
            answer(response, 200, rig_state());
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(live_view_page()), PAGE_TYPE);
        });
        server.Get("/live", [this](const httplib::Request& request, httplib::Response& response) {
            serve_viewer(request, response);
        });
        server.Post(R"(/dacs/(\d+)/faults)",
            [this](const httplib::Request& request, httplib::Response& response) {
                // Looked up before the body is parsed, so an unknown DAC is a 404 whatever the
                // body holds.
                DacBoard* dac = board(request, response);
                if (!dac)
                    return;
                auto event = emulator::parse_fault_event(request.body);
                if (!event) {
                    refuse(
                        response, 400, field_named(event.error().message), event.error().message);
                    return;
                }
                dac->apply(*event);
                answer(response, 200, dac->state());
            });
        server.Delete(R"(/dacs/(\d+)/faults)",
            [this](const httplib::Request& request, httplib::Response& response) {
                if (DacBoard* dac = board(request, response)) {
                    dac->end_faults();
                    // A link down or a stall may still be listed in this answer, since
                    // `end_faults` leaves them to run out.
                    answer(response, 200, dac->state());
                }
            });
        server.Get(R"(/dacs/(\d+)/sessions)",
            [this](const httplib::Request& request, httplib::Response& response) {
                if (const DacBoard* dac = board(request, response))
                    answer(response, 200, dac->sessions());
            });
    }
};

io::Result<ControlServer> ControlServer::start(
    net::SocketAddressV4 address, std::vector<DacBoard*> boards, LiveFrames& live)
{
    auto running = std::make_unique<Running>();
    running->boards = std::move(boards);
    // Set before the first return, because `~Running` closes it without a null check on every
    // failure below.
    running->live = &live;
    running->route();
    const std::string context = "cannot serve the control API on " + address.to_string();
    const std::string host = address.ip.to_string();
    int port = address.port;
    // Cleared so that a bind that fails without setting it does not report some earlier call's
    // error.
    errno = 0;
    if (port == 0)
        port = running->server.bind_to_any_port(host);
    else if (!running->server.bind_to_port(host, port))
        port = -1;
    // Both ways of binding meet here: -1 stands for failure, and any other value is the port
    // really bound, which `address` reports even when 0 was asked for.
    if (port <= 0)
        return std::unexpected(quorvane_base::error_from_errno(errno, context));
    running->address = { address.ip, static_cast<std::uint16_t>(port) };
    // Before the listening, so that the first connection accepted finds a thread. An error here or
    // below destroys `running`, which undoes what was started.
    if (auto started = running->workers.start(THREADS); !started)
        return std::unexpected(started.error());
    auto listening = quorvane_base::spawn_named(
        LISTEN_THREAD_NAME, [server = &running->server] { server->listen_after_bind(); });
    if (!listening)
        return std::unexpected(listening.error());
    running->listening = std::move(*listening);
    // A stop before the listening has begun would be lost, and the join would wait for ever.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every millisecond but gives up after the deadline, so a listener that ends at once
    // cannot hold the caller for ever.
    while (!running->server.is_running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ControlServer(std::move(running));
}

ControlServer::ControlServer(std::unique_ptr<Running> running)
    : m_running(std::move(running))
{
}
// Defaulted here, where `Running` is complete, as the `unique_ptr` needs to destroy it. A
// moved-from server holds nothing, so its `address` must not be called.
ControlServer::ControlServer(ControlServer&&) noexcept = default;
// Assigning over a running server stops it and joins its threads before this returns.
ControlServer& ControlServer::operator=(ControlServer&&) noexcept = default;
ControlServer::~ControlServer() = default;

net::SocketAddressV4 ControlServer::address() const
{
    return m_running->address;
}

}
