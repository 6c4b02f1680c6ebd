#pragma once

#include "foundation/desktop/uri_schemes.hpp"

#include <cstddef>
#include <functional>
#include <memory>

// The "media" URI scheme of the web view: local media files inside the allowed roots, whole or
// in byte ranges, for the page's images, PDFs and script requests. Requests arrive on the
// shell's thread and are served by a small pool of named threads behind a bounded queue.
namespace pelmor::media {

inline constexpr char const* media_scheme_name = "media";
inline constexpr std::size_t media_queue_capacity = 48;
inline constexpr std::size_t media_worker_count = 4;

// The whole answer to one request of the scheme (reads the file, blocks). Never throws.
[[nodiscard]] SchemeResponse media_protocol_reply(SchemeRequest const& request);

// Answers one request through `respond`, exactly once; a failure inside becomes a 500.
void media_protocol_handle(SchemeRequest request, SchemeResponder respond);

// A plain-text reply that must not be cached (the busy and panic replies).
[[nodiscard]] SchemeResponse media_plain_reply(int status, std::string text);

// The pool: `workers` threads named "<prefix><i>" take jobs from a queue of `capacity`. A
// request that finds the queue full is answered 503 "media busy" from a thread of its own;
// when no worker could be started, each request is handled on a one-shot thread.
class MediaSchemePool {
public:
    using Handler = std::function<void(SchemeRequest, SchemeResponder)>;

    MediaSchemePool(std::size_t workers, std::size_t capacity, Handler handler);
    MediaSchemePool(MediaSchemePool const&) = delete;
    MediaSchemePool& operator=(MediaSchemePool const&) = delete;

    // Returns at once; never reads a file on the caller's thread.
    void dispatch(SchemeRequest request, SchemeResponder respond);

    // How many workers started.
    [[nodiscard]] std::size_t workers() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The scheme callback: the process-wide pool, started by the first request, serving
// media_protocol_handle. The pool lives until the process ends.
void media_protocol_dispatch(SchemeRequest request, SchemeResponder respond);

// Registers the scheme with the desktop shell (before it starts).
void register_media_scheme();

} // namespace pelmor::media
