#include "agent/config/provider_overview.hpp"

#include "agent/config/providers.hpp"
#include "core/atomic_writer.hpp"
#include "core/unicode_trim.hpp"

#include <toml++/toml.h>

#include <algorithm>

namespace pelmor {

static std::string non_blank(toml::node_view<toml::node const> node)
{
    auto text = node.value<std::string>();
    return text && !trim_unicode_space(*text).empty() ? *text : std::string();
}

std::optional<ProviderOverview> read_provider_overview()
{
    auto path = agent_home_config_path();
    auto text = read_file_bytes(path);
    if (!text || !*text)
        return std::nullopt;
    toml::table config;
    try {
        config = toml::parse(**text);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    ProviderOverview overview;
    overview.agent_home = path.parent_path().string();
    overview.default_model = config["models"]["default"].value<std::string>();

    // Tables come back sorted by name; "first provider" means first in the file, so order them
    // by where their headers stand.
    std::vector<std::pair<toml::source_index, ProviderSummary>> found;
    if (auto const* models = config["model"].as_table()) {
        for (auto const& [key, node] : *models) {
            auto const* table = node.as_table();
            if (!table)
                continue;
            toml::node_view<toml::node const> view(table);
            auto base_url = non_blank(view["base_url"]);
            if (base_url.empty())
                continue;
            auto upstream = non_blank(view["app_upstream_base_url"]);
            ProviderSummary summary { std::string(key.str()), upstream.empty() ? base_url : upstream,
                !non_blank(view["api_key"]).empty() };
            found.emplace_back(table->source().begin.line, std::move(summary));
        }
    }
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto& entry : found)
        overview.providers.push_back(std::move(entry.second));
    return overview;
}

} // namespace pelmor
