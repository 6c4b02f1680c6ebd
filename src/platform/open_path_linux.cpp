#include "platform/open_path.hpp"

#include "platform/process.hpp"

namespace pelmor::platform {

Result<void> open_with_default_handler(std::filesystem::path const& item, std::string const& child_path)
{
    // An absolute path never reads as an option of the opener.
    SpawnRequest request { .program = "xdg-open", .args = { std::filesystem::absolute(item).string() } };
    if (!child_path.empty())
        request.env.push_back({ "PATH", child_path });
    return spawn_detached(request);
}

} // namespace pelmor::platform
