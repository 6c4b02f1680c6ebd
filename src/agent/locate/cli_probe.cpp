/*
 * Finds the command-line agent tool on this machine, chooses among several installed copies and
 * reports the result. Candidate paths come from the manual setting, known folders under the home
 * directory and the search path; each runnable one is run with --version and scored, and a copy
 * that gave a version goes before one that gave none. The winner's record is then completed with
 * its sidecar and version checks. A result can be remembered, behind a mutex, under a fingerprint
 * of the places searched. A search waits for child processes, so it blocks its caller.
 */
#include "agent/locate/cli_probe.hpp"

#include "foundation/app_paths/app_paths.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/logging/logging.hpp"
#include "platform/env.hpp"
#include "foundation/child_run/child_run.hpp"
#include "platform/process.hpp"
#include "platform/this_system.hpp"
#include "platform/tool_folders.hpp"
#include "foundation/child_env/child_path.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

namespace pelmor {

namespace fs = std::filesystem;

// Returns views into the given text, so the text must outlive them. "pelmor 0.2.112 (abc)" gives
// "pelmor", "0.2.112" and "abc".
static std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        if (end > start)
            words.push_back(text.substr(start, end - start));
    };
    while (at < text.size()) {
        // Decoding moves the position past the whole character, so its first byte is noted
        // beforehand: the word ends there, and the next one starts after the separator.
        auto before = at;
        auto c = decode_utf8_at(text, at);
        if (is_unicode_space(c) || c == ',' || c == '(' || c == ')') {
            flush(before);
            start = at;
        }
    }
    flush(text.size());
    return words;
}

static std::string_view without_v(std::string_view text)
{
    // Strips every leading v, not just one.
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    return text;
}

std::optional<std::string> extract_version_token(std::string_view text)
{
    // Held in a local because the words are views into it.
    auto valid = utf8_lossy(text);
    for (auto word : split_words(valid)) {
        auto rest = without_v(word);
        auto dot = rest.find('.');
        if (dot == std::string_view::npos || !all_ascii_digits(rest.substr(0, dot)))
            continue;
        // The part after the first dot only has to begin with a digit, and the whole word is
        // returned, suffix included: "v0.2.112-rc1" gives "0.2.112-rc1", while "1.x" is passed
        // over.
        auto second = rest.substr(dot + 1);
        second = second.substr(0, second.find('.'));
        if (!second.empty() && second.front() >= '0' && second.front() <= '9')
            return std::string(rest);
    }
    return std::nullopt;
}

std::optional<VersionParts> parse_version_parts(std::string_view text)
{
    auto rest = without_v(trim_unicode_space(text));
    if (rest.empty())
        return std::nullopt;
    // Drops the pre-release or build suffix, so "0.2.112-rc1" parses as 0, 2, 112 and compares
    // equal to "0.2.112".
    rest = rest.substr(0, rest.find_first_of("-+"));
    std::uint64_t values[3] = { 0, 0, 0 };
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        auto piece = rest.substr(0, dot);
        if (!all_ascii_digits(piece))
            return std::nullopt;
        // An empty part, as in "1..2", or a number too large for 64 bits fails here and makes the
        // whole version unreadable.
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), values[i]);
        if (error != std::errc() || end != piece.data() + piece.size())
            return std::nullopt;
        if (dot == std::string_view::npos)
            break;
        rest = rest.substr(dot + 1);
    }
    return VersionParts { values[0], values[1], values[2] };
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b)
{
    auto left = parse_version_parts(a);
    auto right = parse_version_parts(b);
    if (!left || !right)
        return std::nullopt;
    // The first part that differs decides. Text that cannot be parsed on either side has already
    // given no ordering, which is not the same as equal.
    if (auto c = left->major <=> right->major; c != 0)
        return c;
    if (auto c = left->minor <=> right->minor; c != 0)
        return c;
    return left->patch <=> right->patch;
}

