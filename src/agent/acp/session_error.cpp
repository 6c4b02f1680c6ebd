/*
 * Sorts free error text into a fixed set of codes by searching it for key phrases, and turns those
 * codes into the strings and JSON sent on. session_error_from_text asks the sandbox test first,
 * then lower-cases the text and hands it to classify_lowered, where the first matching phrase list
 * decides. The original text travels along untouched as the message. Nothing is stored between
 * calls.
 */
#include "agent/acp/session_error.hpp"

#include "core/unicode_text.hpp"

#include <unicode/unistr.h>

#include <array>

namespace pelmor {

std::string_view session_error_code_text(SessionErrorCode code)
{
    // Indexed by the enumerator's numeric value, so the order must stay that of SessionErrorCode.
    // An enumerator added without a text here would read past the end of the array.
    static constexpr std::string_view texts[] = { "CLI_NOT_FOUND", "AUTH_FAILED", "NETWORK_PROVIDER", "AGENT_CRASHED",
        "QUOTA_EXCEEDED", "CONNECT_FAILED", "PROCESS_LIMIT", "CLI_TOO_OLD", "SANDBOX_BLOCKED" };
    return texts[static_cast<std::size_t>(code)];
}

nlohmann::json session_error_json(SessionError const& error)
{
    return { { "code", session_error_code_text(error.code) }, { "message", error.message } };
}

namespace acp {

    // Full Unicode lower-casing, so that phrases match whatever case the agent wrote.
    static std::string unicode_lower(std::string_view text)
    {
        auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        u.toLower();
        std::string out;
        u.toUTF8String(out);
        return out;
    }

    template<std::size_t N>
    static bool contains_any(std::string_view text, std::array<std::string_view, N> const& phrases)
    {
        for (auto phrase : phrases)
            if (text.find(phrase) != std::string_view::npos)
                return true;
        return false;
    }

    static bool contains(std::string_view text, std::string_view phrase)
    {
        return text.find(phrase) != std::string_view::npos;
    }

    bool classify_sandbox_error(std::string_view text)
    {
        auto lower = ascii_lower(text);
        // A mention of a uid map or user namespace proves nothing alone, so it needs a refusal
        // beside it: "write uid map: Operation not permitted" matches, "uid map written" does not.
        bool denied = contains(lower, "permission denied") || contains(lower, "operation not permitted");
        return contains(lower, "bwrap") || contains(lower, "setting up uid map")
            || (contains(lower, "uid map") && denied) || contains(lower, "apparmor_restrict_unprivileged_userns")
            || contains(lower, "unprivileged user namespace")
            || (contains(lower, "user namespace") && (denied || contains(lower, "restricted")));
    }

    // Expects text that is already lower-cased, since the phrases are compared byte by byte as
    // substrings.
    static SessionErrorCode classify_lowered(std::string_view lower)
    {
        static constexpr std::array<std::string_view, 8> quota { "quota", "rate limit", "rate_limit", "429",
            "not entitled", "insufficient credit", "out of credits", "usage limit" };
        static constexpr std::array<std::string_view, 5> connect { "could not connect", "edit aborted",
            "no active session", "acp client missing", "no session" };
        static constexpr std::array<std::string_view, 12> auth { "401", "auth", "unauthor", "login", "access denied",
            "authentication code", "incorrect api key", "invalid api key", "invalid or expired credentials",
            "bad-credentials", "bad credentials", "no auth context" };
        static constexpr std::array<std::string_view, 5> api_key_companions { "incorrect", "invalid", "missing",
            "not provided", "provided" };
        static constexpr std::array<std::string_view, 3> billing { "subscription", "billing", "payment" };
        static constexpr std::array<std::string_view, 20> network { "dns", "timeout", "network", "5xx", "503", "502",
            "504", "rpc channel closed", "shell_api_error", "no available channels", "provider retries",
            "service unavailable", "stream disconnected", "stream closed", "before completion", "response.completed",
            "connection reset", "broken pipe", "econnreset", "temporarily unavailable" };

        // The order of these tests settles texts that fit several lists. "rate limit reached,
        // login again" is quota_exceeded, not auth_failed, and "could not connect: timeout" is
        // connect_failed, not network_provider.
        if (contains_any(lower, quota))
            return SessionErrorCode::quota_exceeded;
        if (contains_any(lower, connect))
            return SessionErrorCode::connect_failed;
        // "api key" counts only with a companion word: "missing api key" gives auth_failed, while
        // "api key loaded" falls through to the later tests.
        if (contains_any(lower, auth) || (contains(lower, "api key") && contains_any(lower, api_key_companions))
            || contains_any(lower, billing))
            return SessionErrorCode::auth_failed;
        if (contains_any(lower, network))
            return SessionErrorCode::network_provider;
        if (contains(lower, "not found") && contains(lower, "cli"))
            return SessionErrorCode::cli_not_found;
        // Text without a known phrase, empty text included, ends here.
        return SessionErrorCode::agent_crashed;
    }

    SessionError session_error_from_text(std::string_view text)
    {
        // Must come first: "bwrap: setting up uid map: Permission denied" matches none of the
        // later lists and would end as agent_crashed.
        if (classify_sandbox_error(text))
            return { SessionErrorCode::sandbox_blocked, std::string(text) };
        return { classify_lowered(unicode_lower(text)), std::string(text) };
    }

} // namespace acp
} // namespace pelmor
