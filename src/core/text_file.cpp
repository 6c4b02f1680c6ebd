#include "core/text_file.hpp"

#include "core/utf8.hpp"

#include <fstream>
#include <iterator>

namespace pelmor {

std::optional<std::string> read_file_ignoring_errors(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

std::optional<std::string> read_utf8_file(std::filesystem::path const& path)
{
    auto text = read_file_ignoring_errors(path);
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && piece.ends_with('\r'))
            piece.remove_suffix(1);
        lines.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

} // namespace pelmor