bool is_cli_executable_name(fs::path const& path)
{
    auto name = path.filename().string();
    // A name that is not valid UTF-8 changes under the lossy conversion and is refused.
    if (utf8_lossy(name) != name)
        return false;
    auto lower = ascii_lower(name);
    for (auto base : { "pelmor", "zadiviv" })
        for (auto ext : { "", ".exe", ".cmd", ".bat" })
            if (lower == std::string(base) + ext)
                return true;
    return false;
}

std::optional<bool> cli_version_meets_minimum(std::string_view text)
{
    auto token = extract_version_token(text);
    if (!token)
        return std::nullopt;
    auto parts = parse_version_parts(*token);
    if (!parts)
        return std::nullopt;
    // The minimum spelled out is 0.2.112: "0.2.111" fails, while "0.2.112", "0.3.0" and "1.0.0"
    // pass. Text without a readable version gives no answer rather than false.
    return parts->major > 0 || parts->minor > 2 || (parts->minor == 2 && parts->patch >= 112);
}

static std::optional<std::string> first_line(std::string const& text)
{
    // Only the first line counts. If it is blank the result is empty, even when later lines hold
    // text.
    auto line = std::string_view(text).substr(0, text.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto trimmed = trim_unicode_space(line);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> probe_cli_version(fs::path const& executable)
{
    constexpr auto limit = std::chrono::seconds(3);
    // Past the deadline the child's whole group is ended: a wrapper script must not leave
    // the real tool running behind it.
    auto run = run_child(
        { .program = executable.string(), .arguments = { "--version" }, .set_home = true }, { .time_limit = limit });
    if (!run) {
        if (run.error().code == Errc::timeout)
            logging::logger("pelmor_gui_lib::cli_probe")
                ->warn("cli --version timed out after {}s \u2014 killing", limit.count());
        return std::nullopt;
    }
    // Output that is not valid UTF-8 is dropped whole, which then reads as no version.
    auto text_of = [](std::string const& bytes) { return utf8_lossy(bytes) == bytes ? bytes : std::string(); };
    if (run->status.success())
        return first_line(text_of(run->stdout_bytes));
    // Some output of a failed run still identifies the tool, but an error text from a shell or
    // loader must not pass for a version. So the line is kept only if it names a known tool or
    // holds a version token.
    auto line = first_line(text_of(run->stderr_bytes));
    if (!line)
        return std::nullopt;
    auto lower = ascii_lower(*line);
    for (auto name : { "pelmor", "zadiviv", "dovu" })
        if (lower.find(name) != std::string::npos)
            return line;
    return extract_version_token(*line) ? line : std::nullopt;
}

bool is_runnable_file(fs::path const& path)
{
    std::error_code ec;
    // With the error code these checks do not throw; a path that cannot be examined counts as not
    // there. Links are followed, so a dangling one is not runnable.
    if (!fs::exists(path, ec) || fs::is_directory(path, ec) || !platform::is_program_file(path))
        return false;
    auto extension = ascii_lower(path.extension().string());
    if (extension.empty() || extension == ".exe" || extension == ".cmd" || extension == ".bat" || extension == ".com")
        return true;
    // A release file where executables carry no extension ("dovu-0.2.120-linux-x86_64"): the
    // dots of its version are no extension.
    return ascii_lower(path.filename().string()).ends_with("-" + ascii_lower(platform::release_platform_text()));
}

static std::string probe_path_text(fs::path const& path)
{
    // This text is also the identity of a path when candidates are deduplicated and compared, so
    // those places must all use the same conversion.
    return utf8_lossy(path.string());
}

static std::string file_name_lower(fs::path const& path)
{
    auto name = path.filename().string();
    // An unreadable name becomes empty and so matches none of the names it is compared with.
    return utf8_lossy(name) == name ? ascii_lower(name) : std::string();
}

bool is_in_dovu_home_path(fs::path const& path)
{
    // Separators are required on both sides, so a folder such as ".dovu-old" does not match. The
    // mixed form covers a path joined from pieces with different separators.
    auto text = ascii_lower(probe_path_text(path));
    return text.find("/.dovu/") != std::string::npos || text.find("\\.dovu\\") != std::string::npos
        || text.find("/.dovu\\") != std::string::npos;
}

fs::path expand_env_path_vars(std::string_view input)
{
    auto text = std::string(trim_unicode_space(input));
    if (text.empty())
        return {};
    // A leading tilde is resolved and returned at once, so percent tokens later in the same text
    // are left alone.
    if (text == "~")
        return user_home_dir();
    if (text.starts_with("~/") || text.starts_with("~\\"))
        return user_home_dir() / text.substr(2);
    // An empty or non-UTF-8 variable counts as unset, and its token then stays in the path
    // unexpanded.
    auto usable = [](char const* name) -> std::optional<std::string> {
        auto value = platform::env_text(name);
        if (!value || utf8_lossy(*value) != *value || value->empty())
            return std::nullopt;
        return value;
    };
    auto home = usable("HOME");
    if (!home)
        home = usable("USERPROFILE");
    std::pair<std::string_view, std::optional<std::string>> tokens[] = {
        { "%userprofile%", usable("USERPROFILE") },
        { "%home%", home },
        { "%localappdata%", usable("LOCALAPPDATA") },
        { "%appdata%", usable("APPDATA") },
    };
    for (auto const& [token, value] : tokens) {
        if (!value)
            continue;
        // Lowering ASCII letters keeps every byte position, so an offset found in the lowered copy
        // is valid in the original. One occurrence of each token is replaced.
        auto at = ascii_lower(text).find(token);
        if (at != std::string::npos)
            text.replace(at, token.size(), *value);
    }
    return fs::path(text);
}

namespace {

    // The agent tool's names here (with the platform's executable forms), then the sidecar
    // and the older tool's executable.
    std::vector<std::string> names_of(std::initializer_list<std::string_view> bases)
    {
        std::vector<std::string> names;
        for (auto base : bases)
            for (auto const& name : platform::executable_name_candidates(base))
                names.push_back(name);
        return names;
    }

    std::vector<std::string> const& cli_names()
    {
        // Never destroyed: a location running on the blocking pool may outlast the program's exit.
        static auto const* names = new std::vector<std::string>(names_of({ "pelmor", "zadiviv" }));
        return *names;
    }

    std::vector<std::string> const& all_names()
    {
        // The wider list adds the sidecar and the older tool. It is kept for the life of the
        // process for the same reason as the shorter one.
        static auto const* names = new std::vector<std::string>(names_of({ "pelmor", "zadiviv", "agent", "dovu" }));
        return *names;
    }

    struct Candidates {
        std::vector<fs::path> list;
        std::set<std::string> seen;

        void push(fs::path const& path)
        {
            // Paths that differ only in ASCII case count as one, and the first spelling pushed is
            // the one kept. List order matters to the caller, since it settles equal scores.
            auto text = probe_path_text(path);
            if (text.empty() || !seen.insert(ascii_lower(text)).second)
                return;
            list.push_back(path);
        }

        void push_names_in(fs::path const& folder, std::vector<std::string> const& names)
        {
            if (folder.empty())
                return;
            for (auto const& name : names)
                push(folder / name);
        }
    };

    std::vector<fs::path> path_hits(std::string const& path_text)
    {
        std::vector<fs::path> hits;
        std::vector<std::string> folders;
        std::size_t start = 0;
        // An index equal to the size is still allowed, so a list ending in a separator finishes
        // with an empty piece. Empty pieces are dropped instead of standing for the current
        // folder.
        while (start <= path_text.size()) {
            auto end = path_text.find(platform::path_list_separator(), start);
            auto piece = path_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!piece.empty())
                folders.push_back(piece);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // The first pass takes, for each name, the first folder that has it, as a normal lookup
        // would; the second adds every other copy. With pelmor in A and B and zadiviv in B, the
        // first gives A/pelmor and B/zadiviv, the second adds B/pelmor. Repeats are removed when
        // the hits are pushed.
        std::error_code ec;
        for (auto const& name : all_names())
            for (auto const& folder : folders)
                if (auto file = fs::path(folder) / name; fs::exists(file, ec) && !fs::is_directory(file, ec)) {
                    hits.push_back(file);
                    break;
                }
        for (auto const& folder : folders)
            for (auto const& name : all_names())
                if (auto file = fs::path(folder) / name; fs::exists(file, ec) && !fs::is_directory(file, ec))
                    hits.push_back(file);
        return hits;
    }

    std::string source_label(fs::path const& path)
    {
        // The order of the tests decides when several match: an npm package installed somewhere
        // below ".pelmor" is labelled pelmor_home.
        auto text = ascii_lower(probe_path_text(path));
        if (text.find(".pelmor") != std::string::npos)
            return "pelmor_home";
        if (text.find("npm-global") != std::string::npos || text.find("node_modules/zadiviv") != std::string::npos
            || text.find("node_modules\\zadiviv") != std::string::npos)
            return "npm";
        if (text.find(".dovu") != std::string::npos)
            return "legacy_dovu";
        return "path";
    }

    // The manual path, unless it names the older tool or the sidecar.
    std::optional<std::string> accepted_manual(std::optional<std::string> const& manual)
    {
        if (!manual)
            return std::nullopt;
        // Judged on the text as typed, before a tilde or percent token is expanded, and returned
        // that way; the caller expands it. Both kinds of slash end a folder on every platform.
        auto trimmed = std::string(trim_unicode_space(*manual));
        if (trimmed.empty() || is_in_dovu_home_path(fs::path(trimmed)))
            return std::nullopt;
        auto cut = trimmed.find_last_of("/\\");
        auto name = ascii_lower(cut == std::string::npos ? trimmed : trimmed.substr(cut + 1));
        if (name == "dovu" || name == "agent" || name == "dovu.exe" || name == "agent.exe")
            return std::nullopt;
        return trimmed;
    }

} // namespace

std::vector<fs::path> collect_cli_candidates(std::optional<std::string> const& manual)
{
    Candidates candidates;
    auto home = user_home_dir();
    // Must stay the first push: the location recognises an accepted manual path by its index 0.
    if (manual)
        candidates.push(expand_env_path_vars(*manual));
    candidates.push_names_in(home / ".pelmor" / "bin", cli_names());
    candidates.push_names_in(home / ".npm-global" / "bin", cli_names());
    candidates.push_names_in(home / ".local" / "bin", all_names());
    // Hits on the process's own search path come before those on the augmented one, which may find
    // the same files again; pushing drops the repeats.
    std::vector<fs::path> hits;
    if (auto own = platform::env_text("PATH"))
        for (auto const& name : all_names())
            if (auto found = find_on_path(name))
                hits.push_back(*found);
    if (auto augmented = augmented_child_path())
        for (auto const& hit : path_hits(*augmented))
            hits.push_back(hit);
    for (auto const& hit : hits)
        candidates.push(hit);
    // Only the sidecar and the older tool are looked for here, and late in the list, so they lose
    // a tie against anything found earlier.
    candidates.push_names_in(home / ".dovu" / "bin", names_of({ "agent", "dovu" }));
    // A missing downloads folder sets the error code and the loop does not run; an error on the
    // way ends the walk and keeps what was pushed so far.
    std::error_code ec;
    for (fs::directory_iterator it(home / ".dovu" / "downloads", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto name = file_name_lower(it->path());
        // A download still being written carries ".part" in its name (also before an ".exe"
        // ending): it is never a tool to run, nor are digests, backups or temporary files.
        if (name.find(".part") != std::string::npos)
            continue;
        // Release files end in ".exe", or, where executables carry no extension, in the
        // platform text ("dovu-0.2.120-linux-x86_64").
        static auto const* release_end = new std::string("-" + ascii_lower(platform::release_platform_text()));
        // "dovu-0.2.120.exe" and "dovu-latest" are taken, while "dovu-0.2.120.sha256" is not: it
        // has a dot but neither accepted ending.
        if (name.starts_with("dovu-")
            && (name.ends_with(".exe") || name.find('.') == std::string::npos || name.ends_with(*release_end)))
            candidates.push(it->path());
    }
    return candidates.list;
}

std::int32_t score_cli_candidate(fs::path const& path, std::optional<std::string> const& version)
{
    // The name weighs most, then the place, then the version text. "/home/x/.pelmor/bin/pelmor"
    // answering "pelmor 0.2.112" scores 10000 + 2000 + 1000 + 2 = 13002; "/home/x/.dovu/bin/dovu"
    // answering "dovu 0.2.120" scores 100 - 8000 - 2000 + 2 = -9898.
    std::int32_t score = 0;
    auto name = file_name_lower(path);
    auto named = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (named({ "pelmor", "pelmor.exe", "pelmor.cmd", "pelmor.bat" }))
        score += 10000;
    else if (named({ "zadiviv", "zadiviv.exe", "zadiviv.cmd", "zadiviv.bat" }))
        score += 9000;
    else if (named({ "agent", "agent.exe" }))
        score += 500;
    else if (named({ "dovu", "dovu.exe" }))
        score += 100;
    auto text = ascii_lower(probe_path_text(path));
    if (text.find("/.pelmor/") != std::string::npos || text.find("\\.pelmor\\") != std::string::npos)
        score += 2000;
    for (auto npm : { "node_modules/zadiviv", "node_modules\\zadiviv", "npm-global", "/.npm/", "\\.npm\\" })
        if (text.find(npm) != std::string::npos) {
            // Counted once, however many of the npm markers the path contains.
            score += 1500;
            break;
        }
    if (is_in_dovu_home_path(path))
        score -= 8000;
    if (version) {
        // The newer name is tested first, so a version line that mentions both names gains points
        // instead of losing them.
        auto lower = ascii_lower(*version);
        if (lower.find("pelmor") != std::string::npos)
            score += 1000;
        else if (lower.find("dovu") != std::string::npos)
            score -= 2000;
        // Each number is capped at 99, which limits this share to 1089 and keeps the cast in
        // range. The patch number does not count, so 0.2.112 and 0.2.120 score alike.
        if (auto token = extract_version_token(*version))
            if (auto parts = parse_version_parts(*token))
                score += static_cast<std::int32_t>(
                    10 * std::min<std::uint64_t>(parts->major, 99) + std::min<std::uint64_t>(parts->minor, 99));
    }
    return score;
}

nlohmann::ordered_json cli_probe_result_to_json(CliProbeResult const& result)
{
    // Path, version and the two yes-or-no answers appear as null when unknown, whereas the two
    // agent fields further down are left out altogether. Readers have to handle both forms.
    auto text_or_null = [](std::optional<std::string> const& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    auto tri = [](std::optional<bool> value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["found"] = result.found;
    out["path"] = text_or_null(result.path);
    out["version"] = text_or_null(result.version);
    out["source"] = result.source;
    out["candidatesTried"] = result.candidates_tried;
    out["cliAuthPresent"] = result.cli_auth_present;
    out["versionSupported"] = tri(result.version_supported);
    out["minVersion"] = min_cli_version;
    out["recommendedVersion"] = recommended_cli_version;
    out["meetsRecommended"] = tri(result.meets_recommended);
    if (result.agent_path)
        out["agentPath"] = *result.agent_path;
    if (result.agent_version)
        out["agentVersion"] = *result.agent_version;
    out["agentBinarySkew"] = result.agent_binary_skew;
    return out;
}

nlohmann::json cli_probe_summary(CliProbeResult const& located)
{
    return nlohmann::json {
        { "found", located.found },
        { "path", located.path ? nlohmann::json(*located.path) : nlohmann::json(nullptr) },
        { "version", located.version ? nlohmann::json(*located.version) : nlohmann::json(nullptr) },
        { "source", located.source },
    };
}

void send_cli_probe_summary(std::optional<std::string> manual_path, std::promise<nlohmann::json> sender)
{
    // The whole search runs on the calling thread before the promise is set, so whoever waits on
    // the future waits for every probe.
    auto summary = cli_probe_summary(locate_cli_binary(manual_path));
    // The shared state outlives a dropped future, so a late send cannot fail; a promise that was
    // already satisfied (never here) is the only error, and it is not the receiver's business.
    try {
        sender.set_value(std::move(summary));
    } catch (std::future_error const&) {
    }
}

// The sidecar, the version tokens and the constants around what the location decided.
static void complete_probe_record(CliProbeResult& result)
{
    // Only the major number decides: 11.0.0 meets the recommendation and 10.9.9 does not. Without
    // a readable version the answer stays unset.
    if (result.version)
        if (auto token = extract_version_token(*result.version))
            if (auto parts = parse_version_parts(*token))
                result.meets_recommended = parts->major >= 11;
    if (!result.found)
        return;
    auto sidecar_name = platform::executable_name_candidates("agent").front();
    // The order is the preference: next to the chosen tool first, so that a matching pair is
    // reported, then the two home folders.
    std::vector<fs::path> places;
    if (result.path && !trim_unicode_space(*result.path).empty())
        places.push_back(fs::path(*result.path).parent_path() / sidecar_name);
    places.push_back(user_home_dir() / ".pelmor" / "bin" / sidecar_name);
    places.push_back(user_home_dir() / ".dovu" / "bin" / sidecar_name);
    std::error_code ec;
    for (auto const& place : places) {
        // The link itself is examined, so a dangling link still counts as present. Its path is
        // then reported without a version, and the search stops there, since the first place that
        // exists ends it.
        auto status = fs::symlink_status(place, ec);
        if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status)))
            continue;
        result.agent_path = probe_path_text(place);
        if (is_runnable_file(place))
            result.agent_version = probe_cli_version(place);
        break;
    }
    // The tokens are compared as text, suffix included, so 0.2.112 and 0.2.112-rc1 count as a
    // mismatch. If either has no token, no mismatch is reported.
    if (result.version && result.agent_version) {
        auto mine = extract_version_token(*result.version);
        auto sidecar = extract_version_token(*result.agent_version);
        result.agent_binary_skew = mine && sidecar && *mine != *sidecar;
    }
}

// Every place locating looks at: the candidates, and a manual path that was refused (tried
// last, so the report can say it was).
static std::vector<fs::path> places_to_try(std::optional<std::string> const& manual_path)
{
    auto manual = accepted_manual(manual_path);
    auto candidates = collect_cli_candidates(manual);
    // A refused path gets no manual bonus, but it is tried like the others and can still be chosen
    // on its score. It is skipped if the list already holds it.
    if (manual_path && !trim_unicode_space(*manual_path).empty() && !manual) {
        auto refused = expand_env_path_vars(*manual_path);
        bool present = std::any_of(
            candidates.begin(), candidates.end(), [&](fs::path const& c) { return probe_path_text(c) == probe_path_text(refused); });
        if (!present)
            candidates.push_back(refused);
    }
    return candidates;
}

CliProbeResult locate_cli_binary(std::optional<std::string> const& manual_path)
{
    // Worked out again here because the list alone does not tell whether its first entry is the
    // manual path.
    auto manual = accepted_manual(manual_path);
    auto candidates = places_to_try(manual_path);
    CliProbeResult result;
    for (auto const& candidate : candidates)
        result.candidates_tried.push_back(probe_path_text(candidate));
    std::error_code ec;
    result.cli_auth_present = fs::exists(cli_auth_json_path(), ec);

    struct Leader {
        fs::path path;
        std::optional<std::string> version;
        std::string source;
        std::int32_t score = 0;
    };
    // Two separate races: the best copy without a version is used only when no copy gave one,
    // whatever the scores.
    std::optional<Leader> with_version;
    std::optional<Leader> without_version;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        auto const& candidate = candidates[k];
        if (!is_runnable_file(candidate))
            continue;
        // Other scores stay below 16000, so the 100000 bonus puts the manual path first among
        // copies of its kind. A manual path that gives no version still loses to any copy that
        // does.
        bool manual_first = manual && k == 0;
        // Candidates are run one after another, each for up to three seconds, so four that hang
        // cost about twelve.
        auto version = probe_cli_version(candidate);
        auto score = score_cli_candidate(candidate, version) + (manual_first ? 100000 : 0);
        auto& leader = version ? with_version : without_version;
        // Only a strictly higher score replaces the leader, so on a tie the earlier candidate
        // stays.
        if (!leader || score > leader->score)
            leader = Leader { candidate, version, manual_first ? "manual" : source_label(candidate), score };
    }
    if (auto const& chosen = with_version ? with_version : without_version) {
        result.found = true;
        result.path = probe_path_text(chosen->path);
        result.version = chosen->version;
        result.source = chosen->source;
        if (chosen->version)
            result.version_supported = cli_version_meets_minimum(*chosen->version);
    }
    complete_probe_record(result);
    return result;
}

namespace {

    // What each place to look at holds, as far as choosing among them goes: its kind, size and
    // modification time (a link's target's), and the link's own, so that a tool installed,
    // replaced, removed or relinked anywhere reads as a change.
    std::string places_fingerprint(std::vector<fs::path> const& places)
    {
        std::string print;
        auto add_status = [&](fs::path const& place, bool follow) {
            std::error_code ec;
            auto status = follow ? fs::status(place, ec) : fs::symlink_status(place, ec);
            print += ec ? "?" : std::to_string(static_cast<int>(status.type()));
            print += ':';
            // A place that is missing or is a folder still leaves its type in the print, so a file
            // that appears there later changes it.
            if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status)))
                return;
            // Permissions are included so that making a file executable is noticed even though its
            // size and time stay the same. The contents are not read.
            print += std::to_string(static_cast<unsigned>(status.permissions())) + ':';
            if (fs::is_regular_file(status)) {
                auto size = fs::file_size(place, ec);
                print += ec ? std::string("?") : std::to_string(size);
                auto time = fs::last_write_time(place, ec);
                print += ':' + (ec ? std::string("?") : std::to_string(time.time_since_epoch().count()));
            } else {
                print += fs::read_symlink(place, ec).string();
            }
        };
        for (auto const& place : places) {
            print += place.string();
            print += '\n';
            // First the entry itself, then what it points to: relinking changes the first part,
            // and replacing the target behind an unchanged link changes the second.
            add_status(place, false);
            add_status(place, true);
            print += '\n';
        }
        return print;
    }

    // Guards the remembered location below, which holds a single entry: a call that produces
    // another fingerprint replaces or clears it.
    std::mutex remembered_location_mutex;
    std::optional<std::pair<std::string, fs::path>> remembered_location; // fingerprint, located path

} // namespace

