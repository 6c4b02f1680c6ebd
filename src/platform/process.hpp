#pragma once

#include "core/result.hpp"
#include "platform/file_lock.hpp" // os_error_text

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Child processes. Every child starts in its own process group with standard input from the
// null device (unless the caller feeds it), standard output and standard error on pipes that
// are closed on exec in every other child, and the program resolved against the child's own
// PATH. Nothing here touches the application's own environment.
namespace pelmor::platform {

// One change to the environment that a child inherits from the application: set `name` to
// `value`, or remove `name` when `value` is nullopt. Changes apply in order.
struct EnvChange {
    std::string name {};
    std::optional<std::string> value {};
};

enum class StdinMode {
    null, // the child reads end of input at once
    pipe, // the caller writes the child's input (Child::write_stdin)
};

struct SpawnRequest {
    // A bare name ("git") is looked up on the child's PATH (after `env` is applied), then
    // beside the application's executable, then in the system folders, then on the
    // application's own PATH. A name with a separator is used as given.
    std::string program {};
    std::vector<std::string> args {}; // argv[1..], each passed as one argument
    std::optional<std::filesystem::path> working_dir {};
    std::vector<EnvChange> env {};
    StdinMode stdin_mode { StdinMode::null };
};

struct ExitStatus {
    int code { -1 }; // exit code; -1 when a signal ended the child
    int signal { 0 }; // the signal that ended the child, 0 when it exited
    [[nodiscard]] bool success() const { return signal == 0 && code == 0; }
};

// The list separator of PATH on this platform (':' here, ';' on Windows).
[[nodiscard]] char path_list_separator();

// The application's own process id.
[[nodiscard]] std::uint32_t current_process_id();

// Resolves a program as SpawnRequest::program describes, `child_path` being the PATH the
// child will see. Errors: "program path has no file name", "program not found".
[[nodiscard]] Result<std::filesystem::path> resolve_program(
    std::string_view program, std::optional<std::string_view> child_path);

enum class ReadStatus {
    data, // `text` holds what was read
    eof, // the child closed the stream (and nothing is left)
    timeout, // nothing complete arrived in time
};

struct ReadResult {
    ReadStatus status { ReadStatus::eof };
    std::string text;
};

class Child;
[[nodiscard]] Result<Child> spawn_child(SpawnRequest const& request);

// A child process tracked by a process file descriptor (pidfd) as well as its id: the handle
// for children that live long (the agent, a tunnel, servers). Move-only; the wait and signal
// operations are safe from any thread. A signal never reaches a process that merely reuses the
// child's id: nothing is sent once the child has been reaped, the leader is signalled through
// its pidfd, and the group is signalled only while the unreaped leader still holds the group's
// id. Destroying a handle whose process has not been reaped kills its whole process group and
// reaps it, so no child outlives its owner unnoticed.
class ProcessHandle {
public:
    ProcessHandle(ProcessHandle&&) noexcept;
    ProcessHandle& operator=(ProcessHandle&&) noexcept;
    ~ProcessHandle();

    [[nodiscard]] int pid() const;

    // Signal every process of the child's group: terminate asks politely, kill does not. True
    // when the signal was sent; false once the child has been reaped (nothing is signalled).
    bool terminate_group();
    bool kill_group();

