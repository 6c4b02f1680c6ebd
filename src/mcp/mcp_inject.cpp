/*
 * Builds the list of MCP servers handed to an agent session, and reacts when the agent reports
 * that a server demands authorization. For the list, inject_session_mcp_servers filters the
 * collected definitions, refreshes tokens that are nearly due, and lets mcp_session_entry turn
 * each definition into JSON or drop it. On the report side, note_mcp_auth_required marks the host
 * and starts a forced token refresh in the background. The two sides meet in the host marks:
 * mcp_inject_decision holds back a server on a marked host unless its stored token is still
 * usable.
 */
#include "mcp/mcp_inject.hpp"

#include "agent/acp/requests.hpp"
#include "agent/aux_models/official_hook.hpp"
#include "core/json_nesting.hpp"
#include "core/text_file.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_auth_marks.hpp"
#include "mcp/mcp_oauth.hpp"
#include "store/extension_prefs.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pelmor::mcp {

using json = nlohmann::json;

namespace {

    constexpr std::string_view inject_target = "mcp_inject";

    // The name is tried first, so a server called after the service matches even with no URL. Both
    // tests are substring searches on lower-cased text, so the preset's word and domains must be
    // lower case too.
    bool identifies_preset_service(McpServerDef const& def)
    {
        auto const& preset = preset_tool_service();
        if (ascii_lower(def.name).find(preset.word) != std::string::npos)
            return true;
        if (!def.url)
            return false;
        auto url = ascii_lower(*def.url);
        return std::ranges::any_of(preset.domains, [&](std::string_view domain) { return url.find(domain) != std::string::npos; });
    }

    // The first Authorization header that is not blank, in any letter case. The value is returned
    // untrimmed and still has its "Bearer " prefix, if any.
    std::optional<std::string> own_authorization(McpServerDef const& def)
    {
        if (!def.headers)
            return std::nullopt;
        for (auto const& [key, value] : *def.headers) {
            if (ascii_iequals(key, "authorization") && !trim_unicode_space(value).empty())
                return value;
        }
        return std::nullopt;
    }

    // A token must outlive `now` by more than 60 seconds, so it does not run out while the session
    // is starting: at now = 1000, an expiry of 1060 is too early and 1061 is fine. A token without
    // an expiry is usable. Near the top of the range the limit is held at the maximum instead of
    // wrapping to a small number.
    bool token_usable(std::optional<McpCredentialEntry> const& stored, std::uint64_t now)
    {
        if (!stored)
            return false;
        auto const limit = now > std::numeric_limits<std::uint64_t>::max() - 60 ? std::numeric_limits<std::uint64_t>::max() : now + 60;
        return !stored->expires_at || *stored->expires_at > limit;
    }

    // Sorting makes the output the same on each run, which the unordered map's own order would not
    // promise. An absent map gives an empty array, not null.
    json name_value_array(std::optional<McpTextMap> const& map)
    {
        json array = json::array();
        if (map) {
            for (auto const& [name, value] : sorted_entries(*map))
                array.push_back({ { "name", name }, { "value", value } });
        }
        return array;
    }

    // The official auxiliary tool server of a custom main route, with official credentials:
    // put first, and with the user's servers beside it only when the settings say so.
    struct OfficialAuxForSession {
        // With the defaults, the user's servers are listed and nothing is put before them.
        bool applies = false;
        bool with_user_mcp = true;
        // Can be absent even when `applies` is true; the list then simply has no official entry.
        std::optional<json> entry;
    };
    OfficialAuxForSession official_aux_for_session()
    {
        if (!official_aux_mcp_applies())
            return {};
        OfficialAuxForSession aux { .applies = true, .with_user_mcp = load_app_settings().official_aux_with_user_mcp };
        if (auto spec = official_aux_mcp_server_spec())
            aux.entry = json(*spec);
        return aux;
    }

    // The forced refreshes under way, by host: one worker per host at a time; lines that come
    // while it runs ask for one more round, which it makes before it ends.
    struct HostRefreshes {
        std::mutex mutex;
        // A key being present means a worker owns that host. Both the key and its flag are touched
        // only under the mutex.
        std::unordered_map<std::string, bool> again; // host -> another round asked for
    };
    HostRefreshes& host_refreshes()
    {
        static HostRefreshes refreshes;
        return refreshes;
    }

