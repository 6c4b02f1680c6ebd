/*
 * Finds the login entry, builds its text and reads whether it is switched on; nothing here writes
 * the file. The enabled check goes through the same path lookup, so a missing environment surfaces
 * there as an error.
 */
#include "platform/autostart.hpp"

#include "platform/env.hpp"

#include <fmt/format.h>

#include <fstream>

namespace pelmor::platform {

Result<std::filesystem::path> autostart_entry()
{
    // A relative XDG_CONFIG_HOME is ignored as if unset, and the lookup goes on to HOME.
    if (auto config = env_text_nonempty("XDG_CONFIG_HOME"); config && std::filesystem::path(*config).is_absolute())
        return std::filesystem::path(*config) / "autostart" / "com.pelmor.gui.desktop";
    auto home = env_text_nonempty("HOME");
    if (!home)
        return fail(Errc::not_found, "autostart: neither XDG_CONFIG_HOME nor HOME is set");
    return std::filesystem::path(*home) / ".config" / "autostart" / "com.pelmor.gui.desktop";
}

Result<bool> autostart_is_enabled()
{
    auto entry = PELMOR_TRY(autostart_entry());
    std::ifstream in(entry);
    // An entry that can't be opened counts as disabled, not as an error.
    if (!in)
        return false;
    // An entry switched off by the desktop's own settings ("Hidden=true") does not count.
    for (std::string line; std::getline(in, line);)
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return false;
    return true;
}

// Desktop entry values escape the backslash and quote the program path.
static std::string quote_exec(std::string const& path)
{
    std::string out = "\"";
    for (char c : path) {
        // The value is unescaped twice, first as a desktop entry string and then as a quoted
        // argument, so a dollar sign needs two backslashes in the file: one is left for the second
        // pass.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += "\\\\";
        out += c;
    }
    return out + "\"";
}

Result<std::string> autostart_entry_text(std::filesystem::path const& executable)
{
    return fmt::format("[Desktop Entry]\nType=Application\nName=Pelmor\nExec={}\nTerminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
        quote_exec(executable.string()));
}

} // namespace pelmor::platform