    // The exit status once the child has ended (it is reaped then), nullopt while it runs.
    [[nodiscard]] std::optional<ExitStatus> try_wait();
    [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

    // Asks the child's group to terminate, waits up to `grace`, then kills the group and
    // reaps the child. Returns the exit status.
    ExitStatus stop(std::chrono::milliseconds grace);

    struct State;

private:
    friend class Child;
    friend struct RunAccess;
    friend Result<Child> spawn_child(SpawnRequest const& request);
    explicit ProcessHandle(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// A running child with its pipes. Move-only. Each stream may be used by one thread at a time
// (one reader of stdout, one of stderr, one writer of stdin); the wait and kill operations are
// safe from any thread. Destroying a Child whose process has not been reaped kills its whole
// process group and reaps it.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    [[nodiscard]] int pid() const;

    // Writes all of `data` to the child's standard input (only with StdinMode::pipe); blocks
    // while the pipe is full. Fails when the child closed its end.
    [[nodiscard]] Result<void> write_stdin(std::string_view data);
    void close_stdin();

    // Hands the three pipe ends over to the caller, for use on an asynchronous I/O loop: the
    // caller owns and closes them from now on (-1 for an end that is not open). The Child
    // keeps the process: waiting, signalling and reaping stay here.
    struct Pipes {
        std::intptr_t stdin_handle { -1 };
        std::intptr_t stdout_handle { -1 };
        std::intptr_t stderr_handle { -1 };
    };
    [[nodiscard]] Pipes release_pipes();

    // Splits the child into its process handle and its three pipe ends (owned by the caller
    // from now on, as with release_pipes): the form a long-lived child is held in.
    struct Parts {
        ProcessHandle process;
        Pipes pipes;
    };
    [[nodiscard]] Parts into_parts() &&;

    // The next line of standard output without its line feed (a CR before it stays). At end of
    // stream a last unterminated line is returned as data before eof.
    [[nodiscard]] ReadResult read_stdout_line(std::chrono::milliseconds timeout);
    // Whatever standard error holds now, up to 64 KiB, waiting up to `timeout` for some.
    [[nodiscard]] ReadResult read_stderr(std::chrono::milliseconds timeout);

    // As ProcessHandle's.
    void terminate_group();
    void kill_group();
    [[nodiscard]] std::optional<ExitStatus> try_wait();
    [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    ExitStatus stop(std::chrono::milliseconds grace);

    struct State;

private:
    friend Result<Child> spawn_child(SpawnRequest const& request);
    friend struct RunAccess;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Starts a child. The error is the operating system's ("No such file or directory (os error
// 2)") or one of resolve_program's texts.
[[nodiscard]] Result<Child> spawn_child(SpawnRequest const& request);

// Starts a child that nobody waits for (a file manager, a browser): a background thread reaps
// it whenever it ends; it is never killed, and its group may outlive the application.
[[nodiscard]] Result<void> spawn_detached(SpawnRequest const& request);

// How a run ended.
enum class RunEnd {
    exited, // the child ended by itself
    timed_out, // the time limit passed
    stopped, // the caller ended it (the line callback said no, or the stop token fired)
};

struct RunOutput {
    ExitStatus status; // after a time-out or stop: the signal that ended the child
    std::string stdout_bytes; // at most the stream's cap; bytes as written, UTF-8 or not
    std::string stderr_bytes;
    bool stdout_truncated { false }; // more was written than the cap kept (the rest was read and dropped)
    bool stderr_truncated { false };
    RunEnd end { RunEnd::exited };
};

// What a run keeps of each output stream unless the caller says otherwise.
inline constexpr std::size_t default_output_cap = 32u * 1024 * 1024;

struct RunOptions {
    std::optional<std::string> stdin_data {}; // fed, then closed; needs no StdinMode
    std::optional<std::chrono::milliseconds> time_limit {}; // nullopt: wait for the child's end
    std::size_t stdout_cap { default_output_cap };
    std::size_t stderr_cap { default_output_cap };
    // When set, standard output is handed over line by line (without the line feed; a last
    // unterminated line too) instead of being kept; returning false ends the run
    // (RunEnd::stopped). A line longer than stdout_cap is dropped (stdout_truncated).
    std::function<bool(std::string_view line)> on_stdout_line {};
    // The same for standard error (its cap is stderr_cap).
    std::function<bool(std::string_view line)> on_stderr_line {};
    // Ends the run (RunEnd::stopped) when stop is requested.
    std::stop_token stop {};
    // Ends the run (RunEnd::stopped, the stream marked truncated) as soon as a kept stream
    // outgrows its cap, instead of reading and dropping the rest.
    bool end_when_capped { false };
};

// Runs a child to its end. Both output streams are read together so neither can block the
// other, each kept up to its cap and the rest read and dropped, so a pipe never fills; input is
// written as the child takes it, and a child that never reads it blocks nothing. The run ends
// when the child has ended and its pipes are closed; a descendant that keeps the pipes open
// after the child ended is given a second to finish. When the time limit passes, the child's
// group is asked to terminate and killed after a second's grace. Whatever the end, no process
// of the child's group is left running afterwards. Errors: only a failed start; a time-out or
// stop is reported in RunOutput::end with what was read until then.
[[nodiscard]] Result<RunOutput> run_child_process(SpawnRequest request, RunOptions const& options = {});

// The same, but a time-out is an error (Errc::timeout) and a stop is not told apart from an
// exit.
[[nodiscard]] Result<RunOutput> run_to_completion(SpawnRequest request, RunOptions const& options = {});

} // namespace pelmor::platform
