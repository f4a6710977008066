/*
 * Starts child processes with posix_spawn, gathers their output without blocking, and runs a
 * virtual X server as one such child. The constructor sets up the pipes; after that no background
 * thread reads them, so output and exit status move forward when `pump` runs, directly or inside a
 * wait. A status is taken from waitpid once and kept in `m_status`, which then guards against
 * signalling or reaping the same pid again. The display start tries number after number until a
 * server reports, through descriptor 3, that it is ready.
 */
#include <quorvane_test_support/process.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

// Splits at the first '=', so "A=b=c" becomes the name "A" with the value "b=c". An entry without
// '=' is dropped, and of two entries with one name the later wins.
Environment Environment::inherited()
{
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos)
            environment.m_variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

std::vector<std::string> Environment::entries() const
{
    std::vector<std::string> entries;
    for (const auto& [name, value] : m_variables)
        entries.push_back(name + "=" + value);
    return entries;
}

std::optional<std::string> find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        // For "/usr/bin::/bin" the ends are 8, 9 and npos: "/usr/bin" is tried, the empty part is
        // skipped, and the last `substr` stops at the end of the string, giving "/bin".
        std::size_t end = directories.find(':', start);
        std::string directory = directories.substr(start, end - start);
        if (!directory.empty()) {
            std::string candidate = directory + "/" + name;
            struct stat info { };
            // A folder can carry the execute bit too, so being a regular file is checked as well;
            // `stat` follows links, so a link to a program counts.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

namespace {

std::string errno_text(const char* call, int error)
{
    return std::string(call) + " failed: " + std::strerror(error);
}

// Index 0 is the read end, 1 the write end. Close-on-exec keeps both out of other children, where
// a stray write end would hold back the end of file.
void make_pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(errno_text("pipe2", errno));
}

}

Process::Process(const std::vector<std::string>& argv, const Environment& environment,
    int descriptor_3, StandardOutput standard_output, const std::string& working_directory)
    : m_collect_out(standard_output == StandardOutput::Collected)
{
    int out[2];
    int err[2];
    make_pipe(out);
    make_pipe(err);
    // dup2 onto itself would keep close-on-exec set, so the descriptor is moved out of the way
    // first.
    int handed_over = -1;
    if (descriptor_3 >= 0) {
        // A number of 10 or more also keeps the copy clear of 0, 1 and 2, which the actions
        // overwrite before they fill 3.
        handed_over = ::fcntl(descriptor_3, F_DUPFD_CLOEXEC, 10);
        if (handed_over < 0)
            throw std::runtime_error(errno_text("fcntl(F_DUPFD_CLOEXEC)", errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in this order. The copies made by dup2 lose close-on-exec, so
    // they survive into the new program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (handed_over >= 0)
        posix_spawn_file_actions_adddup2(&actions, handed_over, 3);
    if (!working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

    // posix_spawn wants arrays of mutable char pointers ending in a null one. The pointers reach
    // into these strings, so `arguments` and `variables` must stay alive and unchanged until the
    // call returns.
    std::vector<std::string> arguments = argv;
    std::vector<char*> argv_pointers;
    for (std::string& argument : arguments)
        argv_pointers.push_back(argument.data());
    argv_pointers.push_back(nullptr);
    std::vector<std::string> variables = environment.entries();
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    int failed = ::posix_spawn(
        &m_pid, argv_pointers[0], &actions, nullptr, argv_pointers.data(), envp.data());
    // This process has to drop its own write ends, or the pipes would never report end of file
    // after the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (handed_over >= 0)
        ::close(handed_over);
    m_out_fd = out[0];
    m_err_fd = err[0];
    // posix_spawn returns its error number instead of setting errno. The destructor does not run
    // when a constructor throws, so the read ends are closed here.
    if (failed != 0) {
        m_pid = -1;
        ::close(m_out_fd);
        ::close(m_err_fd);
        throw std::runtime_error(errno_text(("posix_spawn " + argv.at(0)).c_str(), failed));
    }
    ::fcntl(m_out_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(m_err_fd, F_SETFL, O_NONBLOCK);
}

// Kills and then waits without a limit, so that no zombie stays behind. A child whose status is
// known has been reaped already, and its pid may belong to another process by now.
Process::~Process()
{
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    if (m_out_fd >= 0)
        ::close(m_out_fd);
    if (m_err_fd >= 0)
        ::close(m_err_fd);
}

void Process::signal(int signal_number) const
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signal_number);
}

// Reads until the pipe is empty for now, which relies on the O_NONBLOCK set by the constructor. At
// end of file or on a real error it closes the descriptor and sets it to -1, which `wait_for_exit`
// takes as "everything read".
void Process::drain(int& fd, std::string& into)
{
    if (fd < 0)
        return;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(fd);
            fd = -1;
        }
        return;
    }
}

void Process::pump()
{
    if (m_collect_out)
        drain(m_out_fd, m_out);
    drain(m_err_fd, m_err);
    if (m_pid > 0 && !m_status) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, so the status is stored just
        // once, when the pid itself comes back.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
    }
}

