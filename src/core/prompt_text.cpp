#include "core/prompt_text.hpp"

#include "core/unicode_trim.hpp"

namespace pelmor {

// The first `limit` characters of UTF-8 text (the text whole when it is shorter).
static std::string first_chars(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text); // at most `limit` bytes: at most `limit` characters
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == limit)
                return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

std::optional<std::string> clamp_prompt_text(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim_unicode_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return first_chars(trimmed, max_prompt_chars);
}

std::optional<std::string> sanitize_prompt_text(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string without_nul;
    without_nul.reserve(text->size());
    for (char c : *text)
        if (c != '\0')
            without_nul.push_back(c);
    return clamp_prompt_text(std::string_view(without_nul));
}

} // namespace pelmor
