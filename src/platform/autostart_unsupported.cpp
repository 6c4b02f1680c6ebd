#include "platform/autostart.hpp"

namespace pelmor::platform {

Result<bool> autostart_is_enabled()
{
    return fail(Errc::unsupported, "autostart: not implemented on this platform");
}

Result<void> autostart_enable(std::filesystem::path const&)
{
    return fail(Errc::unsupported, "autostart: not implemented on this platform");
}

Result<void> autostart_disable()
{
    return fail(Errc::unsupported, "autostart: not implemented on this platform");
}

} // namespace pelmor::platform
