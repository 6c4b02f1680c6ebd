/*
 * Turns the agent tool's inspect JSON into a report with a fixed set of top-level keys.
 * build_project_inspect_report reads the input through small typed accessors that give nothing for
 * a missing or mistyped member, so bad input leads to nulls, defaults or empty lists and not to a
 * failure. It fills the report section by section, accepting older or alternative key spellings on
 * the way. Model hints are gathered across several sections in one Hints object, which starts with
 * the caller's seeds and drops later repeats.
 */
#include "agent/extensions/project_inspect_report.hpp"

#include "agent/content/agent_text.hpp"
#include "agent/extensions/tool_json.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/secrets/redact.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_set>

namespace pelmor {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

    // Gives null only when the key is absent or the value is no object. A member that holds JSON
    // null still gives a pointer, which lets callers tell absent from mistyped. The pointer is
    // valid only as long as the object is.
    json const* inspect_member(json const& object, char const* key)
    {
        if (!object.is_object())
            return nullptr;
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }

    std::optional<std::string> inspect_text_at(json const& object, char const* key)
    {
        auto value = inspect_member(object, key);
        if (!value || !value->is_string())
            return std::nullopt;
        return tool_json::trimmed_text(value->get_ref<std::string const&>());
    }

    // The second key is also tried when the first is there but blank or not a string.
    // list_or_when_absent is stricter and looks only at whether the first key exists.
    std::optional<std::string> inspect_text_else(json const& object, char const* first, char const* second)
    {
        if (auto text = inspect_text_at(object, first))
            return text;
        return inspect_text_at(object, second);
    }

    // Zero is a valid count and differs from nothing, which stands for a missing, negative,
    // floating-point or non-numeric value.
    std::optional<std::uint64_t> count_at(json const& object, char const* key)
    {
        auto value = inspect_member(object, key);
        if (!value || !value->is_number_integer())
            return std::nullopt;
        if (value->is_number_unsigned())
            return value->get<std::uint64_t>();
        auto v = value->get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }

    std::optional<bool> flag_at(json const& object, char const* key)
    {
        auto value = inspect_member(object, key);
        if (!value || !value->is_boolean())
            return std::nullopt;
        return value->get<bool>();
    }

    template<typename T>
    ojson or_null(std::optional<T> const& value)
    {
        return value ? ojson(*value) : ojson(nullptr);
    }

    json const* list_at(json const& object, char const* key)
    {
        auto value = inspect_member(object, key);
        return value && value->is_array() ? value : nullptr;
    }

    // `first`, or `second` only when `first` is missing altogether.
    json const* list_or_when_absent(json const& object, char const* first, char const* second)
    {
        // A first key of the wrong type blocks the second: with mcpServers set to null and mcp
        // holding a list, the result is no list.
        if (inspect_member(object, first))
            return list_at(object, first);
        return list_at(object, second);
    }

    // list keeps the order in which hints arrive and seen makes the repeat test quick. Both must
    // be changed together, or push would let repeats through or refuse new texts.
    struct Hints {
        std::vector<std::string> list;
        std::unordered_set<std::string> seen;
        void push(std::string_view text)
        {
            auto trimmed = std::string(trim_unicode_space(text));
            if (trimmed.empty() || seen.contains(trimmed))
                return;
            seen.insert(trimmed);
            list.push_back(std::move(trimmed));
        }
    };

    std::string masked(std::string_view text)
    {
        return std::string(trim_unicode_space(redact_secrets_in_text(text)));
    }

} // namespace

// The default model comes first, followed by those of the first eight ids that are not in the list
// yet, so there are at most nine hints. A repeat among the eight uses up its place: a ninth id
// does not move up.
std::vector<std::string> seed_model_hints(std::string const& default_model_id, std::vector<std::string> const& ids)
{
    std::vector<std::string> hints;
    if (!trim_unicode_space(default_model_id).empty())
        hints.push_back(default_model_id);
    for (std::size_t i = 0; i < ids.size() && i < 8; ++i)
        if (std::find(hints.begin(), hints.end(), ids[i]) == hints.end())
            hints.push_back(ids[i]);
    return hints;
}

