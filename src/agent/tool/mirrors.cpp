#include "agent/tool/mirrors.hpp"

#include "core/unicode_trim.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor {

static std::string without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string maker_site_base(AppSettings const& settings)
{
    if (settings.maker_site_url) {
        auto url = trim_unicode_space(*settings.maker_site_url);
        if (!url.empty())
            return without_trailing_slashes(url);
    }
    return std::string(default_maker_site_base);
}

std::vector<std::string> cli_mirror_bases(AppSettings const& settings)
{
    std::vector<std::string> bases;
    for (auto const& url : settings.cli_mirror_urls)
        if (auto trimmed = trim_unicode_space(url); !trimmed.empty())
            bases.push_back(without_trailing_slashes(trimmed));
    if (bases.empty())
        for (auto mirror : default_cli_mirrors)
            bases.emplace_back(mirror);
    return bases;
}

} // namespace pelmor
