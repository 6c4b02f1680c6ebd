#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One folder of a project as the file tree shows it, and the existence test of dropped or
// picked paths.
namespace pelmor {

struct FolderEntry {
    std::string name;
    std::string relative_path;
    bool is_dir = false; // a real folder: a link to one is not
    std::uint64_t size = 0;
    std::string ext;
};

[[nodiscard]] nlohmann::ordered_json to_json(FolderEntry const& entry);

// The entries of `folder` (".git", ".DS_Store" and "Thumbs.db" left out), folders first, then
// by lower-cased name. `relative` prefixes each relativePath. Errors: "read_dir: <system text>".
[[nodiscard]] Result<std::vector<FolderEntry>> list_folder(std::filesystem::path const& folder, std::string const& relative);

struct ClassifiedPath {
    std::string path;
    std::string name;
    bool is_dir = false;
    bool exists = false;
};

[[nodiscard]] nlohmann::ordered_json to_json(ClassifiedPath const& entry);

// Each non-blank text normalised (normalize_input_path) and looked up, links followed.
// An existing regular file inside the allowed roots is admitted as a file of its own (so the
// viewer and the media scheme may read it); a folder, or anything outside, never is.
[[nodiscard]] std::vector<ClassifiedPath> classify_paths(std::vector<std::string> const& texts);

// Admits an existing regular file that already lies inside the allowed roots as a root of its
// own, and nothing else: no text from the page ever widens the roots.
void admit_pointed_file(std::filesystem::path const& path);

} // namespace pelmor
