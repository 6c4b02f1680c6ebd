#pragma once

#include "agent/content/tool_links.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Images and videos produced by tool calls: where a completed call names its media, which
// references may be previewed, and videos told from images.
namespace pelmor {

// The reference normalised, when it is a media URL or a local media path.
[[nodiscard]] std::optional<std::string> accept_media_candidate(std::string_view text);

// The media the tool's structured output names (`rawOutput` path members, JSON objects in
// `content` texts, thumbnail and image URLs).
[[nodiscard]] std::optional<std::string> tool_output_media_candidate(nlohmann::json const& update);

// The first media reference written in the tool's output text.
[[nodiscard]] std::optional<std::string> media_reference_in_output_text(nlohmann::json const& update);

// False for shells, readers, listers, searchers, writers and sub-agents, whose output text
// names files they did not produce.
[[nodiscard]] bool output_may_name_media(
    std::string_view tool_name, std::string_view kind, std::string_view name, nlohmann::json const& update);

// The application's list of allowed path roots, as the media scheme and server see it.
struct MediaPathScope {
    // True when the canonical path lies within the allowed roots.
    std::function<bool(std::filesystem::path const& canonical)> path_allowed;
    // Lets the media scheme serve exactly this one file, nothing beside it.
    std::function<void(std::filesystem::path const& canonical)> allow_file;
};

// The path or URL to preview for a candidate, or nothing. URLs need a media extension. A local
// file must exist and lie, once symbolic links and ".." are resolved, inside the allowed roots
// or the chat's project folder; only then is that single file registered for serving.
[[nodiscard]] std::optional<std::string> media_preview_path(
    std::string_view candidate, std::optional<std::string_view> project_folder, MediaPathScope const& scope);

} // namespace pelmor
