/*
 * Runs the agent tool's doctor command as a child process and turns whatever it prints into one
 * JSON report. run_mcp_doctor prepares the agent home, checks the requested name, runs the child,
 * picks the stream that has text and hands it to mcp_doctor_report. That function has three
 * outcomes: a "server not found" message, text with no readable JSON, and a parsed report. All
 * three carry ok, summary, servers and sources, and the first two add rawText with secrets
 * redacted. The small helpers read members tolerantly, so a member of an unexpected type is
 * treated as absent instead of throwing.
 */
#include "mcp/mcp_doctor.hpp"

#include "agent/tool/child_run.hpp"
#include "agent/tool/cli_run.hpp"
#include "core/json_nesting.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/secrets/redact.hpp"
#include "foundation/settings/settings.hpp"
#include "mcp/mcp_tables.hpp"

namespace pelmor::mcp {

using ojson = nlohmann::ordered_json;

namespace {

    // `healthy` must not exceed `total`, because the subtraction is unsigned and would wrap. The
    // callers either pass 0 or count healthy servers only among those they list.
    ojson doctor_summary(std::uint32_t total, std::uint32_t healthy)
    {
        return { { "total", total }, { "healthy", healthy }, { "unhealthy", total - healthy } };
    }

    std::optional<std::string> doctor_text(nlohmann::json const& object, char const* key)
    {
        auto it = object.find(key);
        if (it != object.end() && it->is_string())
            return it->get<std::string>();
        return std::nullopt;
    }

    // Only a JSON true counts. An absent member, null, 1 or the text "true" all read as false, so
    // an unclear answer ends up as failed or unhealthy.
    bool doctor_flag(nlohmann::json const& object, char const* key)
    {
        auto it = object.find(key);
        return it != object.end() && it->is_boolean() && it->get<bool>();
    }

    // Every array item gives one check, even one that is not an object: that becomes a failed
    // check with the default label, so the number of checks stays the same.
    ojson doctor_check(nlohmann::json const& item)
    {
        ojson check;
        if (!item.is_object())
            return { { "label", "check" }, { "passed", false } };
        check["label"] = doctor_text(item, "label").value_or("check");
        check["passed"] = doctor_flag(item, "passed");
        for (auto const* key : { "detail", "hint" }) {
            if (auto text = doctor_text(item, key)) {
                // Text that is blank after trimming is dropped, so a detail or hint in the report
                // always has something to show.
                auto trimmed = std::string(trim_unicode_space(*text));
                if (!trimmed.empty())
                    check[key] = trimmed;
            }
        }
        return check;
    }

