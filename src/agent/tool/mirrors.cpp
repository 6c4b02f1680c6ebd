#include "agent/tool/mirrors.hpp"

#include "core/unicode_trim.hpp"
#include "platform/env.hpp"

namespace pelmor {

static std::string without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string maker_site_base()
{
    if (auto value = platform::env_text(maker_site_env)) {
        auto url = trim_unicode_space(*value);
        if (!url.empty())
            return without_trailing_slashes(url);
    }
    return std::string(default_maker_site_base);
}

std::vector<std::string> cli_mirror_bases()
{
    std::vector<std::string> bases;
    if (auto value = platform::env_text(cli_mirrors_env)) {
        std::string_view rest = *value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto entry = trim_unicode_space(rest.substr(0, comma));
            if (!entry.empty())
                bases.push_back(without_trailing_slashes(entry));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (bases.empty())
        for (auto mirror : default_cli_mirrors)
            bases.emplace_back(mirror);
    return bases;
}

} // namespace pelmor
