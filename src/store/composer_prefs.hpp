#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Where the composer's model, effort, mode and policy choices live.
enum class ComposerScope { global, project, session };

// "project" or "session" (trimmed, ASCII case ignored); anything else is global.
[[nodiscard]] ComposerScope parse_composer_scope(std::string_view text);
[[nodiscard]] std::string_view composer_scope_name(ComposerScope scope);

// The effective choices of a chat or project.
struct ComposerPrefs {
    std::string model_id;
    std::string effort;
    std::string mode;
    std::string permission_policy; // always one of the eight canonical names
    std::string scope; // "global", "project" or "session"
    std::string source; // where model, effort and mode came from

    bool operator==(ComposerPrefs const&) const = default;
};

// The six keys in order: modelId, effort, mode, permissionPolicy, scope, source.
[[nodiscard]] nlohmann::ordered_json composer_prefs_to_json(ComposerPrefs const& prefs);

// Resolves from the settings, the chat's record and its project (an untrusted project always
// gives the policy "ask"). Never fails.
[[nodiscard]] ComposerPrefs resolve_composer_prefs(
    std::optional<std::string_view> project_id, std::optional<std::string_view> session_id);

struct ComposerPrefsChange {
    std::optional<std::string> model_id;
    std::optional<std::string> effort;
    std::optional<std::string> mode;
    std::optional<std::string> permission_policy;
};

// Stores the given values (as given) at the configured scope and returns the resolution
// after the save, or the first write error's text.
[[nodiscard]] Result<ComposerPrefs> save_composer_prefs(std::optional<std::string_view> project_id,
    std::optional<std::string_view> session_id, ComposerPrefsChange const& change);

// "off", "strict", "devbox", "read-only" or "workspace" (trimmed, ASCII case ignored), or
// nothing for any other text.
[[nodiscard]] std::optional<std::string> parse_sandbox_profile(std::string_view text);

// The project's profile when it names one, else the global one when it does, else
// "workspace".
[[nodiscard]] std::string effective_sandbox_profile(
    std::string_view global_profile, std::optional<std::string_view> project_profile);

} // namespace pelmor
