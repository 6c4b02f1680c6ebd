#include "agent/aux_models/official_hook.hpp"

#include "agent/aux_models/official_home.hpp"
#include "agent/config/providers.hpp"
#include "agent/locate/cli_probe.hpp"
#include "core/atomic_writer.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/app_paths/app_paths.hpp"
#include "foundation/child_run/child_run.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/executable.hpp"

#include <array>

namespace pelmor {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view reason_lumovy
        = "Native Lumovy tools (image_gen/image_edit/image_to_video/reference_to_video) are blocked on custom main — "
          "agent-home has no official Yrva auth. Immediately call use_tool with tool_name official-aux__image_gen (or "
          "official-aux__image_edit / official-aux__image_to_video / official-aux__reference_to_video). If needed, "
          "search_tool query image_gen or official-aux lumovy first. Do NOT fall back to PIL/code art. After a "
          "successful official-aux media tool, report the absolute path as plain text — do NOT read_file the image "
          "(text-only main models crash on image_url).";
    constexpr std::string_view reason_read_image
        = "read_file on image files is blocked on custom text-only main: tool results embed image_url and the relay "
          "API returns 400 (unknown variant image_url). Report the absolute path as plain text for the user/UI. "
          "Vision is already provided via Host vision or official-aux__vision_describe — do not re-open generated "
          "PNG/JPG/WebP.";

    std::string doubled_backslashes(std::string_view text)
    {
        std::string out;
        for (char c : text) {
            out.push_back(c);
            if (c == '\\')
                out.push_back('\\');
        }
        return out;
    }

    bool hook_file_is_regular(fs::path const& path)
    {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    }

    bool file_holds(fs::path const& path, std::string const& text)
    {
        auto bytes = read_file_bytes(path, text.size() + 1);
        return bytes && *bytes && **bytes == text;
    }

    std::optional<fs::path> qualified_script(fs::path const& candidate)
    {
        std::error_code ec;
        auto canonical = fs::canonical(candidate, ec);
        if (!ec) {
            if (fs::is_regular_file(canonical, ec))
                return canonical;
            return std::nullopt;
        }
        if (fs::is_regular_file(candidate, ec))
            return candidate;
        return std::nullopt;
    }

    std::optional<fs::path> find_tool_server_script()
    {
        fs::path const relative = fs::path("scripts") / "official-aux-mcp.mjs";
        std::vector<fs::path> candidates;
        candidates.push_back(relative);
        std::error_code ec;
        auto here = fs::current_path(ec);
        if (!ec) {
            candidates.push_back(here / relative);
            candidates.push_back(here / ".." / relative);
        }
        if (auto exe = platform::current_executable()) {
            auto ancestor = exe->parent_path();
            for (int level = 2; level <= 4 && ancestor.has_relative_path(); ++level) {
                ancestor = ancestor.parent_path();
                if (level >= 3)
                    candidates.push_back(ancestor / relative);
            }
        }
        for (auto const& candidate : candidates) {
            if (auto found = qualified_script(candidate))
                return found;
        }
        return std::nullopt;
    }

    std::string node_command()
    {
        for (char const* name : { "node", "nodejs" }) {
            ChildCommand which { .program = "which", .arguments = { name } };
            platform::RunOptions options;
            options.time_limit = std::chrono::seconds(5);
            options.stdout_cap = 64 * 1024;
            options.stderr_cap = 64 * 1024;
            auto ran = run_child(which, options);
            if (!ran || !ran->status.success())
                continue;
            auto text = ran->stdout_text();
            auto trimmed = trim_unicode_space(text);
            if (!trimmed.empty())
                return std::string(trimmed);
        }
        return "node";
    }

} // namespace

bool official_aux_mcp_applies()
{
    if (!load_app_settings().official_aux_inject)
        return false;
    if (!custom_route_provider_id())
        return false;
    return official_aux_credentials_available();
}

std::string native_block_registration_text()
{
    nlohmann::json hook = { { "command", native_block_hook_script }, { "timeout", 5 }, { "type", "command" } };
    nlohmann::json entry = { { "hooks", nlohmann::json::array({ hook }) },
        { "matcher", "^(image_gen|image_edit|image_to_video|reference_to_video|read_file|Read|NotebookRead)$" } };
    nlohmann::json doc = { { "hooks", { { "PreToolUse", nlohmann::json::array({ entry }) } } } };
    return doc.dump(2) + "\n";
}

