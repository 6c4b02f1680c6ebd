#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace pelmor {

std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text)
{
    // One key set per open object; only the outermost object's keys must be unique.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        switch (event) {
        case nlohmann::json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case nlohmann::json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (open_objects.size() == 1 && !open_objects.back().insert(value.get<std::string>()).second)
                duplicate = true;
            break;
        default:
            break;
        }
        return true;
    };
    auto parsed = nlohmann::json::parse(text, watch, false);
    if (parsed.is_discarded() || duplicate)
        return std::nullopt;
    return parsed;
}

} // namespace pelmor
