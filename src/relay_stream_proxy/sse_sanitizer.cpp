#include "relay_stream_proxy/sse_sanitizer.hpp"

#include "core/detail/rapidjson_config.hpp"

#include "core/json_nesting.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "foundation/logging/logging.hpp"


namespace pelmor::relay {

namespace {

    constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

    // The length of the sequence a lead byte opens; 0 for a byte that opens none.
    std::size_t sse_lead_length(unsigned char lead)
    {
        if (lead >= 0xC2 && lead <= 0xDF)
            return 2;
        if (lead >= 0xE0 && lead <= 0xEF)
            return 3;
        if (lead >= 0xF0 && lead <= 0xF4)
            return 4;
        return 0;
    }

    // Whether `byte` may stand at place `index` (1…3) of a sequence opened by `lead`.
    bool sse_continuation_fits(unsigned char lead, std::size_t index, unsigned char byte)
    {
        if (index == 1) {
            if (lead == 0xE0)
                return byte >= 0xA0 && byte <= 0xBF;
            if (lead == 0xED)
                return byte >= 0x80 && byte <= 0x9F;
            if (lead == 0xF0)
                return byte >= 0x90 && byte <= 0xBF;
            if (lead == 0xF4)
                return byte >= 0x80 && byte <= 0x8F;
        }
        return byte >= 0x80 && byte <= 0xBF;
    }

    using SseValue = rapidjson::Value;

    // The value of `name` in `object` as a JSON reader that keeps the last of repeated names
    // sees it; nullptr when absent.
    SseValue const* sse_member(SseValue const& object, std::string_view name)
    {
        SseValue const* found = nullptr;
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
            if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == name)
                found = &it->value;
        }
        return found;
    }

    std::string_view sse_text(SseValue const& value)
    {
        return { value.GetString(), value.GetStringLength() };
    }

    bool sse_member_is_string(SseValue const& object, std::string_view name, std::string_view value)
    {
        auto const* found = sse_member(object, name);
        return found && found->IsString() && sse_text(*found) == value;
    }

} // namespace

bool keep_stream_payload(std::string_view value)
{
    auto const text = trim_unicode_space(value);
    if (text.empty() || text == "[DONE]")
        return true;
    // Each event's record is read on the relay's hot path: RapidJSON, in place in a copy (with
    // the 16 spare bytes its vector scanner may read past the end), nesting bounded first. A
    // record that does not read as one JSON value passes as it is.
    if (text.find('\0') != std::string_view::npos || !json_text_depth_within(text, outside_json_depth_limit))
        return true;
    std::string buffer;
    buffer.reserve(text.size() + 16);
    buffer.append(text);
    buffer.append(16, '\0');
    rapidjson::Document document;
    document.ParseInsitu<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(buffer.data());
    if (document.HasParseError())
        return true;
    SseValue const& json = document;
    if (!json.IsObject() || json.MemberCount() == 0)
        return true;
    if (sse_member(json, "x-opencode-type"))
        return false;
    if (sse_member_is_string(json, "type", "ping"))
        return false;
    auto const* id = sse_member(json, "id");
    bool const id_ok = id && !id->IsNull();
    if (sse_member_is_string(json, "object", "chat.completion.chunk"))
        return id_ok;
    if (id_ok)
        return true;
    if (auto const* choices = sse_member(json, "choices"); choices && choices->IsArray() && choices->Empty())
        return false;
    if (sse_member(json, "cost"))
        return false;
    if (sse_member(json, "normalizedUsage"))
        return false;
    if (auto const* type = sse_member(json, "type"); type && type->IsString()) {
        auto const name = sse_text(*type);
        if (name.size() >= 9 && name.starts_with("response.") && !sse_member(json, "sequence_number")
            && (name.find("delta") != std::string_view::npos || name.find("ping") != std::string_view::npos))
            return false;
    }
    return true;
}

std::string sanitize_sse_event(std::string_view event)
{
    std::vector<std::string_view> others;
    std::vector<std::string_view> values;
    std::size_t start = 0;
    while (start <= event.size()) {
        auto end = event.find('\n', start);
        bool const ended = end != std::string_view::npos;
        auto line = event.substr(start, ended ? end - start : std::string_view::npos);
        if (ended && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.empty()) {
            if (line.size() >= 5 && line.starts_with("data:")) {
                auto rest = line.substr(5);
                auto trimmed = trim_unicode_space(rest);
                // Only the blanks before the value go; those after it belong to it.
                values.push_back(trimmed.empty() ? std::string_view() : rest.substr(trimmed.data() - rest.data()));
            } else {
                others.push_back(line);
            }
        }
        if (!ended)
            break;
        start = end + 1;
    }
    std::string out;
    if (values.empty()) {
        if (others.empty())
            return out;
        for (std::size_t i = 0; i < others.size(); ++i) {
            if (i > 0)
                out += '\n';
            out += others[i];
        }
        out += "\n\n";
        return out;
    }
    std::vector<std::string_view> kept;
    for (auto value : values)
        if (keep_stream_payload(value))
            kept.push_back(value);
    if (kept.empty())
        return out;
    for (auto line : others) {
        out += line;
        out += '\n';
    }
    for (auto value : kept) {
        out += "data: ";
        out += value;
        out += '\n';
    }
    out += '\n';
    return out;
}

