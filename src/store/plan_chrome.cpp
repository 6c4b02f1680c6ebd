#include "store/plan_chrome.hpp"

#include "foundation/app_paths/app_paths.hpp"
#include "core/strict_json.hpp"
#include "core/text_file.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "core/atomic_writer.hpp"
#include "store/store_files.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>

namespace pelmor {

static constexpr std::size_t max_body_bytes = 200'000;
static constexpr std::size_t max_entries = 200;
static constexpr std::string_view record_name = "struct PlanChromeStored";

static constexpr std::array<std::string_view, 14> field_keys { "title", "body", "entries", "waiting", "visible",
    "rpcId", "toolCallId", "barDismissed", "userClosed", "closedToolCallId", "closedRpcId", "gateStale",
    "awaitingAgentApproval", "updatedAt" };

static std::string type_error(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

static std::expected<void, std::string> read_field(std::size_t index, nlohmann::json const& v, PlanChromeStored& r)
{
    auto text = [&](std::string& out) -> std::expected<void, std::string> {
        if (!v.is_string())
            return std::unexpected(type_error(v, "a string"));
        out = v.get<std::string>();
        return {};
    };
    auto flag = [&](bool& out) -> std::expected<void, std::string> {
        if (!v.is_boolean())
            return std::unexpected(type_error(v, "a boolean"));
        out = v.get<bool>();
        return {};
    };
    auto optional_text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        if (!v.is_string())
            return std::unexpected(type_error(v, "a string"));
        out = v.get<std::string>();
        return {};
    };
    auto optional_u64 = [&](std::optional<std::uint64_t>& out) -> std::expected<void, std::string> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        if (v.is_number_unsigned()) {
            out = v.get<std::uint64_t>();
            return {};
        }
        if (v.is_number_integer())
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
        return std::unexpected(type_error(v, "u64"));
    };
    switch (index) {
    case 0:
        return text(r.title);
    case 1:
        return text(r.body);
    case 2:
        r.entries = v;
        return {};
    case 3:
        return flag(r.waiting);
    case 4:
        return flag(r.visible);
    case 5:
        return optional_u64(r.rpc_id);
    case 6:
        return optional_text(r.tool_call_id);
    case 7:
        return flag(r.bar_dismissed);
    case 8:
        return flag(r.user_closed);
    case 9:
        return optional_text(r.closed_tool_call_id);
    case 10:
        return optional_u64(r.closed_rpc_id);
    case 11:
        return flag(r.gate_stale);
    case 12:
        return flag(r.awaiting_agent_approval);
    default:
        return text(r.updated_at);
    }
}

Result<PlanChromeStored> plan_chrome_from_json(nlohmann::json const& value)
{
    PlanChromeStored record;
    if (value.is_object()) {
        for (std::size_t i = 0; i < field_keys.size(); ++i) {
            auto it = value.find(field_keys[i]);
            if (it == value.end())
                continue;
            if (auto read = read_field(i, *it, record); !read)
                return fail(Errc::invalid_argument, std::move(read.error()));
        }
        return record;
    }
    if (value.is_array()) {
        if (value.size() > field_keys.size())
            return fail(Errc::invalid_argument,
                fmt::format("invalid length {}, expected {} with 14 elements", value.size(), record_name));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto read = read_field(i, value[i], record); !read)
                return fail(Errc::invalid_argument, std::move(read.error()));
        return record;
    }
    return fail(Errc::invalid_argument, type_error(value, record_name));
}

nlohmann::ordered_json plan_chrome_to_json(PlanChromeStored const& r)
{
    auto optional = [](auto const& field) -> nlohmann::ordered_json {
        if (!field)
            return nullptr;
        return *field;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["title"] = r.title;
    out["body"] = r.body;
    out["entries"] = nlohmann::ordered_json::parse(r.entries.dump());
    out["waiting"] = r.waiting;
    out["visible"] = r.visible;
    out["rpcId"] = optional(r.rpc_id);
    out["toolCallId"] = optional(r.tool_call_id);
    out["barDismissed"] = r.bar_dismissed;
    out["userClosed"] = r.user_closed;
    out["closedToolCallId"] = optional(r.closed_tool_call_id);
    out["closedRpcId"] = optional(r.closed_rpc_id);
    out["gateStale"] = r.gate_stale;
    out["awaitingAgentApproval"] = r.awaiting_agent_approval;
    out["updatedAt"] = r.updated_at;
    return out;
}

std::optional<PlanChromeStored> load_plan_chrome(std::string_view session_id)
{
    if (trim_unicode_space(session_id).empty())
        return std::nullopt;
    auto folder = session_dir(session_id);
    if (!folder)
        return std::nullopt;
    auto text = read_utf8_file(*folder / "plan_chrome.json");
    if (!text || trim_unicode_space(*text).empty())
        return std::nullopt;
    auto parsed = parse_json_unique_keys(*text);
    if (!parsed)
        return std::nullopt;
    auto record = plan_chrome_from_json(*parsed);
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

std::string truncate_plan_body(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\0')
            clean.push_back(c);
    if (clean.size() <= max_body_bytes)
        return clean;
    clean.resize(first_bytes(clean, max_body_bytes).size());
    clean += "…";
    return clean;
}

std::string rfc3339_utc_now()
{
    auto now = std::chrono::system_clock::now();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto base = date::format("%Y-%m-%dT%H:%M:%S", seconds);
    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1'000);
        else
            fraction = fmt::format(".{:09}", nanos);
    }
    return base + fraction + "+00:00";
}

Result<void> save_plan_chrome(std::string_view session_id, PlanChromeStored const& record)
{
    if (trim_unicode_space(session_id).empty())
        return fail(Errc::invalid_argument, "empty session id");
    auto folder = session_dir(session_id);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error)
        return fail(Errc::io, error.message());
    auto copy = record;
    copy.body = truncate_plan_body(copy.body);
    if (copy.entries.is_array() && copy.entries.size() > max_entries)
        copy.entries.erase(copy.entries.begin() + max_entries, copy.entries.end());
    if (copy.updated_at.empty())
        copy.updated_at = rfc3339_utc_now();
    auto text = plan_chrome_to_json(copy).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return write_file_locked(*folder / "plan_chrome.json", text);
}

} // namespace pelmor
