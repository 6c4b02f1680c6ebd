#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What every fuzz target shares: a property check that stops the run with a message, and a
// scratch folder for the readers that take a path instead of text.
namespace pelmor::fuzz {

// Stops the run (libFuzzer keeps the input) when a property does not hold.
void check(bool condition, char const* property);

// The input as text.
[[nodiscard]] inline std::string_view as_text(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// A folder of this process's own under the system's temporary folder, emptied on the first
// call; readers of fixed file names get their files written here.
[[nodiscard]] std::filesystem::path const& scratch_dir();

// Writes the bytes as the whole file (creating its folders); aborts when that fails, as a run
// whose files cannot be written tests nothing.
void write_file(std::filesystem::path const& path, std::string_view bytes);

// The whole file, or an empty text when it cannot be read.
[[nodiscard]] std::string read_file(std::filesystem::path const& path);

// Empties a folder under the scratch folder (creating it), so one input never sees another's files.
void reset_dir(std::filesystem::path const& path);

// Points the application home, the user's home and the XDG folders into the scratch folder,
// so the readers that find their files by name read only what a target wrote there.
void use_scratch_homes();

// Whether `path` lies within `root`, component by component after lexical normalisation:
// judged independently of the code under test.
[[nodiscard]] bool lies_within(std::filesystem::path const& path, std::filesystem::path const& root);

// The input cut at each NUL byte into at most `count` parts (the last keeps the rest), for the
// targets that write several files from one input; missing parts are empty.
[[nodiscard]] std::vector<std::string_view> split_parts(std::string_view text, std::size_t count);

} // namespace pelmor::fuzz
