/*
 * Settles what an agent session is started with: the model id, the rules text and the session data
 * mode. The rules text is put together from the fixed passages below and the chat's own extra
 * rules; the one-argument form asks the launch services about the auxiliary tools and hands over
 * to the two-argument form, whose result depends on its arguments alone. The spawn adds the data
 * mode from the settings and leaves the rest to the transport launch. No state is kept here
 * between calls: provider, services and settings are asked for again each time.
 */
#include "agent/launch/launch_additions.hpp"

#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "agent/config/providers.hpp"
#include "foundation/settings/settings.hpp"

namespace pelmor {

namespace {

    // A raw string, so the backslashes in the shell-escape examples reach the agent as they stand,
    // and the line breaks are part of the text.
    constexpr std::string_view path_citation_text = R"PELMOR(Path citations (Pelmor GUI UI):
- Local media the user should preview (images/videos on disk): put the real absolute filesystem path in backticks. Use real spaces — never shell escapes like `\ ` or `\(1\)`.
- You may also cite a short session-relative form after the absolute path (e.g. `images/1.jpg`).
- Project code and docs: prefer project-relative paths (`apps/web/foo.ts`). Do not expand every file to a long absolute path.
- Web/CMS/OSS assets: use full `https://…` URLs. Never present site-root paths like `/images/…` as local files.
- Do not invent paths that do not exist on disk.)PELMOR";

    // The tool names in this passage are plain text that nothing here checks against the server,
    // so a tool renamed there must be renamed here as well.
    constexpr std::string_view official_aux_text
        = R"PELMOR(Official-aux MCP (server name: official-aux) is the PRIMARY toolbox for this custom main model.

Exact tools (call via use_tool with these tool_name values ONLY):
- official-aux__x_keyword_search  — X/Twitter/推特/推文/x上 关键词搜帖（默认首选）
- official-aux__x_semantic_search — X 语义/话题搜索
- official-aux__x_user_search     — X 用户/账号/@handle
- official-aux__x_thread_fetch    — 帖子线程 URL/status id
- official-aux__web_search        — 普通网页搜索
- official-aux__vision_describe   — 识图（若已有 [Host vision] / <image_description> 则禁止再调）
- official-aux__image_gen         — Lumovy 文生图 / 画图 / 生成图片（唯一正确入口）
- official-aux__image_edit        — Lumovy 改图 / 修图（需本地参考图路径）
- official-aux__image_to_video    — 单图 → 短视频 / 图生视频（唯一正确入口）
- official-aux__reference_to_video — 多图参考 + 文案 → 视频

CRITICAL — native Lumovy is BLOCKED on this process:
- Do NOT call bare tools image_gen / image_edit / image_to_video / reference_to_video.
- Those hit agent-home without official auth → HTTP 400 Incorrect API key.
- A PreToolUse hook will deny them; treat that deny as a redirect to official-aux__*.
- Do NOT fall back to PIL / matplotlib / code-drawn "pixel art" when the user asked for Lumovy.
- After official-aux returns a path: FINISH the turn with the absolute path in markdown for the user.
- NEVER call read_file / Read on .png/.jpg/.jpeg/.webp/.gif/.bmp after generation or to "verify" quality.
  Text-only relays (DeepSeek etc.) crash with: unknown variant `image_url`, expected `text`.
  The UI shows generated media from the path; you do not need to re-open the file.

When the user asks to search X / Twitter / 推特 / x上 / 推文:
1. Immediately search_tool query "x_keyword_search" OR "official-aux x" (one call).
2. Then use_tool official-aux__x_keyword_search with the topic keywords.
3. Do NOT wait for open-websearch / Playwright / sleep.

When the user asks to 画图 / 生成图片 / lumovy / image_gen / 出图:
1. search_tool query "image_gen" OR "official-aux lumovy" once if needed.
2. use_tool tool_name="official-aux__image_gen" with prompt (+ aspect_ratio).
3. For reference-anchored edits: use_tool official-aux__image_edit with prompt + image path(s).

When the user asks to 生成视频 / 图生视频 / animate / make a video:
1. One source image → use_tool official-aux__image_to_video (image path + optional motion prompt).
2. Multiple reference images → use_tool official-aux__reference_to_video (prompt + images[]).
3. Prefer these over Playwright screen-record or curl.

Do NOT:
- bash sleep while MCP connects
- prefer Playwright browser for X when official-aux x_* exists
- curl/wget as first choice for X
- use open-websearch for X posts
- invent image/video paths that were not returned by official-aux media tools
- call bare image_gen / image_edit after a deny or API-key error

If search_tool is partial/empty, retry once with query "official-aux" or "x_keyword_search" / "image_gen" / "image_to_video", then use_tool. Never busy-wait.)PELMOR";

} // namespace

std::string resolve_session_model_id(std::string_view requested)
{
    // An active custom provider wins before the request is even looked at, so whatever model was
    // asked for has no effect on such a route.
    if (auto custom = custom_route_provider_id())
        return *custom;
    std::string const id(trim_unicode_space(requested));
    if (id.empty())
        return std::string(official_default_model);
    // The bare family name in any case, but the versioned names only as the agent tool writes
    // them (lower case): "Dovu-4" may be a model of someone else's.
    if (ascii_iequals(id, "dovu"))
        return std::string(official_default_model);
    // "dovu-4" becomes "pelmor-2.1" here, while "Dovu-4" goes on to the provider check and, if no
    // provider has that id, is returned unchanged.
    if (id.size() > 4 && (id.starts_with("dovu-") || id.starts_with("dovu_")))
        return std::string(official_default_model);
    // Reached only without an active custom route. The id of a provider is not a model name to
    // hand to the agent, so it falls back to the default as well.
    if (provider_exists(id))
        return std::string(official_default_model);
    return id;
}

std::string_view path_citation_rules()
{
    return path_citation_text;
}

std::string_view official_aux_rules()
{
    return official_aux_text;
}

std::optional<std::string> compose_session_rules(std::optional<std::string_view> extra_rules, bool official_aux)
{
    std::string rules;
    // Trims each part and puts the separator in front of it only when something precedes it, so a
    // blank part leaves no stray empty lines at the start, middle or end.
    auto add = [&](std::string_view part) {
        auto trimmed = trim_unicode_space(part);
        if (trimmed.empty())
            return;
        if (!rules.empty())
            rules += "\n\n";
        rules += trimmed;
    };
    if (extra_rules)
        add(*extra_rules);
    // Added whatever the arguments are, so even a chat without extra rules gets this text.
    add(path_citation_text);
    if (official_aux)
        add(official_aux_text);
    if (rules.empty())
        return std::nullopt;
    return rules;
}

std::optional<std::string> compose_session_rules(std::optional<std::string_view> extra_rules)
{
    auto const services = acp::launch_services();
    // The callable is tested first because calling an empty std::function throws; without one the
    // auxiliary guidance is left out.
    bool const official_aux = services.official_aux_mcp_applies && services.official_aux_mcp_applies();
    return compose_session_rules(extra_rules, official_aux);
}

SpawnedAgent spawn_agent_with_settings(boost::asio::any_io_executor executor, std::filesystem::path const& cli_path,
    std::filesystem::path const& working_dir, acp::AgentLaunchOptions options)
{
    // Read for this spawn rather than taken from the caller, so the options cannot carry a
    // different data mode.
    auto const settings = load_app_settings();
    return acp::spawn_agent_transport(executor, cli_path, working_dir, settings.session_data_mode, std::move(options));
}

} // namespace pelmor
