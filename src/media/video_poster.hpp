#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Poster frames of local videos, made by ffmpeg or stored by the page, kept in the cache
// folder video-posters of the application home under a key that changes with the video.
namespace pelmor::media {

inline constexpr auto ffmpeg_time_limit = std::chrono::seconds(12);

struct VideoPoster {
    std::string poster_path;
    bool from_cache = false;
};

struct VideoFacts {
    std::uint64_t modified = 0; // whole seconds since 1970
    std::uint64_t size = 0;
};

// True for the video extensions (mp4, mov, mkv, m4v, avi, mpg, mpeg, ogv, 3gp, webm), any case.
[[nodiscard]] bool is_video_path(std::filesystem::path const& path);

// Errors: "stat video: …", "not a file".
[[nodiscard]] Result<VideoFacts> stat_video(std::filesystem::path const& path);

[[nodiscard]] std::string video_poster_cache_key(std::filesystem::path const& path, VideoFacts const& facts);

// The poster file of a key, the cache folder created on the way (failure ignored).
[[nodiscard]] std::filesystem::path video_poster_file(std::string_view key);

// The first ffmpeg on PATH, then in the usual install folders, then as `which` finds it.
[[nodiscard]] std::optional<std::filesystem::path> find_ffmpeg();

// The cached poster of a video, or one made by ffmpeg (the frame at 0.5 s, at most 720 pixels a
// side) within 12 seconds. Blocking.
[[nodiscard]] Result<VideoPoster> video_poster_ffmpeg(std::string_view path);

// Stores a JPEG the page captured itself as the poster of a video; an existing poster wins.
[[nodiscard]] Result<VideoPoster> save_video_poster(std::string_view path, std::string_view jpeg_base64);

} // namespace pelmor::media