    // The text from the first "{" through the last "}" that closes it, else the whole text.
    std::string_view report_span(std::string_view text)
    {
        auto open = text.find('{');
        if (open == std::string_view::npos)
            return text;
        // The tool may print plain text around its JSON. For `note {"a":{}} done` the depth goes
        // 1, 2, 1, 0, the end is set at the second closing brace, and `{"a":{}}` is returned. If
        // the depth never returns to 0, the whole text goes to the parser.
        int depth = 0;
        std::optional<std::size_t> end;
        for (std::size_t i = open; i < text.size(); ++i) {
            if (text[i] == '{')
                ++depth;
            else if (text[i] == '}') {
                if (--depth == 0)
                    end = i;
            }
        }
        return end ? text.substr(open, *end - open + 1) : text;
    }

} // namespace

// The limit counts characters, not bytes, so a multi-byte character is not split. The mark comes
// on top of it: with limit 3, "abcd" becomes "abc…" (four characters) while "abc" stays as it is.
std::string trim_and_cut(std::string_view text, std::size_t limit)
{
    auto trimmed = trim_unicode_space(text);
    if (char_count(trimmed) > limit)
        return std::string(first_chars(trimmed, limit)) + "…";
    return std::string(trimmed);
}

ojson mcp_doctor_report(std::string_view text, std::optional<std::string> const& name)
{
    // Both phrases must occur, in any letter case and anywhere in the text. This is tested before
    // any JSON parsing.
    auto lower = ascii_lower(text);
    if (lower.find("not found") != std::string::npos && lower.find("mcp server") != std::string::npos) {
        ojson servers = ojson::array();
        if (name) {
            // The requested server gets an entry of its own with one failed check, so a caller can
            // show it in the same way as servers from a parsed report.
            servers.push_back({ { "name", *name }, { "source", "agent-home" }, { "healthy", false },
                { "checks",
                    ojson::array({ { { "label", "server present" }, { "passed", false },
                        { "detail", "MCP server '" + *name
                                + "' not found under active agent home. It may only exist in ~/.pelmor (terminal CLI). "
                                  "Re-add in App or re-run doctor after sync." },
                        { "hint",
                            "Independent mode uses App agent-home; add HTTP MCP there or re-run doctor (auto-mirrors from "
                            "~/.pelmor)." } } }) } });
        }
        // Redaction comes before the cut. The other way round, the cut could leave part of a
        // secret that no longer looks like one.
        return { { "ok", false }, { "summary", doctor_summary(1, 0) }, { "servers", std::move(servers) },
            { "sources", ojson::array() }, { "rawText", trim_and_cut(redact_secrets_keeping_layout(text), 400) } };
    }
    auto parsed = parse_json_within(report_span(text), outside_json_depth_limit);
    if (!parsed) {
        return { { "ok", false }, { "summary", doctor_summary(0, 0) }, { "servers", ojson::array() },
            { "sources", ojson::array() }, { "rawText", std::string(first_chars(redact_secrets_keeping_layout(text), 800)) } };
    }
    ojson servers = ojson::array();
    std::uint32_t healthy = 0;
    if (auto list = parsed->find("servers"); parsed->is_object() && list != parsed->end() && list->is_array()) {
        for (auto const& item : *list) {
            if (!item.is_object())
                continue;
            auto item_name = doctor_text(item, "name");
            // A server without a usable name is left out entirely and counts neither in the total
            // nor as healthy.
            if (!item_name || trim_unicode_space(*item_name).empty())
                continue;
            ojson server { { "name", std::string(trim_unicode_space(*item_name)) } };
            for (auto const* key : { "transport", "target", "source" }) {
                if (auto value = doctor_text(item, key))
                    server[key] = *value;
            }
            bool const is_healthy = doctor_flag(item, "healthy");
            server["healthy"] = is_healthy;
            // Counted only after the skips above, which keeps `healthy` at or below the number of
            // listed servers.
            healthy += is_healthy ? 1 : 0;
            ojson checks = ojson::array();
            if (auto list_checks = item.find("checks"); list_checks != item.end() && list_checks->is_array()) {
                for (auto const& check : *list_checks)
                    checks.push_back(doctor_check(check));
            }
            server["checks"] = std::move(checks);
            servers.push_back(std::move(server));
        }
    }
    ojson sources = ojson::array();
    if (auto list = parsed->find("sources"); parsed->is_object() && list != parsed->end() && list->is_array()) {
        for (auto const& item : *list) {
            if (!item.is_object())
                continue;
            auto path = doctor_text(item, "path");
            if (!path || path->empty())
                continue;
            ojson source { { "path", *path } };
            // The status may be plain text or an object with its own "status" text. Every other
            // shape is reported as "unknown".
            auto status = item.find("status");
            if (status == item.end()) {
                source["status"] = "unknown";
            } else {
                std::string text_status = "unknown";
                if (status->is_object()) {
                    if (auto inner = doctor_text(*status, "status"))
                        text_status = *inner;
                } else if (status->is_string()) {
                    text_status = status->get<std::string>();
                }
                source["status"] = text_status;
                // Only the object form can carry a count. A negative or fractional one is left out
                // of the report.
                if (status->is_object()) {
                    if (auto count = status->find("server_count"); count != status->end() && count->is_number_unsigned())
                        source["serverCount"] = static_cast<std::uint32_t>(count->get<std::uint64_t>());
                    else if (count != status->end() && count->is_number_integer() && count->get<std::int64_t>() >= 0)
                        source["serverCount"] = static_cast<std::uint32_t>(count->get<std::int64_t>());
                }
            }
            sources.push_back(std::move(source));
        }
    }
    // The total is the number of servers kept, not the length of the tool's array. With none kept,
    // 0 == 0 makes the report ok.
    auto const total = static_cast<std::uint32_t>(servers.size());
    return { { "ok", healthy == total }, { "summary", doctor_summary(total, healthy) }, { "servers", std::move(servers) },
        { "sources", std::move(sources) } };
}

Result<ojson> run_mcp_doctor(std::optional<std::string> const& name)
{
    auto tool = locate_cli_tool();
    if (!tool)
        return fail(std::string(cli_not_found_text));
    auto const mode = load_app_settings().session_data_mode;
    // Mirroring comes before the run, and with the same mode as the child gets below, so the
    // doctor can already see the servers copied in.
    if (auto mirrored = mirror_user_mcp_into_home(mode); mirrored > 0)
        logging::logger("pelmor_gui_lib::extensions")->info("mcp doctor: mirrored {} HTTP MCP server(s) into agent-home", mirrored);
    ChildRunRequest request { .program = tool->string(), .arguments = { "mcp", "doctor", "--json" }, .set_home = true,
        .agent_home_mode = mode, .proxy = true };
    // Stays empty for an absent or blank name. The command then gets no name argument and covers
    // all servers.
    std::optional<std::string> asked;
    if (name) {
        auto trimmed = std::string(trim_unicode_space(*name));
        if (!trimmed.empty()) {
            // A name starting with a dash could be taken for an option. The explicit length 3
            // makes the NUL character part of the searched set; without it the view would end
            // before the NUL.
            if (trimmed.starts_with('-') || trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
                return fail("invalid MCP server name");
            request.arguments.push_back(trimmed);
            asked = trimmed;
        }
    }
    auto run = run_child_to_completion(request, mcp_doctor_limit);
    if (!run) {
        if (run.error().code == Errc::timeout)
            return fail("pelmor mcp doctor timed out after " + std::to_string(mcp_doctor_limit.count()) + "s");
        return fail("Failed to run pelmor mcp doctor: " + trim_and_cut(redact_secrets_in_text(run.error().message), 240));
    }
    auto out = std::string(trim_unicode_space(utf8_lossy(run->stdout_bytes)));
    auto err = std::string(trim_unicode_space(utf8_lossy(run->stderr_bytes)));
    // Standard error is used only when standard output is blank, so log lines there do not mix
    // with the JSON.
    auto const& text = out.empty() ? err : out;
    if (text.empty())
        return fail("mcp doctor returned no output");
    return mcp_doctor_report(text, asked);
}

} // namespace pelmor::mcp
