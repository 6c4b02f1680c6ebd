#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pelmor {

// The connection under a phone's WebSocket. It passes everything through, and lets the
// session write ready-made frames straight to the connection between the WebSocket's own
// writes: while the session holds the wire, a write the WebSocket starts by itself (a pong, a
// close, a keep-alive ping) waits until the session lets go, so frames never interleave.
// Used on one strand only.
class MirrorWireStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    explicit MirrorWireStream(next_layer_type&& stream)
        : m_stream(std::move(stream))
    {
    }

    next_layer_type& next_layer() { return m_stream; }
    next_layer_type const& next_layer() const { return m_stream; }
    executor_type get_executor() { return m_stream.get_executor(); }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(MutableBufferSequence const& buffers, ReadToken&& token)
    {
        return m_stream.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(ConstBufferSequence const& buffers, WriteToken&& token)
    {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, ConstBufferSequence const& buffers) {
                using Handler = decltype(handler);
                if (m_held) {
                    m_waiting.push_back(std::make_unique<Waiting<ConstBufferSequence, Handler>>(
                        *this, buffers, std::move(handler)));
                    return;
                }
                start_write(buffers, std::move(handler));
            },
            token, buffers);
    }

    // True while a write of the WebSocket's own is part-way out: the session must not write
    // until it ends (see `hold`).
    [[nodiscard]] bool stream_writing() const { return m_writing != 0; }

    // The session takes the wire (only while `stream_writing()` is false) or lets go of it,
    // which starts the WebSocket's writes that waited.
    void hold(bool held)
    {
        m_held = held;
        if (held)
            return;
        auto waiting = std::exchange(m_waiting, {});
        for (auto& write : waiting)
            write->start();
    }

    // Called whenever a write of the WebSocket's own has finished (on the strand).
    void on_stream_write_done(std::function<void()> done) { m_write_done = std::move(done); }

    // Counts a write of the WebSocket's own until its completion has run: the WebSocket
    // starts the next piece of the same frame from within that completion, so while the count
    // is zero no frame of its own is part-way out.
    template <class Handler>
    struct Counted {
        MirrorWireStream* owner;
        Handler handler;

        // The count drops before the WebSocket goes on: the session, told the wire is free,
        // looks again only after this completion has run (and started any next piece).
        void operator()(boost::system::error_code error, std::size_t bytes)
        {
            if (--owner->m_writing == 0 && owner->m_write_done)
                owner->m_write_done();
            std::move(handler)(error, bytes);
        }
    };

private:
    struct WaitingBase {
        virtual ~WaitingBase() = default;
        virtual void start() = 0;
    };

    template <class Buffers, class Handler>
    struct Waiting final : WaitingBase {
        Waiting(MirrorWireStream& owner, Buffers const& buffers, Handler&& handler)
            : owner(owner)
            , buffers(buffers)
            , handler(std::move(handler))
        {
        }
        void start() override { owner.start_write(buffers, std::move(handler)); }
        MirrorWireStream& owner;
        Buffers buffers;
        Handler handler;
    };

    template <class Buffers, class Handler>
    void start_write(Buffers const& buffers, Handler&& handler)
    {
        ++m_writing;
        m_stream.async_write_some(buffers, Counted<std::decay_t<Handler>> { this, std::forward<Handler>(handler) });
    }

    next_layer_type m_stream;
    bool m_held = false;
    int m_writing = 0;
    std::vector<std::unique_ptr<WaitingBase>> m_waiting;
    std::function<void()> m_write_done;
};

// The WebSocket's closing handshake ends the connection underneath.
inline void teardown(boost::beast::role_type role, MirrorWireStream& stream, boost::system::error_code& error)
{
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, MirrorWireStream& stream, TeardownHandler&& handler)
{
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

} // namespace pelmor

// A counted write keeps the executor, allocator and cancellation slot of the handler it wraps.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, pelmor::MirrorWireStream::Counted<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        pelmor::MirrorWireStream::Counted<Handler> const& h, DefaultCandidate const& c = DefaultCandidate()) noexcept
    {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};
