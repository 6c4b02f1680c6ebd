/*
 * Works out the kind and the name of a tool call from hints and a loosely filled update, and
 * builds the text labels of tool steps. resolve_tool_identity keeps hints that say something and
 * searches the update only for the rest; the name is settled first, because the kind can be
 * derived from it. tool_step_label joins status, kind and title with "|", and is_richer_tool_label
 * relies on that layout when it compares two labels. A change to the layout therefore has to be
 * made in both.
 */
#include "agent/content/tool_call_identity.hpp"

#include "agent/content/agent_text.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace pelmor {

using agent_text::nonempty_string_at;

namespace {

    // The order of the pointers is their priority; a member that is missing, blank or not a string
    // is passed over.
    std::optional<std::string_view> first_nonempty(
        nlohmann::json const& update, std::initializer_list<std::string_view> pointers)
    {
        for (auto pointer : pointers)
            if (auto text = nonempty_string_at(update, pointer))
                return text;
        return std::nullopt;
    }

    std::string vendor_tool_pointer(std::string_view member)
    {
        // The namespace is a domain-form word, so it needs no JSON Pointer escaping.
        return "/_meta/" + std::string(agent_vendor_namespace) + "/tool/" + std::string(member);
    }

    std::optional<std::string_view> vendor_tool_name(nlohmann::json const& update)
    {
        if (auto name = nonempty_string_at(update, vendor_tool_pointer("name")))
            return name;
        return nonempty_string_at(update, vendor_tool_pointer("label"));
    }

    bool is_placeholder(std::string_view text)
    {
        return ascii_iequals(text, "tool");
    }

    // The `toolName` member, or `tool_name` only when there is no `toolName` at all.
    std::optional<std::string_view> top_level_tool_name(nlohmann::json const& update)
    {
        if (!update.is_object())
            return std::nullopt;
        // A `toolName` that is present but blank or null still hides `tool_name`.
        if (update.contains("toolName"))
            return nonempty_string_at(update, "/toolName");
        return nonempty_string_at(update, "/tool_name");
    }

    std::string map_vendor_name(std::string_view name)
    {
        if (name == "UseTool" || name == "use_tool")
            return "use_tool";
        if (name == "SearchTool" || name == "search_tool")
            return "search_tool";
        return std::string(name);
    }

    std::string map_variant(std::string_view variant)
    {
        if (variant == "UseTool")
            return "use_tool";
        if (variant == "SearchTool")
            return "search_tool";
        return std::string(variant);
    }

    // Goes from the most to the least telling source. The `name` passed in is the empty or
    // placeholder hint and comes back only when no source has anything better.
    std::string name_from_update(nlohmann::json const& update, std::string name)
    {
        // This only replaces the fallback, and the sources below still win: `toolName` "Bash" with
        // the title "Run tests" gives "Run tests".
        if (auto top = top_level_tool_name(update))
            name = std::string(*top);
        auto raw_tool = first_nonempty(update, { "/rawOutput/tool_name", "/rawInput/tool_name" });
        auto server = first_nonempty(update, { "/rawOutput/server_name", "/rawOutput/server" });
        // Server "files" and tool "read" give "files__read", and the two underscores later let
        // canonical_tool_kind see a "use_tool" call.
        if (raw_tool && server) {
            // MCP tools are named server, two underscores, tool; a raw name that already has
            // the separator is taken as the full name.
            if (raw_tool->find("__") != std::string_view::npos)
                return std::string(*raw_tool);
            return std::string(*server) + "__" + std::string(*raw_tool);
        }
        if (raw_tool)
            return std::string(*raw_tool);
        if (auto title = nonempty_string_at(update, "/title"); title && !is_placeholder(*title))
            return std::string(*title);
        if (auto vendor = vendor_tool_name(update))
            return map_vendor_name(*vendor);
        if (auto variant = nonempty_string_at(update, "/rawInput/variant"))
            return map_variant(*variant);
        // canonical_tool_kind recognises a search by a name that starts with "search tools", so
        // this wording and that test must stay in step.
        if (auto query = nonempty_string_at(update, "/rawInput/query"))
            return "Search tools: \"" + std::string(*query) + "\"";
        return name;
    }

    // The last source for a kind, asked when neither the hint nor the name gave one. The result is
    // never empty, which lets the caller derive a name from it.
    std::string kind_from_update(nlohmann::json const& update)
    {
        auto source = vendor_tool_name(update);
        if (!source)
            source = nonempty_string_at(update, "/rawInput/variant");
        if (!source)
            return "tool";
        if (*source == "UseTool" || *source == "use_tool")
            return "use_tool";
        if (*source == "SearchTool" || *source == "search_tool")
            return "search_tool";
        return ascii_lower(*source);
    }


} // namespace

