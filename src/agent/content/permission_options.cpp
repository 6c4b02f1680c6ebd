/*
 * Picks the one option id that answers a permission request. map_permission_option_id honours an
 * id the user asked for first and then goes by the decision word, trying lists of known spellings
 * through find_option_id. That search looks at kinds, then ids, then labels; kinds and ids are
 * compared as tokens in which case, "_" and "-" do not count. When the agent's list holds no match
 * for a spelling list, a fixed id stands in, so these functions return an id even for an empty or
 * malformed list.
 */
#include "agent/content/permission_options.hpp"

#include "agent/content/agent_text.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace pelmor {

namespace {

    using nlohmann::json;

    // The id of one option: `optionId`, or `id` only when there is no `optionId` at all. A
    // member that is not a string gives no id.
    std::optional<std::string_view> option_identifier(json const& option)
    {
        if (!option.is_object())
            return std::nullopt;
        auto it = option.find("optionId");
        if (it == option.end())
            it = option.find("id");
        if (it == option.end() || !it->is_string())
            return std::nullopt;
        return std::string_view(it->get_ref<std::string const&>());
    }

    // An option whose id is the empty text is not one the user or a rule can choose: an empty
    // answer names no option, and the agent would read it as a malformed reply. Such options are
    // passed over as if the agent had not offered them.
    bool has_empty_identifier(json const& option)
    {
        // An option without any id is not one with an empty id: it gives false here and stays in
        // the search by kind and by label.
        auto id = option_identifier(option);
        return id && id->empty();
    }

    // Copies the text, because the view points into the options JSON and the result may outlive
    // it.
    std::optional<std::string> owned(std::optional<std::string_view> text)
    {
        if (!text)
            return std::nullopt;
        return std::string(*text);
    }

    // A missing member and one that is not a string both give the empty text, so callers cannot
    // tell them apart.
    std::string_view string_member(json const& option, char const* key)
    {
        auto it = option.find(key);
        return it != option.end() && it->is_string() ? std::string_view(it->get_ref<std::string const&>())
                                                     : std::string_view();
    }

    // The text the user sees for an option: `name`, or `label` when there is no `name`.
    std::string_view option_label(json const& option)
    {
        if (!option.is_object())
            return {};
        // The presence of `name` decides, not its type: a `name` that is not a string gives an
        // empty label and `label` is not tried.
        if (option.contains("name"))
            return string_member(option, "name");
        return string_member(option, "label");
    }

    bool label_matches(std::string_view label, std::string_view wanted)
    {
        auto text = agent_text::unicode_lower(label);
        auto lowered = agent_text::unicode_lower(wanted);
        // The wanted form may stand anywhere in the label, with its separators as written or
        // replaced: "allow_once" is found in "Yes, allow once" and in "Allow-once". A short form
        // such as "allow" fits many labels, which is why allow_once_option_id has it last in its
        // list.
        for (auto const& form : { lowered, agent_text::replace_all(lowered, "_", " "),
                 agent_text::replace_all(lowered, "_", "-"), agent_text::replace_all(lowered, "-", " ") })
            if (text.find(form) != std::string::npos)
                return true;
        return false;
    }

