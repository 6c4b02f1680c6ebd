#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// What the thumbnail and poster caches share: keys, file facts and writing through a
// temporary name.
namespace pelmor::media::detail {

// SHA-256 of `bytes`.
[[nodiscard]] std::string sha256(std::string_view bytes);

// The first 20 bytes of `digest` as 40 lower-case hex digits.
[[nodiscard]] std::string hex_key(std::string_view digest);

// Little-endian bytes of a number, for key material.
[[nodiscard]] std::string le64(std::uint64_t value);
[[nodiscard]] std::string le32(std::uint32_t value);

// Whole seconds since 1970 of a modification time; 0 when earlier.
[[nodiscard]] std::uint64_t unix_seconds(std::filesystem::file_time_type time);

// A regular file of at least 32 bytes: anything shorter is a write that did not finish.
[[nodiscard]] bool cached_file_present(std::filesystem::path const& path);

// The path as text, with what cannot be represented replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

// The lower-cased extension of the last component: nothing for ".name" or no dot.
[[nodiscard]] std::string file_extension(std::filesystem::path const& path);

// `<final>` with the extension "jpg.partial" and a suffix of its own, so two writers of the
// same key never write into one file: the one whose move comes last wins, both complete.
[[nodiscard]] std::filesystem::path partial_path(std::filesystem::path const& final_path);

} // namespace pelmor::media::detail
