#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// One embedded front-end file: its path ("/index.html", "/assets/…") and its stored bytes,
// one complete brotli stream.
struct AssetFile {
    std::string_view path;
    std::span<unsigned char const> stored;
};

// The content-security sources ("'sha256-…'") of one page's inline scripts.
struct PageHashes {
    std::string_view path;
    std::span<std::string_view const> sources;
};

// The front end compiled into the program: files sorted by path bytes, the sources of
// every script file, and per page the sources of its inline scripts. Static data only.
struct EmbeddedAssets {
    std::span<AssetFile const> files;
    std::span<std::string_view const> global_hashes;
    std::span<PageHashes const> page_hashes;

    // The decompressed bytes of the file at exactly this path; nothing when there is no
    // such file or its stream does not decompress. Decompresses anew on every call.
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const;

    // The script sources for a page: the global ones, then the page's own.
    [[nodiscard]] std::vector<std::string_view> csp_hashes(std::string_view page_path) const;
};

// The table generated from this build's dist/ (tools/embed_assets.mjs).
[[nodiscard]] EmbeddedAssets embedded_assets();

// Brotli-decompresses one complete stream; nothing when it is damaged or truncated.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::span<unsigned char const> stored);

} // namespace pelmor
