#pragma once

#include "core/result.hpp"
#include "foundation/http/http_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Installing the agent tool from the download mirrors: the version pointer, the download of
// the release file into a ".part" file with its SHA-256, the published checksum, a test run of
// the downloaded file, and the placing into ~/.pelmor/bin under the tool's name and the
// sidecar's. Each step is reported as setup://cli-install-progress.
namespace pelmor {

struct CliInstallProgress {
    std::string phase; // resolving, downloading, verifying, linking, done
    std::string message;
    std::optional<double> percent;
    std::optional<std::uint64_t> bytes_downloaded;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> mirror;
    std::optional<std::string> version;
    std::optional<std::string> sha256;
};

[[nodiscard]] nlohmann::ordered_json cli_install_progress_to_json(CliInstallProgress const& progress);

using CliProgressSink = std::function<void(CliInstallProgress const&)>;

// Sends the progress to the page (and every other event listener); never fails.
void emit_cli_install_progress(CliInstallProgress const& progress);

struct CliInstallResult {
    bool ok { true };
    std::string path;
    std::string version;
    std::string mirror_used;
    std::string message;
    std::optional<std::string> sha256;
    std::optional<bool> checksum_verified;
};

[[nodiscard]] nlohmann::ordered_json serialize_cli_install_result(CliInstallResult const& result);

[[nodiscard]] std::string sha256_hex(unsigned char const (&digest)[32]);

// True when the variable is set and reads 1, on, yes or true (trimmed, any letter case).
[[nodiscard]] bool env_flag_enabled(char const* name);

// The digest a checksum file publishes for `file_name`: a bare digest, or the first listing
// line that names the file ("<hex>  [*][dir/]<name>"); nothing when the body holds neither.
[[nodiscard]] std::optional<std::string> parse_published_sha256(std::string_view body, std::string_view file_name);

struct PublishedDigest {
    std::string sha256;
    std::string url;
};

// The first checksum the mirror publishes for the release file (six places, in order).
[[nodiscard]] std::optional<PublishedDigest> find_published_sha256(HttpClientOptions const& client,
    std::string_view mirror_base, std::string_view version, std::string_view file_name);

// Verified (true), unverified (false), or an error text: a mismatch always; no checksum
// unless unverified installs are allowed by the flag or DOVU_CLI_ALLOW_UNVERIFIED.
[[nodiscard]] Result<bool> verify_published_checksum(HttpClientOptions const& client, std::string_view mirror_base,
    std::string_view version, std::string_view file_name, std::string_view digest, bool allow_unverified);

// The largest release file the installer accepts.
inline constexpr std::uint64_t max_cli_download_bytes = 512ull * 1024 * 1024;

struct DownloadedCli {
    std::filesystem::path file; // the ".part" file in ~/.dovu/downloads
    std::string mirror;
    std::string sha256;
};

// Downloads the release file of `version`, the preferred mirror first, then the others.
// Errors: the folder's error text, or "All mirrors failed. Last error: <text>".
[[nodiscard]] Result<DownloadedCli> download_cli_binary(std::string const& version, std::string const& preferred_mirror,
    HttpClientOptions const& client, CliProgressSink const& progress);

// The downloaded file's own test: a regular file of at least 1024 bytes whose --version ends
// with code 0 within `limit` and prints a first line; past the limit the child's whole group
// is ended. Its first line.
[[nodiscard]] Result<std::string> test_run_downloaded_cli(std::filesystem::path const& file, std::chrono::seconds limit);

// The whole install. Only one runs at a time in the process: a caller that arrives while one
// runs waits for it and gets its outcome.
[[nodiscard]] Result<CliInstallResult> install_cli_latest(bool allow_unverified, CliProgressSink const& progress);

} // namespace pelmor
