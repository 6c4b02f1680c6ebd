#pragma once

#include "core/result.hpp"
#include "foundation/settings/host_language.hpp"
#include "store/records.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

struct SessionManager;

// True when the title, trimmed, is empty or one of "new chat", "untitled", "new conversation"
// (ASCII case ignored), "新会话", "新对话", "新對話", "未命名", "新建会话".
[[nodiscard]] bool is_placeholder_title(std::string_view title);

// The quick title of a chat: the first non-blank line of the message with white-space runs
// collapsed, at most 28 characters (27 and "…" when longer); "Chat" when there is none.
[[nodiscard]] std::string fallback_title_from_message(std::string_view message);

// A line the agent tool prints that is not a title: blank, "error:…", "max turns…", or one
// mentioning "max turns reached".
[[nodiscard]] bool is_title_noise_line(std::string_view line);

// The title in the agent tool's answer: its first line that is not noise, without quotes and
// a "Title:" prefix, 1 to 120 bytes, not a placeholder; cut to 32 characters.
[[nodiscard]] std::optional<std::string> clean_title_output(std::string_view output);

// The prompt asking for a title in `language`, with the first 400 characters of the message.
[[nodiscard]] std::string title_prompt(UiLanguage language, std::string_view message);

// The agent tool's arguments for one title run.
[[nodiscard]] std::vector<std::string> title_command_arguments(std::string_view prompt);

// How long one title run may take before its process group is killed.
inline constexpr std::chrono::milliseconds title_run_limit { 45'000 };

// Runs the agent tool once for a title (blocking, killed after `limit`) and cleans its answer.
// Nothing when the tool is not found, cannot start, times out or gives no usable title.
[[nodiscard]] std::optional<std::string> generate_session_title_via_cli(
    std::string_view message, std::chrono::milliseconds limit = title_run_limit);

// Gives a chat whose title is still a placeholder its quick title (and a fresh updatedAt).
// Returns the record, changed or not; "session not found" for an unknown id.
[[nodiscard]] Result<SessionMeta> auto_title_session_if_default(std::string_view id, std::string_view message);

// When `id` is the live chat and its title differs from the trimmed `title`, stores it with
// the current time and emits session://state with the live view. A background or parked
// runtime of the chat takes the title silently, so that its next write of the record does not
// bring the old one back. Nothing for a blank title. Used after every stored title change.
void apply_live_session_title(SessionManager& manager, std::string_view id, std::string_view title);

struct TitleRefineLimits {
    std::chrono::milliseconds wait = std::chrono::seconds(45); // for the answer
    std::chrono::milliseconds run = title_run_limit; // for the agent tool
};

// Starts the thread "session-title-refine", which asks the agent tool for a better title on
// the thread "session-title-cli", waits for it at most `limits.wait`, and stores it when the
// chat still has a placeholder or the quick title; then shows it on the live chat (when there
// is a manager) and emits session://title {sessionId, title}. Returns at once.
void start_session_title_refine(std::shared_ptr<SessionManager> manager, std::string session_id,
    std::string first_message, TitleRefineLimits limits = {});

// The refine job itself (blocking), as the thread runs it.
void refine_session_title(std::shared_ptr<SessionManager> const& manager, std::string const& session_id,
    std::string const& first_message, TitleRefineLimits limits = {});

} // namespace pelmor