    // Rounds for one host start at least this far apart, so a flood of reports costs a few
    // refreshes, not one per line.
    constexpr auto host_refresh_spacing = std::chrono::seconds(2);

    // The body of the worker thread. It makes rounds until one ends with no further request, then
    // removes its host.
    void refresh_host_rounds(std::string const& host)
    {
        auto& refreshes = host_refreshes();
        for (;;) {
            auto const started = std::chrono::steady_clock::now();
            // An exception that left the thread's function would end the whole process. A failed
            // round still goes on to the check below, so a request that came in meanwhile is
            // served.
            try {
                forced_mcp_token_refresh(host);
            } catch (std::exception const& e) {
                logging::logger(inject_target)->warn("forced refresh host={} failed: {}", host, e.what());
            }
            {
                // Testing the flag and erasing the key happen under one lock. A new report
                // therefore either finds the key and gets another round, or finds it gone and
                // starts a new worker; it cannot fall in between.
                std::lock_guard lock(refreshes.mutex);
                auto it = refreshes.again.find(host);
                if (it == refreshes.again.end() || !it->second) {
                    refreshes.again.erase(host);
                    return;
                }
                it->second = false;
            }
            // Measured from the start of the round: one that took half a second waits another 1.5,
            // one that took three does not wait. The mutex is free meanwhile, so reports can still
            // ask for a round.
            std::this_thread::sleep_until(started + host_refresh_spacing);
        }
    }

    // Returns the index just past the URL that starts at `from`. It ends at a quote, a space, a
    // control character or a byte outside ASCII, or else at the end of the line.
    std::size_t url_token_end(std::string_view line, std::size_t from)
    {
        auto i = from;
        while (i < line.size()) {
            auto c = static_cast<unsigned char>(line[i]);
            if (c == '"' || c == '\'' || c < 33 || c > 126)
                break;
            ++i;
        }
        return i;
    }

    // Tried in this order. The bare form comes last because it is a prefix of both quoted forms
    // and would match them as well.
    constexpr std::string_view metadata_patterns[] = { "resource_metadata=\"", "resource_metadata='", "resource_metadata=" };

    // The URL of the line that auth_required_line_host tries first: that of its first
    // resource_metadata pattern found, else its first https URL; empty when it has neither.
    std::string_view first_candidate_url(std::string_view line)
    {
        for (auto pattern : metadata_patterns) {
            auto at = line.find(pattern);
            if (at == std::string_view::npos)
                continue;
            auto from = at + pattern.size();
            while (from < line.size() && (line[from] == '"' || line[from] == '\''))
                ++from;
            return line.substr(from, url_token_end(line, from) - from);
        }
        auto at = line.find("https://");
        if (at == std::string_view::npos)
            return {};
        return line.substr(at, url_token_end(line, at) - at);
    }

    // The agent repeats one report on every retry of a server, so a flood is mostly one line
    // over and over. The URLs this thread marked in the last second: a line whose first
    // candidate URL is one of them (and no mark was taken away since) has nothing to add, and
    // costs a search and a comparison instead of a parse, two locks and two lookups.
    constexpr auto auth_report_repeat_window = std::chrono::seconds(1);
    // Longer URLs are not remembered, which bounds the memory each thread can hold here.
    constexpr std::size_t auth_report_url_max = 2048;
    struct RecentAuthReport {
        std::string url;
        std::chrono::steady_clock::time_point at {};
        std::uint64_t generation = 0;
    };
    struct RecentAuthReports {
        // An unused slot has an empty URL. When a ninth URL arrives, `next` is 8 and 8 % 8 gives
        // slot 0, so slots are replaced in the order they were filled.
        std::array<RecentAuthReport, 8> kept {};
        std::size_t next = 0;
    };
    // One set for each thread, so the quick check needs no lock. A line repeated on another thread
    // just takes the full path once there.
    thread_local RecentAuthReports recent_auth_reports;

    bool auth_report_repeated(std::string_view url, std::chrono::steady_clock::time_point now, std::uint64_t generation)
    {
        // Needed because an empty URL would match the unused slots.
        if (url.empty())
            return false;
        for (auto const& kept : recent_auth_reports.kept) {
            // The first match settles it, as remember_auth_report keeps at most one slot for a
            // URL. A changed generation voids the entry even within the second.
            if (kept.url == url)
                return kept.generation == generation && now - kept.at < auth_report_repeat_window;
        }
        return false;
    }

