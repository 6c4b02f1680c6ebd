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

} // namespace pelmor
