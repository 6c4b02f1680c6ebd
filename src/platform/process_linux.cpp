#include "platform/process.hpp"
#include "platform/broken_pipe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelmor::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint32_t current_process_id()
{
    return static_cast<std::uint32_t>(::getpid());
}

char path_list_separator()
{
    return ':';
}

static bool is_executable_file(fs::path const& candidate)
{
    std::error_code error;
    return fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
}

static std::optional<fs::path> search_folders(std::string_view list, std::string_view name)
{
    size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(path_list_separator(), start);
        if (end == std::string_view::npos)
            end = list.size();
        auto folder = list.substr(start, end - start);
        if (!folder.empty()) {
            auto candidate = fs::path(folder) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

Result<fs::path> resolve_program(std::string_view program, std::optional<std::string_view> child_path)
{
    if (program.empty() || program.back() == '/')
        return fail(Errc::invalid_argument, "program path has no file name");
    if (program.find('/') != std::string_view::npos)
        return fs::path(program);

    if (child_path) {
        if (auto found = search_folders(*child_path, program))
            return *found;
    }
    std::error_code error;
    auto own = fs::read_symlink("/proc/self/exe", error);
    if (!error && is_executable_file(own.parent_path() / program))
        return own.parent_path() / program;
    if (auto found = search_folders("/usr/bin:/bin", program))
        return *found;
    if (char const* path = std::getenv("PATH")) {
        if (auto found = search_folders(path, program))
            return *found;
    }
    return fail(Errc::not_found, "program not found");
}

struct Child::State {
    pid_t pid { -1 };
    int stdin_fd { -1 };
    int stdout_fd { -1 };
    int stderr_fd { -1 };
    int pidfd { -1 };
    std::string stdout_buffer;
    bool stdout_eof { false };

    std::mutex wait_mutex; // guards reaped/status and every signal sent to the group
    bool reaped { false };
    ExitStatus status;
};

static void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

static ExitStatus decode_status(int raw)
{
    if (WIFSIGNALED(raw))
        return ExitStatus { -1, WTERMSIG(raw) };
    return ExitStatus { WEXITSTATUS(raw), 0 };
}

// Reaps the child when it has ended. Caller holds wait_mutex.
static bool reap_locked(Child::State& state, bool block)
{
    if (state.reaped)
        return true;
    int raw = 0;
    pid_t done;
    do {
        done = ::waitpid(state.pid, &raw, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == state.pid) {
        state.reaped = true;
        state.status = decode_status(raw);
        close_fd(state.pidfd);
        return true;
    }
    if (done < 0) {
        // Someone else reaped it (a SIGCHLD handler set to ignore): nothing left to wait for.
        state.reaped = true;
        close_fd(state.pidfd);
        return true;
    }
    return false;
}

Child::Child(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept
{
    Child old(std::move(other));
    std::swap(m_state, old.m_state);
    return *this; // `old` now holds this child's former process and cleans it up
}

Child::~Child()
{
    if (!m_state)
        return;
    close_fd(m_state->stdin_fd);
    close_fd(m_state->stdout_fd);
    close_fd(m_state->stderr_fd);
    std::lock_guard lock(m_state->wait_mutex);
    if (!reap_locked(*m_state, false)) {
        ::kill(-m_state->pid, SIGKILL);
        reap_locked(*m_state, true);
    }
    close_fd(m_state->pidfd);
}

int Child::pid() const
{
    return m_state->pid;
}

Result<void> Child::write_stdin(std::string_view data)
{
    if (m_state->stdin_fd < 0)
        return fail(Errc::io, "process: standard input is not open");
    while (!data.empty()) {
        auto written = ::write(m_state->stdin_fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(Errc::io, "process: write to standard input failed: " + os_error_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

void Child::close_stdin()
{
    close_fd(m_state->stdin_fd);
}

Child::Pipes Child::release_pipes()
{
    Pipes pipes { m_state->stdin_fd, m_state->stdout_fd, m_state->stderr_fd };
    m_state->stdin_fd = m_state->stdout_fd = m_state->stderr_fd = -1;
    return pipes;
}

// Waits until `fd` is readable. False on time-out.
static bool wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry { fd, POLLIN, 0 };
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true; // let the read report the problem
    }
}

ReadResult Child::read_stdout_line(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    auto& buffer = m_state->stdout_buffer;
    for (;;) {
        if (auto newline = buffer.find('\n'); newline != std::string::npos) {
            ReadResult result { ReadStatus::data, buffer.substr(0, newline) };
            buffer.erase(0, newline + 1);
            return result;
        }
        if (m_state->stdout_eof || m_state->stdout_fd < 0) {
            if (!buffer.empty())
                return ReadResult { ReadStatus::data, std::exchange(buffer, {}) };
            return ReadResult { ReadStatus::eof, {} };
        }
        if (!wait_readable(m_state->stdout_fd, deadline))
            return ReadResult { ReadStatus::timeout, {} };
        char chunk[65536];
        auto got = ::read(m_state->stdout_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            m_state->stdout_eof = true;
        else
            buffer.append(chunk, static_cast<size_t>(got));
    }
}

ReadResult Child::read_stderr(std::chrono::milliseconds timeout)
{
    if (m_state->stderr_fd < 0)
        return ReadResult { ReadStatus::eof, {} };
    if (!wait_readable(m_state->stderr_fd, Clock::now() + timeout))
        return ReadResult { ReadStatus::timeout, {} };
    char chunk[65536];
    ssize_t got;
    do {
        got = ::read(m_state->stderr_fd, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        close_fd(m_state->stderr_fd);
        return ReadResult { ReadStatus::eof, {} };
    }
    return ReadResult { ReadStatus::data, std::string(chunk, static_cast<size_t>(got)) };
}

static void signal_group(Child::State& state, int signal)
{
    std::lock_guard lock(state.wait_mutex);
    // While the leader is unreaped its group id cannot be reused, so the signal cannot reach
    // a stranger.
    if (!state.reaped)
        ::kill(-state.pid, signal);
}

void Child::terminate_group()
{
    signal_group(*m_state, SIGTERM);
}

void Child::kill_group()
{
    signal_group(*m_state, SIGKILL);
}

std::optional<ExitStatus> Child::try_wait()
{
    std::lock_guard lock(m_state->wait_mutex);
    if (reap_locked(*m_state, false))
        return m_state->status;
    return std::nullopt;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int pidfd;
        {
            std::lock_guard lock(m_state->wait_mutex);
            if (reap_locked(*m_state, false))
                return m_state->status;
            pidfd = m_state->pidfd;
        }
        auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        if (pidfd >= 0) {
            (void)wait_readable(pidfd, deadline);
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(5ms, deadline - now));
        }
    }
}

ExitStatus Child::stop(std::chrono::milliseconds grace)
{
    if (auto done = try_wait())
        return *done;
    terminate_group();
    if (auto done = wait_for(grace))
        return *done;
    kill_group();
    std::lock_guard lock(m_state->wait_mutex);
    reap_locked(*m_state, true);
    return m_state->status;
}

static std::vector<std::string> child_environment(std::vector<EnvChange> const& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    for (auto const& change : changes) {
        auto prefix = change.name + "=";
        std::erase_if(entries, [&](std::string const& entry) { return entry.starts_with(prefix); });
        if (change.value)
            entries.push_back(prefix + *change.value);
    }
    return entries;
}

static std::optional<std::string_view> find_env(std::vector<std::string> const& entries, std::string_view name)
{
    for (auto const& entry : entries) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string_view(entry).substr(name.size() + 1);
    }
    return std::nullopt;
}

struct SpawnPipes {
    int in[2] { -1, -1 };
    int out[2] { -1, -1 };
    int err[2] { -1, -1 };
    ~SpawnPipes()
    {
        for (int* fd : { &in[0], &in[1], &out[0], &out[1], &err[0], &err[1] })
            close_fd(*fd);
    }
};

Result<Child> spawn_child(SpawnRequest const& request)
{
    ignore_broken_pipe_signal();
    auto environment = child_environment(request.env);
    auto program = PELMOR_TRY(resolve_program(request.program, find_env(environment, "PATH")));

    SpawnPipes pipes;
    bool feed = request.stdin_mode == StdinMode::pipe;
    if ((feed && ::pipe2(pipes.in, O_CLOEXEC) != 0) || ::pipe2(pipes.out, O_CLOEXEC) != 0
        || ::pipe2(pipes.err, O_CLOEXEC) != 0)
        return fail(Errc::io, os_error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed)
        posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
    if (request.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());
    // Descriptors that other libraries opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (auto const& arg : request.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return fail(rc == ENOENT ? Errc::not_found : Errc::io, os_error_text(rc));

    auto state = std::make_unique<Child::State>();
    state->pid = pid;
    state->stdin_fd = std::exchange(pipes.in[1], -1);
    state->stdout_fd = std::exchange(pipes.out[0], -1);
    state->stderr_fd = std::exchange(pipes.err[0], -1);
    state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (state->pidfd >= 0)
        ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
    return Child(std::move(state));
}

Result<void> spawn_detached(SpawnRequest const& request)
{
    auto child = PELMOR_TRY(spawn_child(request));
    std::thread([child = std::move(child)]() mutable {
        // Only reaps: this thread answers to no caller, so it may wait as long as the child runs.
        while (!child.wait_for(std::chrono::hours(24))) { }
    }).detach();
    return {};
}

struct RunAccess {
    static Child::State& state(Child& child) { return *child.m_state; }
};

// Drains both output pipes (and feeds standard input) until both streams end or the deadline
// passes. False on time-out.
static bool drain(
    Child::State& state, std::string_view input, RunOutput& output, std::optional<Clock::time_point> deadline)
{
    if (state.stdin_fd >= 0) {
        if (input.empty())
            close_fd(state.stdin_fd);
        else
            ::fcntl(state.stdin_fd, F_SETFL, ::fcntl(state.stdin_fd, F_GETFL) | O_NONBLOCK);
    }
    char chunk[65536];
    while (state.stdout_fd >= 0 || state.stderr_fd >= 0) {
        pollfd entries[3];
        int count = 0;
        auto add = [&](int fd, short events) {
            if (fd >= 0)
                entries[count++] = pollfd { fd, events, 0 };
        };
        add(state.stdout_fd, POLLIN);
        add(state.stderr_fd, POLLIN);
        add(state.stdin_fd, POLLOUT);
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            wait_ms = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
        }
        int ready = ::poll(entries, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline check above decides
        for (int i = 0; i < count; ++i) {
            if (!entries[i].revents)
                continue;
            int fd = entries[i].fd;
            if (fd == state.stdin_fd) {
                auto written = ::write(fd, input.data(), input.size());
                if (written > 0)
                    input.remove_prefix(static_cast<size_t>(written));
                // A child that stops reading its input is not an error of the run.
                if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.empty())
                    close_fd(state.stdin_fd);
                continue;
            }
            auto got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            bool is_stdout = fd == state.stdout_fd;
            if (got <= 0) {
                close_fd(is_stdout ? state.stdout_fd : state.stderr_fd);
                continue;
            }
            (is_stdout ? output.stdout_bytes : output.stderr_bytes).append(chunk, static_cast<size_t>(got));
        }
    }
    close_fd(state.stdin_fd);
    return true;
}

Result<RunOutput> run_to_completion(SpawnRequest request, RunOptions const& options)
{
    if (options.stdin_data)
        request.stdin_mode = StdinMode::pipe;
    auto child = PELMOR_TRY(spawn_child(request));
    auto& state = RunAccess::state(child);

    std::optional<Clock::time_point> deadline;
    if (options.time_limit)
        deadline = Clock::now() + *options.time_limit;

    RunOutput output;
    bool in_time = drain(
        state, options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view(), output, deadline);
    if (in_time) {
        if (!deadline) {
            std::lock_guard lock(state.wait_mutex);
            reap_locked(state, true);
            output.status = state.status;
            return output;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (auto status = child.wait_for(std::max(left, 0ms))) {
            output.status = *status;
            return output;
        }
    }
    // Past the limit: the child and everything it started go, so nothing keeps working on
    // behalf of a caller that has been told the run timed out.
    child.stop(1000ms);
    return fail(Errc::timeout,
        "process: " + request.program + " timed out after "
            + std::to_string(options.time_limit ? options.time_limit->count() : 0) + " ms");
}

} // namespace pelmor::platform
