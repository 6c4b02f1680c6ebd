#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmor::test {

// A loopback HTTP server on its own thread: each request's path goes to `route`, whose text is
// written back as the whole reply (status line, headers and body). Every path asked for is kept.
class LoopbackHttp {
public:
    using Route = std::function<std::string(std::string const& path)>;

    explicit LoopbackHttp(Route route)
        : m_route(std::move(route))
        , m_acceptor(m_io, { boost::asio::ip::make_address("127.0.0.1"), 0 })
    {
        // Started in the body, when every member exists: the thread uses the flag, the mutex and
        // the list, which are declared after `m_thread`.
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackHttp()
    {
        // The flag goes up before the connection is made, or the woken loop could wait in accept
        // again and the join would not return.
        m_stopping = true;
        boost::system::error_code ignored;
        // A connection of our own wakes the blocking accept.
        boost::asio::ip::tcp::socket poke(m_io);
        poke.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    std::vector<std::string> paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }

    // A line in `extra_headers` must bring its own \r\n, since just the blank line that closes the
    // head follows.
    static std::string reply(int status, std::string const& reason, std::string const& body,
        std::string const& extra_headers = "")
    {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec || m_stopping)
                break;
            std::string head;
            boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
            if (ec)
                continue;
            // `GET /a?b HTTP/1.1` gives `/a?b`: the text between the first two spaces, query
            // included.
            auto first = head.substr(0, head.find("\r\n"));
            auto path = first.substr(first.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            {
                std::lock_guard lock(m_mutex);
                m_paths.push_back(path);
            }
            auto answer = m_route(path);
            // An error here, as when a client hangs up on a large body, is passed over, so the
            // next connection is still served.
            boost::asio::write(socket, boost::asio::buffer(answer), ec);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    Route m_route;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

} // namespace pelmor::test
