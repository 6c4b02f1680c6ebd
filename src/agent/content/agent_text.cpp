/*
 * Walks UTF-8 text one scalar value at a time and looks up values in JSON by pointer, for callers
 * that must cope with loosely formed agent messages. The word, space, count and clip functions
 * share decode_at, whose length is at least one byte, so their loops end on any input. The lookups
 * build on each other: json_at finds the node, string_at checks its type and nonempty_string_at
 * trims it. Views that are returned point into the argument, so that text or JSON must outlive
 * them.
 */
#include "agent/content/agent_text.hpp"

#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>

namespace pelmor::agent_text {

namespace {

    ScalarValue decode_at(std::string_view text, std::size_t pos)
    {
        // The first byte is read without a bounds check, so callers compare `pos` with the size
        // before each call.
        auto const* p = reinterpret_cast<unsigned char const*>(text.data()) + pos;
        if (*p < 0x80)
            return { *p, 1 };
        char32_t code = 0;
        auto length = utf8_sequence_length(p, reinterpret_cast<unsigned char const*>(text.data()) + text.size(), &code);
        // Only one byte is skipped, so that the next byte gets its own chance to start a sequence:
        // a text ending in the cut-off bytes E2 82 gives two U+FFFD.
        if (length == 0)
            return { 0xFFFD, 1 };
        return { code, length };
    }

    // One reference token of a JSON Pointer with "~1" and "~0" unescaped.
    std::string unescape_token(std::string_view token)
    {
        std::string out;
        out.reserve(token.size());
        for (std::size_t i = 0; i < token.size(); ++i) {
            // Both escapes are undone in a single pass, so the output of one is never read as the
            // start of another: "~01" gives "~1", not "/". A "~" before any other character stays
            // as it is.
            if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
                out += token[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                out += token[i];
            }
        }
        return out;
    }

    nlohmann::json const* step_into(nlohmann::json const& node, std::string const& token)
    {
        if (node.is_object()) {
            auto it = node.find(token);
            return it == node.end() ? nullptr : &*it;
        }
        // Array indexes have one spelling: "0" and "10" pass, "01" does not. A scalar node has
        // nothing to step into and ends here too.
        if (!node.is_array() || token.empty() || (token.size() > 1 && token[0] == '0'))
            return nullptr;
        std::size_t index = 0;
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
        // The whole token must be digits: "3x" parses as 3 but leaves `end` short of the token's
        // end. A number too large for size_t is reported through `error`.
        if (error != std::errc() || end != token.data() + token.size() || index >= node.size())
            return nullptr;
        return &node[index];
    }

} // namespace

ScalarValue decode_scalar(std::string_view text, std::size_t pos)
{
    return decode_at(text, pos);
}

std::string_view trim(std::string_view text)
{
    return trim_unicode_space(text);
}

bool is_blank(std::string_view text)
{
    return trim(text).empty();
}

std::string_view first_word(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_at(text, pos);
        if (is_unicode_space(decoded.code))
            return text.substr(0, pos);
        pos += decoded.length;
    }
    return text;
}

std::string collapse_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t pos = 0; pos < text.size();) {
        auto decoded = decode_at(text, pos);
        if (is_unicode_space(decoded.code)) {
            // White space is only remembered here and written once a visible character follows.
            // Leading space leaves the flag false and trailing space is never written, so "  a \n
            // b " gives "a b".
            pending_blank = !out.empty();
        } else {
            if (pending_blank)
                out += ' ';
            pending_blank = false;
            out.append(text.substr(pos, decoded.length));
        }
        pos += decoded.length;
    }
    return out;
}

std::string unicode_lower(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    // The root locale keeps the result the same on every machine: "I" becomes "i" even where the
    // user's language is Turkish. Malformed bytes have already become U+FFFD in the conversion, so
    // the output may differ in length from the input.
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).length)
        ++count;
    return count;
}

std::string_view clip_chars(std::string_view text, std::size_t max_chars)
{
    std::size_t pos = 0;
    // Stops at whichever comes first, the end of the text or the limit; a limit of 0 gives an
    // empty view.
    for (std::size_t kept = 0; pos < text.size() && kept < max_chars; ++kept)
        pos += decode_at(text, pos).length;
    return text.substr(0, pos);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    // An empty `from` would be found at the same position again and again, and the loop below
    // would not end.
    if (from.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search goes on behind the match in the source text, so inserted text is not searched
        // again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

nlohmann::json const* json_at(nlohmann::json const& root, std::string_view pointer)
{
    // The empty pointer names the whole document, while "/" has one empty token and names the
    // member "".
    if (pointer.empty())
        return &root;
    if (pointer.front() != '/')
        return nullptr;
    nlohmann::json const* node = &root;
    std::size_t pos = 1;
    // For "/a/0" the tokens are "a" and then "0". The loop ends after the last token, or as soon
    // as a step finds nothing and `node` turns null.
    while (node) {
        auto slash = pointer.find('/', pos);
        auto token = pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        node = step_into(*node, unescape_token(token));
        if (slash == std::string_view::npos)
            break;
        pos = slash + 1;
    }
    return node;
}

std::optional<std::string_view> string_at(nlohmann::json const& root, std::string_view pointer)
{
    auto const* value = json_at(root, pointer);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string_view(value->get_ref<std::string const&>());
}

std::optional<std::string_view> nonempty_string_at(nlohmann::json const& root, std::string_view pointer)
{
    auto text = string_at(root, pointer);
    if (!text)
        return std::nullopt;
    auto trimmed = trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

} // namespace pelmor::agent_text