    void remember_auth_report(std::string_view url, std::chrono::steady_clock::time_point now, std::uint64_t generation)
    {
        auto& reports = recent_auth_reports;
        // A URL already kept is updated in place, so one busy URL does not push out the others.
        auto slot = std::ranges::find_if(reports.kept, [&](RecentAuthReport const& kept) { return kept.url == url; });
        if (slot == reports.kept.end())
            slot = reports.kept.begin() + static_cast<std::ptrdiff_t>(reports.next++ % reports.kept.size());
        slot->url.assign(url);
        slot->at = now;
        slot->generation = generation;
    }

} // namespace

std::string_view inject_decision_name(McpInjectDecision decision)
{
    switch (decision) {
    case McpInjectDecision::NotRemote:
        return "NotRemote";
    case McpInjectDecision::Usable:
        return "Usable";
    case McpInjectDecision::Missing:
        return "Missing";
    case McpInjectDecision::Expired:
        return "Expired";
    case McpInjectDecision::Rejected:
        return "Rejected";
    }
    return "NotRemote";
}

// True for a remote server that is the preset service or carries its own Authorization header. The
// session builder uses it to choose which stored tokens are worth refreshing early.
bool expects_oauth_token(McpServerDef const& def)
{
    if (!def.url || trim_unicode_space(*def.url).empty())
        return false;
    return identifies_preset_service(def) || own_authorization(def).has_value();
}

// The order of the tests matters. A usable stored token wins even over a marked host, and the mark
// in turn wins over the server's own header. After that, stored credentials are known to be stale,
// so the result depends on what the header holds.
McpInjectDecision mcp_inject_decision(McpServerDef const& def, std::optional<McpCredentialEntry> const& stored, std::uint64_t now)
{
    if (!def.url || trim_unicode_space(*def.url).empty())
        return McpInjectDecision::NotRemote;
    if (token_usable(stored, now))
        return McpInjectDecision::Usable;
    if (auto host = strip_url_scheme(*def.url); host && auth_required_host_marked(*host))
        return McpInjectDecision::Rejected;
    auto own = own_authorization(def);
    if (stored) {
        if (!own)
            return McpInjectDecision::Expired;
        // With a stale stored token "abc", a header "Bearer abc" carries the same token and gives
        // Expired, while "Bearer xyz" is a separate key and gives Usable. Only the spellings
        // "Bearer " and "bearer " are removed, seven characters each.
        std::string_view value = *own;
        if (value.starts_with("Bearer ") || value.starts_with("bearer "))
            value.remove_prefix(7);
        return trim_unicode_space(value) == stored->access_token ? McpInjectDecision::Expired : McpInjectDecision::Usable;
    }
    if (own)
        return McpInjectDecision::Usable;
    // With no credentials at all, only the preset service is known to need them. Other servers are
    // passed on, since they may be open to everyone.
    return identifies_preset_service(def) ? McpInjectDecision::Missing : McpInjectDecision::Usable;
}

