#pragma once

#include <optional>
#include <string_view>

namespace pelmor {

// The language of the texts the application composes itself (tray, menus, title prompts).
// The value is the index into the callers' three-language text tables.
enum class UiLanguage {
    SimplifiedChinese = 0,
    TraditionalChinese = 1,
    English = 2,
};

// From the settings' `locale` (read afresh), or from LC_ALL / LC_MESSAGES / LANG when it is
// "system". Never fails.
[[nodiscard]] UiLanguage ui_language();

// The rule for one `locale` setting: nullopt for "system" (any case, trimmed).
[[nodiscard]] std::optional<UiLanguage> ui_language_from_setting(std::string_view locale);

// The rule for the environment: the first of LC_ALL, LC_MESSAGES, LANG that is set (an empty
// value counts), cut at ".", split at "-"/"_"; "zh" with tw, hk, mo or hant is Traditional
// Chinese, other "zh" Simplified; everything else English.
[[nodiscard]] UiLanguage ui_language_from_environment();

} // namespace pelmor