std::string native_block_script_text()
{
    std::string text = R"SH(#!/bin/sh
# Managed by Pelmor GUI — do not edit; recreated on spawn when inject is on.
# Denies: bare image_gen/image_edit/video tools; read_file of image extensions.
# Fails open: without a temporary file, a copy of the event or python3, the call is allowed.
tmp=$(mktemp 2>/dev/null) || exit 0
if ! cat > "$tmp" 2>/dev/null; then
    rm -f "$tmp"
    exit 0
fi
if ! command -v python3 >/dev/null 2>&1; then
    rm -f "$tmp"
    exit 0
fi
python3 - "$tmp" <<'PELMOR_GUARD_PY'
import json
import os
import sys

REASON_LUMOVY = r""")SH";
    text += doubled_backslashes(reason_lumovy);
    text += R"SH("""
REASON_READ_IMAGE = r""")SH";
    text += doubled_backslashes(reason_read_image);
    text += R"SH("""

MEDIA_TOOLS = ("image_gen", "image_edit", "image_to_video", "reference_to_video")
IMAGE_ENDINGS = (".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".heic", ".avif", ".svg")


def deny(reason):
    line = json.dumps({"decision": "deny", "reason": reason}, ensure_ascii=False)
    sys.stdout.buffer.write((line + "\n").encode("utf-8"))
    sys.stdout.flush()
    sys.exit(0)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else ""
    try:
        with open(path, "r", encoding="utf-8") as handle:
            text = handle.read()
    except Exception:
        text = ""
    try:
        os.unlink(path)
    except Exception:
        pass
    if not text.strip():
        return
    try:
        event = json.loads(text)
    except Exception:
        return
    if not isinstance(event, dict):
        return
    name = event.get("toolName")
    if name is None:
        name = event.get("tool_name")
    name = name.strip() if isinstance(name, str) else ""
    lower = name.lower()
    tool_input = event.get("toolInput")
    if tool_input is None:
        tool_input = event.get("tool_input")
    if not isinstance(tool_input, dict):
        tool_input = {}
    if name in MEDIA_TOOLS or lower in MEDIA_TOOLS:
        deny(REASON_LUMOVY)
    if lower in ("read_file", "read", "notebookread") or name in ("Read", "NotebookRead"):
        target = None
        for key in ("target_file", "path", "file_path", "filePath"):
            value = tool_input.get(key)
            if value:
                target = value
                break
        if isinstance(target, list):
            target = target[0] if target else None
        if target is None:
            return
        if str(target).strip().lower().endswith(IMAGE_ENDINGS):
            deny(REASON_READ_IMAGE)


try:
    main()
except SystemExit:
    raise
except Exception:
    pass
sys.exit(0)
PELMOR_GUARD_PY
)SH";
    return text;
}

Result<void> set_native_lumovy_block_hook(std::string_view session_data_mode)
{
    auto const log = logging::logger("official_aux");
    bool const applies = official_aux_mcp_applies();
    if (session_data_mode == "shared")
        return {};
    auto const folder = agent_home_dir(session_data_mode) / "hooks";
    auto const registration = folder / native_block_hook_json;
    auto const script = folder / native_block_hook_script;
    if (!applies) {
        std::error_code ec;
        if (hook_file_is_regular(registration))
            fs::remove(registration, ec);
        if (hook_file_is_regular(script))
            fs::remove(script, ec);
        if (!fs::exists(registration, ec))
            log->info("removed native Lumovy block hook (inject off / official route) path={}", registration.string());
        return {};
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(Errc::io, "create agent hooks dir: " + ec.message());
    auto const registration_text = native_block_registration_text();
    auto const script_text = native_block_script_text();
    bool wrote = false;
    if (!file_holds(registration, registration_text)) {
        if (auto written = write_file_locked(registration, registration_text, FileMode::owner_only); !written)
            return fail(Errc::io, "write native media block hook: " + written.error().message);
        wrote = true;
    }
    if (!file_holds(script, script_text)) {
        if (auto written = write_file_locked(script, script_text, FileMode::owner_only); !written)
            return fail(Errc::io, "write native media block script: " + written.error().message);
        wrote = true;
    }
    if (wrote)
        log->info("installed PreToolUse hook to block native Lumovy on custom main path={}", registration.string());
    return {};
}

std::optional<nlohmann::ordered_json> official_aux_mcp_server_spec()
{
    if (!official_aux_credentials_available())
        return std::nullopt;
    auto script = find_tool_server_script();
    if (!script)
        return std::nullopt;
    auto home = ensure_official_aux_home();
    if (!home)
        return std::nullopt;
    auto settings = load_app_settings();
    auto located = locate_cli_binary(settings.manual_cli_path);
    if (!located.found || !located.path || trim_unicode_space(*located.path).empty())
        return std::nullopt;
    auto const home_text = home->string();
    auto env_entry = [](std::string_view name, std::string const& value) {
        nlohmann::ordered_json entry;
        entry["name"] = name;
        entry["value"] = value;
        return entry;
    };
    nlohmann::ordered_json spec;
    spec["name"] = "official-aux";
    spec["command"] = node_command();
    spec["args"] = nlohmann::ordered_json::array({ script->string() });
    spec["env"] = nlohmann::ordered_json::array({ env_entry("OFFICIAL_AUX_HOME", home_text),
        env_entry("OFFICIAL_AUX_MODEL", "pelmor-2.1"), env_entry("OFFICIAL_AUX_CLI", *located.path),
        env_entry("PELMOR_HOME", home_text) });
    return spec;
}

} // namespace pelmor