    // Sets `decided` when an option of the wanted kind exists, even if that option has no usable
    // id. The result is then empty, and find_option_id stops there instead of going on to ids and
    // labels.
    std::optional<std::string> find_by_kind(json const& options, std::string const& token, bool& decided)
    {
        for (auto const& option : options) {
            if (!option.is_object() || has_empty_identifier(option))
                continue;
            auto kind = string_member(option, "kind");
            // The token passed in is already normalised, so a kind "Allow_Always" meets the token
            // "allowalways".
            if (!kind.empty() && normalize_option_token(kind) == token) {
                decided = true;
                return owned(option_identifier(option));
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> find_by_identifier(json const& options, std::string const& token)
    {
        // The first match in the agent's order wins. Empty ids need no check of their own, because
        // find_option_id never passes an empty token.
        for (auto const& option : options)
            if (auto id = option_identifier(option); id && normalize_option_token(*id) == token)
                return std::string(*id);
        return std::nullopt;
    }

    std::optional<std::string> find_by_label(json const& options, std::string_view wanted, bool& decided)
    {
        for (auto const& option : options) {
            if (has_empty_identifier(option))
                continue;
            if (label_matches(option_label(option), wanted)) {
                decided = true;
                return owned(option_identifier(option));
            }
        }
        return std::nullopt;
    }

    template<std::size_t N>
    std::optional<std::string> find_first_form(json const& options, std::array<std::string_view, N> const& forms)
    {
        // The order of the forms outranks the order of the options: the whole list is searched by
        // kind, id and label for one form before the next is tried. A label that fits the first
        // form therefore beats a kind that fits the second.
        for (auto form : forms)
            if (auto id = find_option_id(options, form))
                return id;
        return std::nullopt;
    }

    bool looks_like_always_option(json const& option, std::string_view id)
    {
        // A prefix test on the normalised kind, so a longer kind such as "allow_always_domain"
        // ("allowalwaysdomain") counts as well.
        if (normalize_option_token(string_member(option, "kind")).starts_with("allowalways"))
            return true;
        auto lowered = ascii_lower(id);
        // Catches ids with a suffix of the agent's own, such as "allow-always-git". A plain
        // "allow-always" does not reach this test from always_option_id, which finds it among its
        // fixed forms.
        if (lowered.size() >= 13 && (lowered.starts_with("allow-always-") || lowered.starts_with("allow_always_")))
            return true;
        return lowered == "always-allow" || lowered == "always_allow";
    }

    // Goes from strict to loose: the known spellings first, then any option that looks like an
    // always-allow, and last the generic id of the tool's family, which the agent may not have
    // offered.
    std::string always_option_id(json const& options, std::string_view tool_name)
    {
        static constexpr std::array<std::string_view, 9> forms
            = { "allow_always", "always_allow", "always-allow", "allow-always", "allow_command_always",
                  "allow-always-command", "allow-always-mcp", "allow-always-domain", "always_allow_all_sessions" };
        if (auto id = find_first_form(options, forms))
            return *id;
        if (options.is_array()) {
            for (auto const& option : options) {
                auto id = option_identifier(option);
                // The empty id has to be ruled out here as well, since the test by kind alone
                // would accept such an option.
                if (id && !id->empty() && looks_like_always_option(option, *id))
                    return std::string(*id);
            }
        }
        return always_option_for_tool(tool_name);
    }

    bool is_allow_always_decision(std::string_view decision)
    {
        return decision == "allow_always" || decision == "allow-always" || decision == "allow_session"
            || decision == "allow_for_session";
    }

    // A requested id the agent offers, matched exactly or by its normalised token. The scan
    // gives up at the first option without a string id, as such a list cannot be trusted.
    std::optional<std::string> offered_identifier(json const& options, std::string_view requested)
    {
        auto token = normalize_option_token(requested);
        // A request made only of separators, such as "--", has an empty token and could otherwise
        // match an id that is just as empty once normalised.
        if (token.empty())
            return std::nullopt;
        for (auto const& option : options) {
            auto id = option_identifier(option);
            if (!id)
                return std::nullopt;
            // The agent's own spelling is returned, not the requested one: a request for
            // "allow_always" gives "allow-always" when that is the id offered.
            if (*id == requested || normalize_option_token(*id) == token)
                return std::string(*id);
        }
        return std::nullopt;
    }

    // Without an option list the requested id is sent as it is, except that a generic
    // always-allow becomes the id of the tool's family.
    std::string requested_without_list(
        std::string_view decision, std::string_view requested, std::string_view tool_name)
    {
        auto lowered = ascii_lower(agent_text::trim(decision));
        // Either side can ask for always-allow: the decision word, or a requested id that is one
        // of the generic spellings. With the decision "allow_always", the request "allow-always"
        // and the tool "bash", the answer is "allow-always-command".
        bool always = is_allow_always_decision(lowered) || requested == "always-allow" || requested == "allow-always"
            || requested == "allow_always";
        if (!always)
            return std::string(requested);
        auto family = always_option_for_tool(tool_name);
        // "always-allow" means that the tool belongs to no known family, so the requested id is
        // kept as the more specific of the two.
        return family == "always-allow" ? std::string(requested) : family;
    }

} // namespace

std::string normalize_option_token(std::string_view text)
{
    // Blanks inside the text are kept, so "allow always" does not equal the token of
    // "allow_always"; such wording is left to the search by label.
    std::string token;
    for (char c : ascii_lower(agent_text::trim(text)))
        if (c != '_' && c != '-')
            token += c;
    return token;
}

std::optional<std::string> find_option_id(nlohmann::json const& options, std::string_view wanted)
{
    if (!options.is_array())
        return std::nullopt;
    auto token = normalize_option_token(wanted);
    // Guarantees the helpers below a token that is not empty; without this, an id that is empty
    // once normalised would match.
    if (token.empty())
        return std::nullopt;
    bool decided = false;
    auto by_kind = find_by_kind(options, token, decided);
    // A kind that matched is final even when it gave no id. Only when no kind matched do ids and
    // then labels get their turn.
    if (decided)
        return by_kind;
    if (auto by_id = find_by_identifier(options, token))
        return by_id;
    return find_by_label(options, wanted, decided);
}

std::string allow_once_option_id(nlohmann::json const& options)
{
    static constexpr std::array<std::string_view, 3> forms = { "allow_once", "allow-once", "allow" };
    return find_first_form(options, forms).value_or("allow-once");
}

std::string reject_option_id(nlohmann::json const& options)
{
    // The one-off refusal is looked for in the whole list before the lasting one, so
    // "reject_always" is chosen only when no option fits "reject_once".
    static constexpr std::array<std::string_view, 6> forms
        = { "reject_once", "reject-once", "reject_always", "reject-always", "reject", "deny" };
    return find_first_form(options, forms).value_or("reject-once");
}

std::string always_option_for_tool(std::string_view tool_name)
{
    auto name = ascii_lower(agent_text::trim(tool_name));
    auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    // The first family that fits wins, so "mcp__shell__run" counts as a command although it also
    // contains "mcp". Names such as "execute" and "fetch" must match in full, since as mere parts
    // they would also hit names like "prefetch".
    if (has("terminal") || has("bash") || has("shell") || name == "execute")
        return "allow-always-command";
    if (has("web_fetch") || has("webfetch") || has("web-fetch") || name == "fetch")
        return "allow-always-domain";
    if (has("mcp") || name == "use_tool" || name == "use-tool")
        return "allow-always-mcp";
    return "always-allow";
}

std::string map_permission_option_id(std::string_view decision, std::optional<std::string_view> requested_option_id,
    nlohmann::json const& options, std::string_view tool_name)
{
    std::optional<std::string_view> requested;
    if (requested_option_id) {
        // A blank requested id counts as none, and the decision word alone settles the answer.
        if (auto trimmed = agent_text::trim(*requested_option_id); !trimmed.empty())
            requested = trimmed;
    }
    if (requested) {
        // A list with entries has the last word: a requested id that is not found in it falls
        // through to the decision below. An empty list or a value that is no array leaves nothing
        // to check against.
        if (options.is_array() && !options.empty()) {
            if (auto offered = offered_identifier(options, *requested))
                return *offered;
        } else {
            return requested_without_list(decision, *requested, tool_name);
        }
    }
    if (decision == "deny")
        return reject_option_id(options);
    if (decision == "allow" || decision == "allow_once" || decision == "allow-once")
        return allow_once_option_id(options);
    if (is_allow_always_decision(decision))
        return always_option_id(options, tool_name);
    return requested ? std::string(*requested) : allow_once_option_id(options);
}

} // namespace pelmor