std::optional<fs::path> remembered_cli_path(std::optional<std::string> const& manual_path)
{
    // Taken before the search, so a tool that changes while the search runs is stored under the
    // old fingerprint and the next call searches again.
    auto print = places_fingerprint(places_to_try(manual_path));
    {
        // Held only for the lookup, not during the search, so a slow probe does not block other
        // callers. Two calls may then search at once, and the later one to finish leaves its
        // result.
        std::lock_guard hold(remembered_location_mutex);
        if (remembered_location && remembered_location->first == print)
            return remembered_location->second;
    }
    auto located = locate_cli_binary(manual_path);
    auto path = located_cli_path(located);
    std::lock_guard hold(remembered_location_mutex);
    // Only a tool that answered --version is kept: one that did not may have been slow this
    // once, and the next call should look again.
    if (path && located.version)
        remembered_location.emplace(std::move(print), *path);
    else
        remembered_location.reset();
    return path;
}

bool cli_candidate_present(std::optional<std::string> const& manual_path)
{
    // Starts no tool and stops at the first runnable file. A refused manual path is not counted,
    // unlike in the full search.
    auto const candidates = collect_cli_candidates(accepted_manual(manual_path));
    return std::any_of(candidates.begin(), candidates.end(), [](fs::path const& c) { return is_runnable_file(c); });
}

std::optional<std::filesystem::path> located_cli_path(CliProbeResult const& located)
{
    // Gives a path only when the record says found and also carries one.
    if (!located.found || !located.path)
        return std::nullopt;
    return std::filesystem::path(*located.path);
}

} // namespace pelmor