std::optional<json> mcp_session_entry(McpServerDef const& def, std::optional<McpCredentialEntry> const& stored, std::uint64_t now)
{
    auto decision = mcp_inject_decision(def, stored, now);
    // NotRemote passes here as well, because a server started by a command needs no token.
    if (decision != McpInjectDecision::NotRemote && decision != McpInjectDecision::Usable) {
        logging::logger(inject_target)
            ->info("skip mcpServers inject (would AuthRequired) server={} decision={}", def.name, inject_decision_name(decision));
        return std::nullopt;
    }
    auto const name = std::string(trim_unicode_space(def.name));
    if (name.empty())
        return std::nullopt;
    // The URL takes precedence: when a definition has both a URL and a command, the command is
    // ignored.
    if (def.url && !trim_unicode_space(*def.url).empty()) {
        auto transport = def.transport ? ascii_lower(trim_unicode_space(*def.transport)) : std::string();
        json headers = name_value_array(def.headers);
        auto const token = stored ? std::string(trim_unicode_space(stored->access_token)) : std::string();
        // Usable does not imply a good stored token, as the server may rely on its own header. So
        // the token is tested again here, and without one the headers go out as configured.
        if (token_usable(stored, now) && !token.empty()) {
            json kept = json::array();
            for (auto const& header : headers) {
                // The configured Authorization header is removed in any letter case before the new
                // one is added, so the request does not carry two.
                if (!ascii_iequals(header["name"].get_ref<std::string const&>(), "authorization"))
                    kept.push_back(header);
            }
            kept.push_back({ { "name", "Authorization" }, { "value", "Bearer " + token } });
            headers = std::move(kept);
        }
        // Any transport other than "sse", including none, is sent as "http".
        return json { { "headers", std::move(headers) }, { "name", name }, { "type", transport == "sse" ? "sse" : "http" },
            { "url", std::string(trim_unicode_space(*def.url)) } };
    }
    if (def.command && !trim_unicode_space(*def.command).empty()) {
        json args = json::array();
        // Absent arguments become an empty array, so the member is there in each command entry.
        for (auto const& arg : def.args.value_or(std::vector<std::string> {}))
            args.push_back(arg);
        return json { { "args", std::move(args) }, { "command", std::string(trim_unicode_space(*def.command)) },
            { "env", name_value_array(def.env) }, { "name", name } };
    }
    return std::nullopt;
}

std::optional<McpCredentialEntry> session_stored_credentials(std::string_view name)
{
    return load_mcp_credentials(name);
}

json inject_session_mcp_servers(std::optional<std::string_view> project)
{
    auto const aux = official_aux_for_session();
    json list = json::array();
    if (!aux.applies || aux.with_user_mcp) {
        auto const prefs = load_extensions_prefs();
        std::vector<McpServerDef> kept;
        for (auto& def : collect_mcp_server_defs(project)) {
            // Servers the user switched off are dropped here, before any token of theirs is looked
            // up or refreshed.
            if (is_extension_enabled(prefs.mcp, def.name))
                kept.push_back(std::move(def));
        }
        // Each credentials file is read once for the whole list.
        auto read_files = [] {
            std::vector<json> files;
            for (auto const& folder : mcp_credential_dirs()) {
                if (auto text = read_utf8_file(folder / mcp_credentials_file_name))
                    files.push_back(parse_json_quietly(*text, outside_json_depth_limit));
            }
            return files;
        };
        // The first file with an entry for the name wins, so the order of mcp_credential_dirs sets
        // the priority.
        auto stored_of = [](std::vector<json> const& files, std::string const& name) {
            std::optional<McpCredentialEntry> stored;
            for (auto const& file : files) {
                if ((stored = parse_mcp_credentials_entry(file, name)))
                    break;
            }
            return stored;
        };
        auto files = read_files();
        // Tokens due within five minutes are refreshed first; one that is not due (or absent)
        // would give StillValid or NoCredentials, so it is not asked about.
        bool refreshed = false;
        // 300 seconds is wider than the 60 that token_usable demands, so a token is normally
        // renewed before it would get its server skipped.
        auto const due_by = unix_now_seconds() + 300;
        for (auto const& def : kept) {
            if (!expects_oauth_token(def))
                continue;
            auto stored = stored_of(files, def.name);
            // `refreshed` stands on the right of the `||` on purpose: on the left, the first
            // success would short-circuit the refresh calls for the remaining servers. A token
            // without an expiry is not refreshed here.
            if (stored && stored->expires_at && *stored->expires_at <= due_by)
                refreshed = refresh_mcp_oauth_token(def.name, false) == RefreshOutcome::Refreshed || refreshed;
        }
        // The copies in memory still hold the old tokens after a refresh, so the files are read
        // again.
        if (refreshed)
            files = read_files();
        // Read anew, since the refreshes above may have taken time and expiry must be judged as of
        // now.
        auto const now = unix_now_seconds();
        for (auto const& def : kept) {
            std::optional<McpCredentialEntry> stored;
            if (def.url && !trim_unicode_space(*def.url).empty())
                stored = stored_of(files, def.name);
            if (auto entry = mcp_session_entry(def, stored, now))
                list.push_back(std::move(*entry));
        }
        // The name "official-aux" is reserved: a user server with that name is dropped, so it
        // cannot stand in for the official entry or clash with it.
        json filtered = json::array();
        for (auto& entry : list) {
            if (entry["name"] != "official-aux")
                filtered.push_back(std::move(entry));
        }
        list = std::move(filtered);
    }
    // The official auxiliary server goes first when it applies.
    if (aux.applies && aux.entry) {
        logging::logger("official_aux")->info("injecting official-aux MCP first (custom main only) with_user_mcp={}", aux.with_user_mcp);
        list.insert(list.begin(), *aux.entry);
    }
    return list;
}