ToolIdentity resolve_tool_identity(nlohmann::json const& update, std::string_view name_hint, std::string_view kind_hint)
{
    std::string name(agent_text::trim(name_hint));
    std::string kind(agent_text::trim(kind_hint));
    if (name.empty() || is_placeholder(name))
        name = name_from_update(update, std::move(name));
    // "other" says as little as no kind at all, so the name may replace it. If the name does not
    // help, "other" stays, because kind_from_update is asked only when the kind is empty.
    if (kind.empty() || ascii_iequals(kind, "other")) {
        kind = canonical_tool_kind(kind, name);
        if (kind.empty())
            kind = kind_from_update(update);
    }
    // Has to come after the kind is settled, since the name is made from it: "web_fetch" gives
    // "web fetch".
    if (name.empty())
        name = agent_text::replace_all(kind, "_", " ");
    return { std::move(kind), std::move(name) };
}

// The tests run in order and the first hit wins: "mcp__web_search" is a "web_search", as the test
// for "__" comes last. A kind that fits no test is returned trimmed but in its own case.
std::string canonical_tool_kind(std::string_view kind, std::string_view name)
{
    auto trimmed_kind = agent_text::trim(kind);
    auto k = ascii_lower(trimmed_kind);
    auto n = ascii_lower(agent_text::trim(name));
    if (k == "fetch" || n.starts_with("fetch:") || n.contains("web_fetch"))
        return "web_fetch";
    if (k == "search" || n.starts_with("web search") || n.contains("web_search"))
        return "web_search";
    if (k == "search_tool" || n == "search_tool" || n.starts_with("search tools"))
        return "search_tool";
    if (k == "use_tool" || n == "use_tool" || n.contains("__"))
        return "use_tool";
    return std::string(trimmed_kind);
}

std::string tool_display_title(std::string_view name, std::string_view kind, std::optional<std::string_view> detail,
    std::optional<std::string_view> target)
{
    auto n = agent_text::trim(name);
    // The two web names are too general for a title, so the target or the detail is shown in their
    // place when there is one.
    if (!n.empty() && !is_placeholder(n) && n != "web_fetch" && n != "web_search")
        return collapse_and_clip(n, tool_title_max_chars);
    if (target && !target->empty())
        return std::string(*target);
    if (detail && !detail->empty())
        return std::string(*detail);
    auto k = agent_text::trim(kind);
    // Without a usable kind the trimmed name is shown after all, even if it is a placeholder or
    // one of the two web names.
    if (k.empty() || is_placeholder(k))
        return n.empty() ? std::string("tool") : std::string(n);
    return agent_text::replace_all(k, "_", " ");
}

std::string collapse_and_clip(std::string_view text, std::size_t max_chars)
{
    auto collapsed = agent_text::collapse_space(text);
    // Only the length of the clipped view is used: it is a prefix of `collapsed`, so the string is
    // shortened in place. Collapsing first keeps runs of white space from using up the limit.
    collapsed.resize(agent_text::clip_chars(collapsed, max_chars).size());
    return collapsed;
}

bool is_richer_tool_label(std::string_view current, std::string_view candidate)
{
    if (current == candidate)
        return false;
    // A current label is weak wherever "|tool" shows up, but a candidate only when its title
    // is the bare placeholder: that asymmetry lets a real title win over a placeholder kind.
    bool current_weak = current.contains("|tool");
    // The title ends either with the label or at the first line break. The leading "tool_step" has
    // no "|" before it and so does not make a label weak.
    bool candidate_weak = candidate.ends_with("|tool") || candidate.contains("|tool\n");
    if (current_weak != candidate_weak)
        return current_weak;
    // The length in bytes counts, with a bonus for a link and for a second line: 40 bytes with a
    // link score 540 and beat 300 bytes on two lines with 400. On a tie the current label stays.
    auto score = [](std::string_view label) {
        std::size_t value = label.size();
        if (label.contains("https://") || label.contains("http://"))
            value += 500;
        if (label.contains("\n"))
            value += 100;
        return value;
    };
    return score(candidate) > score(current);
}

std::string tool_label_kind(std::string_view remembered_tool_name, std::string_view kind_text)
{
    // A remembered name tells more than a kind, unless it is empty or just the placeholder.
    if (!remembered_tool_name.empty() && !is_placeholder(remembered_tool_name))
        return std::string(remembered_tool_name);
    return std::string(kind_text);
}

std::string tool_step_label(ToolStepLabelParts const& parts)
{
    std::string label = "tool_step|";
    label.append(parts.status).append("|").append(parts.label_kind).append("|");
    // Collapsing also removes line breaks from the title, so the first line break in a label marks
    // where its title ends.
    label.append(collapse_and_clip(parts.title, tool_title_max_chars));
    if (parts.input && !agent_text::is_blank(*parts.input))
        label.append("\ninput:").append(collapse_and_clip(*parts.input, tool_input_max_chars));
    // The detail is clipped but not collapsed, so its own line breaks survive, unlike those of the
    // input. The target below is added in full.
    if (parts.detail)
        label.append("\n").append(agent_text::clip_chars(*parts.detail, tool_input_max_chars));
    if (parts.target)
        label.append("\n").append(*parts.target);
    return label;
}

} // namespace pelmor
