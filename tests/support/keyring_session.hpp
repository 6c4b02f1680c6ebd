#pragma once

#include "foundation/secrets/secret_store.hpp"
#include "platform/credential_store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::test {

// Scenarios that need the OS credential store run in a child of the test binary inside a
// private session bus; the outer test starts that child and checks its exit status.
[[nodiscard]] bool inside_keyring_session();

// Runs the current test again in a child under `dbus-run-session` (home, data and runtime
// folders of its own, no display). `keyring_command` prepares the bus; unless `exec_test` is
// false (then the command runs the test, "$0" "$1", itself) the test follows it. `bus_config`,
// when given, is the bus's configuration file.
void run_inside_session(std::string const& keyring_command, bool exec_test = true, std::string const& bus_config = {});

// Runs the current test again inside a session with an unlocked gnome-keyring.
void run_inside_keyring_session();

// The application's entry `entry` in the credential store, or nothing when it is missing or
// cannot be read.
inline std::optional<std::string> keychain_entry(std::string_view entry)
{
    auto value = platform::credential_read(keychain_service, entry);
    if (!value)
        return std::nullopt;
    return *value;
}

} // namespace pelmor::test

// Runs the rest of the test inside a keyring session.
#define PELMOR_IN_KEYRING_SESSION()                       \
    do {                                                  \
        if (!::pelmor::test::inside_keyring_session()) {  \
            ::pelmor::test::run_inside_keyring_session(); \
            return;                                       \
        }                                                 \
    } while (0)