SseSanitizer::SseSanitizer(std::size_t max_event_bytes)
    : m_max(max_event_bytes)
{
}

void SseSanitizer::decode(bool at_end)
{
    std::string_view bytes = m_pending;
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto bad = utf8_error_offset(bytes.substr(at));
        if (bad == std::string_view::npos) {
            m_text.append(bytes.substr(at));
            at = bytes.size();
            break;
        }
        m_text.append(bytes.substr(at, bad));
        at += bad;
        auto const lead = data[at];
        auto const need = sse_lead_length(lead);
        if (need == 0) {
            m_text.append(replacement_char);
            at += 1;
            continue;
        }
        std::size_t fits = 1;
        while (at + fits < bytes.size() && fits < need && sse_continuation_fits(lead, fits, data[at + fits]))
            ++fits;
        if (!at_end && at + fits == bytes.size() && fits < need) {
            // The rest of this character is still on its way.
            m_pending.erase(0, at);
            return;
        }
        m_text.append(replacement_char);
        at += fits;
    }
    m_pending.clear();
}

void SseSanitizer::normalize_line_ends()
{
    // A CR LF line end counts as LF, so events that end with CR LF CR LF are cut like any
    // other; a CR at the very end waits for what follows it.
    std::size_t read = m_normalized;
    std::size_t write = m_normalized;
    while (read < m_text.size()) {
        char c = m_text[read];
        if (c == '\r' && read + 1 < m_text.size() && m_text[read + 1] == '\n') {
            ++read;
            continue;
        }
        if (c == '\r' && read + 1 == m_text.size())
            break;
        m_text[write++] = m_text[read++];
    }
    // What is left unread (a lone CR at the end) moves down behind what was written.
    m_text.erase(write, read - write);
    m_normalized = write;
}

void SseSanitizer::cut(std::vector<std::string>& out)
{
    normalize_line_ends();
    std::size_t consumed = 0;
    for (;;) {
        auto from = std::max(m_scanned, consumed);
        auto pair = m_text.find("\n\n", from);
        if (pair != std::string::npos && pair + 2 > m_normalized)
            pair = std::string::npos;
        if (pair == std::string::npos) {
            // The last line feed of the normalised text may still be the first of a pair (a CR
            // waiting behind it for its LF is not normalised yet).
            m_scanned = m_normalized == 0 ? 0 : m_normalized - 1;
            break;
        }
        auto event = std::string_view(m_text).substr(consumed, pair + 2 - consumed);
        if (auto rebuilt = sanitize_sse_event(event); !rebuilt.empty())
            out.push_back(std::move(rebuilt));
        consumed = pair + 2;
        m_scanned = consumed;
    }
    if (consumed > 0) {
        m_text.erase(0, consumed);
        m_scanned = m_scanned >= consumed ? m_scanned - consumed : 0;
        m_normalized = m_normalized >= consumed ? m_normalized - consumed : 0;
    }
}

bool SseSanitizer::feed(std::string_view bytes, std::vector<std::string>& out)
{
    if (m_overflowed)
        return false;
    m_pending.append(bytes);
    decode(false);
    cut(out);
    if (m_text.size() + m_pending.size() > m_max) {
        logging::logger("relay_stream_proxy")
            ->warn("upstream stream: an event grew past {} bytes without its end; the stream is ended", m_max);
        m_overflowed = true;
        m_text.clear();
        m_pending.clear();
        m_scanned = 0;
        m_normalized = 0;
        return false;
    }
    return true;
}

void SseSanitizer::finish(std::vector<std::string>& out)
{
    if (m_overflowed)
        return;
    if (!m_pending.empty())
        decode(true);
    if (!m_text.empty()) {
        if (auto rebuilt = sanitize_sse_event(m_text); !rebuilt.empty())
            out.push_back(std::move(rebuilt));
    }
    m_text.clear();
    m_scanned = 0;
    m_normalized = 0;
}

} // namespace pelmor::relay
