#include "platform/process.hpp"

namespace pelmor::platform {

std::uint32_t current_process_id()
{
    return 0;
}

char path_list_separator()
{
    return ';';
}

Result<std::filesystem::path> resolve_program(std::string_view, std::optional<std::string_view>)
{
    return fail(Errc::unsupported, "program not found");
}

struct Child::State { };

Child::Child(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
int Child::pid() const
{
    return -1;
}
Result<void> Child::write_stdin(std::string_view)
{
    return fail(Errc::unsupported, "process: unsupported");
}
void Child::close_stdin() { }
Child::Pipes Child::release_pipes()
{
    return {};
}
ReadResult Child::read_stdout_line(std::chrono::milliseconds)
{
    return {};
}
ReadResult Child::read_stderr(std::chrono::milliseconds)
{
    return {};
}
void Child::terminate_group() { }
void Child::kill_group() { }
std::optional<ExitStatus> Child::try_wait()
{
    return ExitStatus {};
}
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds)
{
    return ExitStatus {};
}
ExitStatus Child::stop(std::chrono::milliseconds)
{
    return {};
}

Result<Child> spawn_child(SpawnRequest const&)
{
    return fail(Errc::unsupported, "process: child processes are not supported on this platform");
}

Result<void> spawn_detached(SpawnRequest const&)
{
    return fail(Errc::unsupported, "process: child processes are not supported on this platform");
}

Result<RunOutput> run_to_completion(SpawnRequest, RunOptions const&)
{
    return fail(Errc::unsupported, "process: child processes are not supported on this platform");
}

} // namespace pelmor::platform
