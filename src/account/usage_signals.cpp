/*
 * Turns each session folder's signals.json into a call log entry and an addition to one UTC day's
 * totals. The walk adds to containers owned by the caller, so several roots can be scanned in turn
 * into the same log, totals and set of seen names. A folder that holds the counters is not
 * searched further, while others are descended into. A file that cannot be read or parsed adds
 * nothing, yet its folder name stays marked as seen.
 */
#include "account/usage_signals.hpp"

#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "platform/file_read.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace pelmor {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

    constexpr int deepest_walk = 7;
    // 9999-12-31: later days have no four-digit year.
    constexpr std::int64_t last_representable_day = 2'932'896;

    std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
    {
        // Compares before adding, because a sum that had wrapped could no longer be told from a
        // small one. The counts come from files and may be of any size.
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    // A negative, fractional or quoted count is treated as absent, not as an error.
    std::optional<std::uint64_t> count_member(json const& object, char const* name)
    {
        if (!object.is_object())
            return std::nullopt;
        auto found = object.find(name);
        if (found == object.end() || !found->is_number_unsigned())
            return std::nullopt;
        return found->get<std::uint64_t>();
    }

    std::string lossy_name(fs::path const& path)
    {
        auto text = path.filename().string();
        return is_valid_utf8(text) ? text : utf8_lossy(text);
    }

    // Gives -1 for a character that is not a hex digit; the caller must test for it before
    // combining digits.
    int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Expects less than 86400 seconds: day 0 with 3661 gives "1970-01-01T01:01:01+00:00".
    std::string time_of_day_text(std::int64_t day, std::uint64_t seconds_of_day)
    {
        char buffer[48];
        auto const hours = seconds_of_day / 3600;
        auto const minutes = seconds_of_day / 60 % 60;
        auto const seconds = seconds_of_day % 60;
        std::snprintf(buffer, sizeof buffer, "%sT%02llu:%02llu:%02llu+00:00", utc_day_text(day).c_str(),
            static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
            static_cast<unsigned long long>(seconds));
        return buffer;
    }

    void read_usage_signals(fs::path const& session_folder, fs::path const& signals, UsageDays& days,
        std::vector<CallLogEntry>& log)
    {
        CallLogEntry entry;
        std::error_code error;
        // The file's modification time stands for the session's time. If it cannot be read or lies
        // before 1970, `sort_time` is 0 and the session counts under day 0.
        auto const modified = fs::last_write_time(signals, error);
        if (!error) {
            auto const system = std::chrono::file_clock::to_sys(modified);
            auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
            entry.sort_time = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
        }
        // Links are refused at the read as well, since the file may have changed after the walk
        // looked at it.
        auto bytes = platform::read_regular_file(signals, signals_file_cap, platform::LinkRule::refuse);
        if (!bytes || !is_valid_utf8(*bytes))
            return;
        // With exceptions turned off, bad JSON comes back as a discarded value. Valid JSON that is
        // not an object passes, and gives an entry whose counts are 0.
        auto parsed = json::parse(*bytes, nullptr, false);
        if (parsed.is_discarded())
            return;
        entry.turns = count_member(parsed, "turnCount").value_or(0);
        entry.tool_calls = count_member(parsed, "toolCallCount").value_or(0);
        entry.errors = count_member(parsed, "errorCount").value_or(0);
        entry.context_tokens = count_member(parsed, "contextTokensUsed").value_or(0);
        // Left optional, so an unknown duration stays distinct from one of 0 seconds.
        entry.duration_secs = count_member(parsed, "sessionDurationSeconds");
        if (parsed.is_object())
            if (auto model = parsed.find("primaryModelId"); model != parsed.end() && model->is_string())
                entry.model = model->get<std::string>();
        entry.id = lossy_name(session_folder);
        if (entry.id.empty())
            entry.id = "session";
        auto const parent = session_folder.parent_path();
        auto const parent_name = parent.has_filename() ? lossy_name(parent) : std::string();
        // Without a parent name there is no project to show, so the title is the start of the id.
        if (parent_name.empty()) {
            entry.title = std::string(first_chars(entry.id, 12));
        } else {
            entry.project_path = decode_project_folder_name(parent_name);
            // Both separators: the agent tool names folders after Windows paths too.
            auto const& project = *entry.project_path;
            auto const cut = project.find_last_of("/\\");
            // "%2Fhome%2Fapp" decodes to "/home/app" and gives the title "app". A path ending in a
            // separator leaves nothing after the cut, so the whole path is used.
            auto last = cut == std::string::npos ? project : project.substr(cut + 1);
            entry.title = last.empty() ? project : last;
        }
        auto day = static_cast<std::int64_t>(entry.sort_time / 86'400);
        bool const representable = day <= last_representable_day;
        // A date too late to print is counted under today, and the entry then has no `started_at`.
        if (!representable)
            day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()).time_since_epoch().count();
        auto& totals = days[day];
        totals.tokens = saturating_add(totals.tokens, entry.context_tokens);
        totals.sessions = saturating_add(totals.sessions, 1);
        if (representable)
            entry.started_at = time_of_day_text(day, entry.sort_time % 86'400);
        // Moved last, as the totals and the start time above still read from the entry.
        log.push_back(std::move(entry));
    }

} // namespace

std::string decode_project_folder_name(std::string const& name)
{
    // A '+' means a blank only in a name that also has a '%': "a+b" stays as it is, while
    // "a%2Fb+c" becomes "a/b c".
    if (name.find('%') == std::string::npos)
        return name;
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char const c = name[i];
        // A '%' with fewer than two characters after it is kept, so "50%" is unchanged; one
        // followed by non-hex characters makes the whole name come back undecoded.
        if (c == '%' && name.size() - i >= 3) {
            int const high = hex_value(name[i + 1]);
            int const low = hex_value(name[i + 2]);
            if (high < 0 || low < 0)
                return name;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Escapes can form bytes that are not UTF-8, as "%FF" does; the undecoded name is then
    // returned.
    return is_valid_utf8(out) ? out : name;
}

std::string utc_day_text(std::int64_t day)
{
    std::chrono::year_month_day const date { std::chrono::sys_days { std::chrono::days { day } } };
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

void scan_usage_signals(
    fs::path const& folder, int depth, std::vector<CallLogEntry>& log, UsageDays& days, std::set<std::string>& seen)
{
    // A folder at depth 7 is not listed, but session folders directly inside one at depth 6 are
    // still read, because the parent's pass examines them.
    if (depth == deepest_walk)
        return;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return;
    // Advancing with an `error_code` keeps a folder that fails midway from throwing out of the
    // scan.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return;
        std::error_code kind_error;
        // A link is not walked: a loop or a folder outside the stores would be.
        if (!it->is_directory(kind_error) || it->is_symlink(kind_error))
            continue;
        auto const signals = it->path() / "signals.json";
        // `symlink_status` judges the entry itself, so a link called signals.json does not make
        // its folder a session folder.
        if (fs::is_regular_file(fs::symlink_status(signals, kind_error))) {
            auto name = lossy_name(it->path());
            // The first folder found with a given name wins, even across roots that share `seen`,
            // so a copied session is not counted twice.
            if (!seen.insert(name).second)
                continue;
            read_usage_signals(it->path(), signals, days, log);
            continue;
        }
        scan_usage_signals(it->path(), depth + 1, log, days, seen);
    }
}

} // namespace pelmor
