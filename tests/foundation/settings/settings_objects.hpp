#pragma once

#include <string>

namespace pelmor::test {

// The seven keys a settings object must have, as a prefix for the cases of the settings tests.
inline std::string const required_settings_keys = R"("theme":"dark","locale":"en","sessionDataMode":"independent",)"
                                                  R"("permissionPolicy":"ask","mode":"agent","onboardingDone":true,)"
                                                  R"("setupSkipped":false)";

// A settings object of the required keys and `extra` (members separated by commas).
inline std::string object_with(std::string const& extra)
{
    return "{" + required_settings_keys + (extra.empty() ? "" : "," + extra) + "}";
}

} // namespace pelmor::test
