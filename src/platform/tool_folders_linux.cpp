#include "platform/tool_folders.hpp"

#include <unistd.h>

namespace pelmor::platform {

std::vector<std::string> fixed_child_path_entries(std::string const& home_text)
{
    return {
        home_text + "/.dovu/bin",
        home_text + "/.local/bin",
        home_text + "/.cargo/bin",
        home_text + "/.local/share/pnpm",
        home_text + "/.npm-global/bin",
        // A desktop launcher may start us with a bare PATH; these hold git, node and the like.
        "/usr/local/bin",
        "/usr/bin",
        "/bin",
    };
}

std::vector<std::string> executable_name_candidates(std::string_view name)
{
    return { std::string(name) };
}

bool is_program_file(std::filesystem::path const& candidate)
{
    std::error_code error;
    auto status = std::filesystem::symlink_status(candidate, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        return false;
    return ::access(candidate.c_str(), X_OK) == 0;
}

} // namespace pelmor::platform
