#pragma once

#include "agent/config/provider_config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor {

// Whether the main model can take images, and which image files a prompt names with "@".
// Pure decisions over texts already read: nothing here touches a file or fails.

// True when the main model cannot see images, so the host must describe them first: never on
// the official route; on a custom route unless the provider's model (or one it offers) is of
// the Dovu family and none of its id, model or name reads as a text-only model.
[[nodiscard]] bool main_model_needs_host_vision(std::string_view config_text, ProviderConfig const& config);

[[nodiscard]] bool is_text_only_model_name(std::string_view name);
[[nodiscard]] bool offered_models_include_dovu(ProviderEntry const& entry);

// The first configured provider that can see images: (id, "Custom · <name>").
[[nodiscard]] std::optional<std::pair<std::string, std::string>> multimodal_model_labels(
    std::vector<ProviderEntry> const& providers);

// An image file name by its extension (png, jpg, jpeg, gif, webp, bmp, svg, heic, avif).
[[nodiscard]] bool is_image_path(std::string_view path);

// The absolute image paths the prompt mentions with "@" (whole lines, then inline), each once,
// in the order of first mention.
[[nodiscard]] std::vector<std::string> extract_at_mentioned_paths(std::string_view prompt);

struct StrippedPrompt {
    std::string text; // every kept line trimmed, empty lines gone
    std::vector<std::string> paths;
};
[[nodiscard]] StrippedPrompt strip_image_mentions(std::string_view prompt);

// The prompt with its image mentions turned into "(image path: <path>)" notes; unchanged,
// byte for byte, when it mentions none.
[[nodiscard]] std::string annotate_image_mentions(std::string_view prompt);

} // namespace pelmor