// Pumps before the first check, so even a zero timeout reads what is there and tests `condition`
// once.
template <typename F> bool Process::pump_until(F condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (condition())
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        // Wakes as soon as the child writes; the short bound is for noticing that it has ended,
        // which no descriptor tells.
        pollfd pollers[2];
        nfds_t count = 0;
        // An uncollected standard output is left out: its waiting bytes would end each poll at
        // once and turn the loop into a busy one. With no descriptor left, poll is merely a sleep
        // of at most 5 ms.
        for (int fd : { m_collect_out ? m_out_fd : -1, m_err_fd }) {
            if (fd >= 0)
                pollers[count++] = pollfd { .fd = fd, .events = POLLIN, .revents = 0 };
        }
        ::poll(pollers, count, static_cast<int>(std::min(left, 5ms).count()));
    }
}

// The second wait comes on top of `timeout`, so the call can take up to about 2 s longer; the
// status is returned even if that wait runs out.
std::optional<int> Process::wait_for_exit(std::chrono::milliseconds timeout)
{
    if (!pump_until([&] { return m_status.has_value(); }, timeout))
        return std::nullopt;
    // What it wrote just before it ended may still be in the pipes. A grandchild that kept the
    // pipes open must not hold the test up, hence the bound.
    (void)pump_until([&] { return (m_out_fd < 0 || !m_collect_out) && m_err_fd < 0; }, 2s);
    return m_status;
}

bool Process::wait_for_out_ending(const std::string& text, std::chrono::milliseconds timeout)
{
    // The wait also ends when the child does, so the text is checked once more to tell the two
    // apart.
    return pump_until([&] { return m_out.ends_with(text) || m_status.has_value(); }, timeout)
        && m_out.ends_with(text);
}

std::size_t Process::out_pipe_unread() const
{
    int unread = 0;
    if (m_out_fd < 0 || ::ioctl(m_out_fd, FIONREAD, &unread) != 0)
        throw std::runtime_error(errno_text("ioctl(FIONREAD)", errno));
    return static_cast<std::size_t>(unread);
}

std::size_t Process::out_pipe_capacity() const
{
    int capacity = m_out_fd < 0 ? -1 : ::fcntl(m_out_fd, F_GETPIPE_SZ);
    if (capacity < 0)
        throw std::runtime_error(errno_text("fcntl(F_GETPIPE_SZ)", errno));
    return static_cast<std::size_t>(capacity);
}

void Process::resize_out_pipe(std::size_t bytes) const
{
    // The kernel refuses a size too small for the bytes already waiting, and this then throws.
    if (m_out_fd < 0 || ::fcntl(m_out_fd, F_SETPIPE_SZ, static_cast<int>(bytes)) < 0)
        throw std::runtime_error(errno_text("fcntl(F_SETPIPE_SZ)", errno));
}

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout)
{
    return pump_until([&] { return m_out.find(text) != std::string::npos || m_status.has_value(); },
               timeout)
        && m_out.find(text) != std::string::npos;
}

namespace {

bool exists(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

}

std::optional<VirtualDisplay> VirtualDisplay::start(const std::string& xvfb, std::string& why)
{
    // The display number is chosen here, not by the server (-displayfd alone): a server picking
    // its own number finds the first one without a socket in its network namespace, and servers
    // in other namespaces then all pick the same number and trip over each other's files. With
    // the number given, the server's lock file in /tmp settles who has it; a taken number makes
    // the server exit, and the next is tried.
    int first = 100 + static_cast<int>(::getpid() % 800);
    // Process 12345 starts at 100 + 345 = 445 and goes up to 508 at most. Starting from the pid
    // spreads out tests that run at the same time.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int number = first + attempt;
        std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (exists(lock) || exists("/tmp/.X11-unix/X" + std::to_string(number)))
            continue;

        int number_pipe[2];
        make_pipe(number_pipe);
        // Leaving this round without returning `display` destroys it, which also stops a server
        // that is still running.
        VirtualDisplay display;
        // Descriptor 3 gets the display number once the server accepts clients.
        display.m_server = std::make_unique<Process>(
            std::vector<std::string> { xvfb, ":" + std::to_string(number), "-displayfd", "3",
                "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" },
            Environment::inherited(), number_pipe[1]);
        ::close(number_pipe[1]);

        std::string reported;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (reported.find('\n') == std::string::npos && !display.m_server->status()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                break;
            pollfd poller { .fd = number_pipe[0], .events = POLLIN, .revents = 0 };
            // The wait is capped at 50 ms so that `pump` below regularly empties the server's
            // error pipe and notices an early exit, which ends the loop.
            if (::poll(&poller, 1, static_cast<int>(std::min(left, 50ms).count())) > 0) {
                char buffer[16];
                ssize_t got = ::read(number_pipe[0], buffer, sizeof buffer);
                if (got > 0)
                    reported.append(buffer, static_cast<std::size_t>(got));
            }
            display.m_server->pump();
        }
        ::close(number_pipe[0]);
        if (reported == std::to_string(number) + "\n") {
            display.m_name = ":" + std::to_string(number);
            return display;
        }
        // Picks up the last error output for the message.
        display.m_server->pump();
        why = "the X server " + xvfb + " did not start on :" + std::to_string(number)
            + "; it said: " + display.m_server->err();
        // Another server took the number between the check and the start: try the next one.
        if (display.m_server->status())
            continue;
        return std::nullopt;
    }
    return std::nullopt;
}

VirtualDisplay::~VirtualDisplay()
{
    // An object that has been moved from holds no server.
    if (!m_server)
        return;
    // SIGTERM lets the server remove its lock file and socket, which would otherwise make the
    // number look taken. After a SIGKILL, the destructor of `Process` does the reaping.
    m_server->signal(SIGTERM);
    if (!m_server->wait_for_exit(10s))
        m_server->signal(SIGKILL);
}

}
