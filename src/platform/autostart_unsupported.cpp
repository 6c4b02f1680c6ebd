/*
 * Answers each autostart question with Errc::unsupported, so a caller can tell a platform without
 * autostart from an entry that is merely switched off.
 */
#include "platform/autostart.hpp"

namespace pelmor::platform {

Result<std::filesystem::path> autostart_entry()
{
    return fail(Errc::unsupported, "autostart: not implemented on this platform");
}

Result<std::string> autostart_entry_text(std::filesystem::path const&)
{
    return fail(Errc::unsupported, "autostart: not implemented on this platform");
}

Result<bool> autostart_is_enabled()
{
    return fail(Errc::unsupported, "autostart: not implemented on this platform");
}

} // namespace pelmor::platform