// Compares letter by letter without making a lower-cased copy, as it runs on every line passed to
// note_mcp_auth_required. Only the line's letters are lowered; the word is lower case already.
bool mentions_auth_required(std::string_view line)
{
    static constexpr std::string_view word = "authrequired";
    if (line.size() < word.size())
        return false;
    auto it = std::search(line.begin(), line.end(), word.begin(), word.end(),
        [](char a, char b) { return ascii_lower_char(a) == b; });
    return it != line.end();
}

// Goes further than first_candidate_url: if a pattern's URL gives no host, the next pattern is
// tried, and then the first https URL in the line. The two can therefore settle on different URLs,
// which the caller checks before it remembers one.
std::optional<std::string> auth_required_line_host(std::string_view line)
{
    for (auto pattern : metadata_patterns) {
        auto at = line.find(pattern);
        if (at == std::string_view::npos)
            continue;
        auto from = at + pattern.size();
        while (from < line.size() && (line[from] == '"' || line[from] == '\''))
            ++from;
        auto token = line.substr(from, url_token_end(line, from) - from);
        if (auto host = strip_url_scheme(token))
            return host;
    }
    auto at = line.find("https://");
    if (at == std::string_view::npos)
        return std::nullopt;
    return strip_url_scheme(line.substr(at, url_token_end(line, at) - at));
}

// Lines that do not mention the error leave at once, and recent repeats leave before any parsing.
// The rest mark their host and make sure a refresh worker is running for it.
void note_mcp_auth_required(std::string_view line)
{
    if (!mentions_auth_required(line))
        return;
    auto const candidate = first_candidate_url(line);
    auto const now = std::chrono::steady_clock::now();
    // Read before the host is marked. If a mark is taken away while this line is handled, the
    // remembered generation is already old and the next report is not skipped.
    auto const generation = auth_marks_generation();
    if (auth_report_repeated(candidate, now, generation))
        return;
    auto host = auth_required_line_host(line);
    if (!host) {
        logging::logger("pelmor_gui_lib::extensions")->debug("mcp inject: AuthRequired stderr (no host parsed)");
        return;
    }
    // Only a URL that gave this very host stands for the line next time, and only one of a
    // sane length is kept.
    if (candidate.size() <= auth_report_url_max && strip_url_scheme(candidate) == host)
        remember_auth_report(candidate, now, generation);
    // A flood of the same report logs its first line; a renewal only moves the mark's time.
    if (!mark_auth_required_host(*host))
        logging::logger(inject_target)->warn("AuthRequired for host — suppress inject until refresh or re-auth host={}", *host);
    auto& refreshes = host_refreshes();
    {
        std::lock_guard lock(refreshes.mutex);
        if (auto it = refreshes.again.find(*host); it != refreshes.again.end()) {
            it->second = true; // the running worker makes one more round
            return;
        }
        // Entered before the thread exists, so a report arriving on another thread in the meantime
        // asks for a round instead of starting a second worker.
        refreshes.again.emplace(*host, false);
    }
    try {
        // The host is copied into the thread, which is detached and outlives this call.
        std::thread([host = *host] { refresh_host_rounds(host); }).detach();
    } catch (std::system_error const& e) {
        // Without a worker nobody else would remove the key, and later reports would wait for a
        // round that never comes. Erasing it lets the next report try again.
        std::lock_guard lock(refreshes.mutex);
        refreshes.again.erase(*host);
        logging::logger(inject_target)->warn("forced refresh host={} not started: {}", *host, e.what());
    }
}

// Sets the session's working folder as the project, so the list is built anew whenever the
// registered source is called.
void install_mcp_session_injection()
{
    acp::set_mcp_server_source([](std::string const& cwd) { return inject_session_mcp_servers(std::string_view(cwd)); });
}

} // namespace pelmor::mcp