// Takes either a plain string or an object with a type, so "Plugin" and {"type": "Plugin"} both
// give plugin. A null pointer is allowed and gives "unknown".
std::string inspect_source_label(json const* value)
{
    if (value && value->is_string())
        return agent_text::unicode_lower(trim_unicode_space(value->get_ref<std::string const&>()));
    if (value && value->is_object())
        if (auto type = inspect_member(*value, "type"); type && type->is_string())
            return agent_text::unicode_lower(trim_unicode_space(type->get_ref<std::string const&>()));
    return "unknown";
}

ojson build_project_inspect_report(json const* inspect, std::optional<std::string> const& project_path,
    std::optional<std::string> const& error, std::vector<std::string> seeded)
{
    std::optional<std::string> project;
    if (project_path)
        project = tool_json::trimmed_text(*project_path);
    bool has_dovu = false;
    std::optional<std::string> dovu_path;
    if (project) {
        auto folder = fs::path(*project) / ".dovu";
        std::error_code ec;
        // The overload with an error code does not throw on a file system error; a folder that
        // cannot be examined is reported as not there.
        if (fs::is_directory(folder, ec)) {
            has_dovu = true;
            dovu_path = folder.string();
        }
    }
    // Seeds go in as they are, without the trimming and repeat test of push. Entering them in seen
    // keeps the later sections from adding the same text again.
    Hints hints;
    for (auto const& hint : seeded) {
        hints.seen.insert(hint);
        hints.list.push_back(hint);
    }
    // Stands in for an input that is null or no object, so the sections below need no checks of
    // their own. It is static and shared, and both sides of the choice are const lvalues, so in
    // binds without a copy.
    static json const empty = json::object();
    bool usable = inspect && inspect->is_object();
    json const& in = usable ? *inspect : empty;

    ojson report;
    // The caller's path wins; the root named by the tool is used only when that path is missing or
    // blank.
    report["projectPath"] = project ? ojson(*project) : usable ? or_null(inspect_text_at(in, "projectRoot")) : ojson(nullptr);
    report["projectRoot"] = or_null(inspect_text_at(in, "projectRoot"));
    report["projectTrusted"] = or_null(flag_at(in, "projectTrusted"));
    report["cwd"] = or_null(inspect_text_at(in, "cwd"));
    report["dovuVersion"] = or_null(inspect_text_else(in, "dovuVersion", "dovu_version"));
    report["channel"] = or_null(inspect_text_at(in, "channel"));
    report["hasProjectDovuDir"] = has_dovu;
    report["projectDovuPath"] = or_null(dovu_path);

    ojson rules = ojson::array();
    if (auto list = list_or_when_absent(in, "projectInstructions", "rules"))
        for (auto const& e : *list) {
            auto path = inspect_text_at(e, "path");
            if (!path)
                continue;
            auto size = count_at(e, "sizeBytes");
            if (!size)
                size = count_at(e, "size_bytes");
            rules.push_back({ { "path", *path }, { "scope", or_null(inspect_text_at(e, "scope")) },
                { "fileType", or_null(inspect_text_else(e, "fileType", "file_type")) }, { "sizeBytes", or_null(size) } });
        }
    report["rules"] = std::move(rules);

    ojson plugins = ojson::array();
    if (auto list = list_at(in, "plugins"))
        for (auto const& e : *list) {
            auto name = inspect_text_at(e, "name");
            if (!name)
                continue;
            // Stays null when the entry says nothing about provides. If the key is there but is
            // not an object, the result is an object of zeros and false instead.
            ojson provides = nullptr;
            if (auto p = inspect_member(e, "provides")) {
                auto const& q = p->is_object() ? *p : empty;
                json const* mcp = inspect_member(q, "mcpServers") ? inspect_member(q, "mcpServers") : inspect_member(q, "mcp_servers");
                std::optional<std::uint64_t> mcp_count;
                if (mcp && mcp->is_number_integer() && (mcp->is_number_unsigned() || mcp->get<std::int64_t>() >= 0))
                    mcp_count = mcp->get<std::uint64_t>();
                provides = { { "skills", count_at(q, "skills").value_or(0) }, { "agents", count_at(q, "agents").value_or(0) },
                    { "hooks", flag_at(q, "hooks").value_or(false) }, { "mcpServers", mcp_count.value_or(0) } };
            }
            plugins.push_back({ { "name", *name }, { "scope", or_null(inspect_text_at(e, "scope")) },
                { "enabled", or_null(flag_at(e, "enabled")) }, { "path", or_null(inspect_text_at(e, "path")) },
                { "provides", std::move(provides) } });
        }
    report["plugins"] = std::move(plugins);

    {
        // total counts each entry of the list, named or not, while the other figures cover named
        // skills only: three entries with one unnamed give total 3 and two names.
        std::uint64_t total = 0;
        std::vector<std::string> names;
        std::vector<std::string> invocable;
        std::map<std::string, std::uint64_t> by_source;
        if (auto list = list_at(in, "skills")) {
            total = list->size();
            for (auto const& e : *list) {
                auto name = inspect_text_at(e, "name");
                if (!name)
                    continue;
                names.push_back(*name);
                by_source[inspect_source_label(inspect_member(e, "source"))] += 1;
                auto flag = inspect_member(e, "userInvocable") ? inspect_member(e, "userInvocable") : inspect_member(e, "user_invocable");
                if (flag && flag->is_boolean() && flag->get<bool>())
                    invocable.push_back(*name);
            }
        }
        std::sort(names.begin(), names.end());
        std::sort(invocable.begin(), invocable.end());
        // The count is taken before the list is cut, so 15 invocable skills give userInvocable 15
        // and a sample of 12. Sorting first makes the sample the same whatever the input order.
        auto count = invocable.size();
        if (invocable.size() > 12)
            invocable.resize(12);
        ojson sources = ojson::object();
        for (auto const& [label, n] : by_source)
            sources[label] = n;
        report["skills"] = { { "total", total }, { "userInvocable", count }, { "bySource", std::move(sources) },
            { "sample", invocable }, { "names", names } };
    }

    ojson mcp = ojson::array();
    if (auto list = list_or_when_absent(in, "mcpServers", "mcp"))
        for (auto const& e : *list) {
            auto name = inspect_text_at(e, "name");
            if (!name)
                continue;
            // An unknown source is written as null here, whereas the agents section keeps the
            // label "unknown".
            ojson source = nullptr;
            if (auto s = inspect_member(e, "source")) {
                auto label = inspect_source_label(s);
                if (label != "unknown")
                    source = label;
            }
            mcp.push_back({ { "name", *name }, { "transport", or_null(inspect_text_at(e, "transport")) },
                { "target", or_null(inspect_text_at(e, "target")) }, { "source", std::move(source) } });
        }
    report["mcp"] = std::move(mcp);

    ojson agents = ojson::array();
    if (auto list = list_at(in, "agents"))
        for (auto const& e : *list)
            if (auto name = inspect_text_at(e, "name"))
                agents.push_back({ { "name", *name }, { "source", inspect_source_label(inspect_member(e, "source")) } });
    report["agents"] = std::move(agents);

    ojson hooks = ojson::array();
    auto hook_list = list_at(in, "hooks");
    if (hook_list)
        for (auto const& e : *hook_list) {
            // A hook may be a bare string, which gives an object with the event key alone. Object
            // entries carry all five keys, with null for what they lack.
            if (e.is_string()) {
                if (auto event = tool_json::trimmed_text(e.get_ref<std::string const&>()))
                    hooks.push_back({ { "event", *event } });
                continue;
            }
            if (!e.is_object())
                continue;
            auto event = inspect_text_else(e, "event", "name");
            auto type = inspect_text_else(e, "hookType", "hook_type");
            if (!type)
                type = inspect_text_at(e, "type");
            auto target = inspect_text_else(e, "target", "path");
            if (!event && !type && !target)
                continue;
            // The plugin's name serves as the source only when the source key is absent, and it
            // keeps its case, unlike the labels.
            ojson source = nullptr;
            if (auto s = inspect_member(e, "source"))
                source = inspect_source_label(s);
            else if (auto plugin = inspect_text_at(e, "plugin"))
                source = *plugin;
            hooks.push_back({ { "event", or_null(event) }, { "hookType", or_null(type) }, { "target", or_null(target) },
                { "source", std::move(source) }, { "matcher", or_null(inspect_text_at(e, "matcher")) } });
        }
    // Read before hooks is moved into the report. If no entry could be used, the raw length is
    // given instead: four unusable entries lead to an empty hooks list with hooksCount 4, which
    // shows that hooks are configured. Otherwise only the usable ones count.
    auto hook_count = hooks.size();
    if (hook_count == 0 && hook_list)
        hook_count = hook_list->size();
    report["hooks"] = std::move(hooks);
    report["hooksCount"] = hook_count;

    ojson layers = ojson::array();
    if (auto sources = inspect_member(in, "configSources"); sources && sources->is_object())
        if (auto list = list_at(*sources, "layers"))
            for (auto const& e : *list)
                layers.push_back({ { "role", or_null(inspect_text_at(e, "role")) }, { "path", or_null(inspect_text_at(e, "path")) } });
    report["configLayers"] = std::move(layers);

    if (auto list = list_at(in, "models"))
        for (auto const& e : *list) {
            if (e.is_string())
                hints.push(e.get_ref<std::string const&>());
            else if (e.is_object()) {
                // The first of id, name and model with usable text stands for the model; a blank
                // id does not stop the search.
                auto id = inspect_text_at(e, "id");
                if (!id)
                    id = inspect_text_at(e, "name");
                if (!id)
                    id = inspect_text_at(e, "model");
                if (id)
                    hints.push(*id);
            }
        }
    // The prefix marks this hint as a channel among the model ids in the same list.
    if (auto channel = inspect_text_at(in, "channel"); channel && *channel != "unknown")
        hints.push("channel:" + *channel);
    if (auto model = inspect_text_else(in, "defaultModel", "default_model"))
        hints.push(*model);
    report["modelsHints"] = hints.list;

    auto const* permissions = inspect_member(in, "permissions");
    auto const& perms = permissions && permissions->is_object() ? *permissions : empty;
    // Masking comes before the cut to 400. The other way round, a secret split by the cut could
    // leave a piece that the redaction no longer recognises.
    ojson managed_path = nullptr;
    if (auto path = inspect_text_at(perms, "managedSettingsPath"))
        managed_path = tool_json::first_chars_of(masked(*path), 400);
    auto sources_list = list_at(perms, "sources");
    // A missing loaded or managedSettingsActive falls back to 0 or false, but
    // managedSettingsExists stays null, so a reader can tell "not stated" from "does not exist".
    report["permissions"] = { { "loaded", count_at(perms, "loaded").value_or(0) },
        { "sourcesCount", sources_list ? sources_list->size() : 0 },
        { "managedSettingsActive", flag_at(perms, "managedSettingsActive").value_or(false) },
        { "managedSettingsExists", or_null(flag_at(perms, "managedSettingsExists")) },
        { "managedSettingsPath", std::move(managed_path) } };
    // The error text is masked as well, and it does not replace the report: the sections above are
    // filled from whatever input there was.
    report["error"] = error ? ojson(masked(*error)) : ojson(nullptr);
    return report;
}

} // namespace pelmor
