#include "core/base64.hpp"

#include <array>

namespace pelmor {

static constexpr std::array<int, 256> base64_values()
{
    std::array<int, 256> table {};
    for (auto& value : table)
        value = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = int(i);
    return table;
}

static Result<std::string> invalid(std::string_view what, unsigned char symbol, std::size_t offset)
{
    return fail(Errc::invalid_argument,
        std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".");
}

Result<std::string> decode_base64_strict(std::string_view text)
{
    static constexpr auto values = base64_values();
    // The symbols before any padding: a symbol that is not in the alphabet is named first,
    // as it is the likelier fault (a line break, a URL-safe "-").
    std::size_t data_end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const symbol = static_cast<unsigned char>(text[i]);
        if (symbol == '=') {
            data_end = i;
            break;
        }
        if (values[symbol] < 0)
            return invalid("Invalid symbol", symbol, i);
    }
    for (std::size_t i = data_end; i < text.size(); ++i)
        if (text[i] != '=')
            return invalid("Invalid symbol", static_cast<unsigned char>(text[i]), i);
    if (text.size() % 4 != 0)
        return fail(Errc::invalid_argument, "Invalid input length.");
    std::size_t const padding = text.size() - data_end;
    if (padding > 2 || (padding > 0 && data_end % 4 == 0) || (data_end % 4 == 1))
        return fail(Errc::invalid_argument, "Invalid padding.");

    std::string out;
    out.reserve(data_end / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        bits = (bits << 6) | std::uint32_t(values[static_cast<unsigned char>(text[i])]);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(char((bits >> bit_count) & 0xFF));
        }
    }
    // The last symbol's unused low bits must be zero, so every text has one spelling.
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0)
        return invalid("Invalid last symbol", static_cast<unsigned char>(text[data_end - 1]), data_end - 1);
    return out;
}

} // namespace pelmor
