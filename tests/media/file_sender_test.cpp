#include "media/file_sender.hpp"

#include "media_test_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace pelmor::media {
namespace {

    namespace asio = boost::asio;
    namespace fs = std::filesystem;
    using tcp = asio::ip::tcp;
    using test::MediaHome;
    using test::patterned;
    using test::write_file;

    constexpr std::uint64_t mib = 1024 * 1024;

    struct SendCase {
        char const* name;
        std::uint64_t file_size; // as measured when the reply was planned
        std::uint64_t shrink_to; // the size it has when sending starts
        std::uint64_t start;
        std::uint64_t length;
        std::optional<SendFault> fault;
        std::uint64_t body_received; // bytes that reach the peer after the head
    };

    // Sends a head and a part of a real file over a real loopback connection, with a peer that
    // reads everything until the sender closes. Parts larger than the socket's buffers make the
    // sender wait for the peer to read.
    TEST(MediaFileSender, PartsReachThePeerExactly)
    {
        SendCase const cases[] = {
            { "small whole file", 1000, 1000, 0, 1000, std::nullopt, 1000 },
            { "middle of a large file", 12 * mib, 12 * mib, mib + 3, 9 * mib, std::nullopt, 9 * mib },
            { "empty part", 100, 100, 0, 0, std::nullopt, 0 },
            { "file shrank before its part", 1000, 400, 0, 1000, SendFault::shrank, 400 },
            { "file shrank below the start", 1000, 100, 500, 200, SendFault::shrank, 0 },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            MediaHome home;
            auto path = home.inside() / "part.bin";
            auto bytes = patterned(c.file_size);
            write_file(path, bytes);
            auto file = MediaFile::open(path);
            ASSERT_TRUE(file);
            if (c.shrink_to != c.file_size)
                fs::resize_file(path, c.shrink_to);

            asio::io_context io;
            tcp::acceptor acceptor(io, { asio::ip::make_address("127.0.0.1"), 0 });
            tcp::socket peer(io);
            peer.connect(acceptor.local_endpoint());
            tcp::socket socket = acceptor.accept();
            std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n";

            std::string received;
            std::thread reader([&] {
                boost::system::error_code ec;
                asio::read(peer, asio::dynamic_buffer(received), ec);
            });
            std::optional<std::expected<void, SendFault>> outcome;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    outcome = co_await send_file_part(socket, head, *file, c.start, c.length, std::chrono::seconds(30));
                    socket.close();
                },
                asio::detached);
            io.run();
            reader.join();

            ASSERT_TRUE(outcome);
            if (c.fault) {
                ASSERT_FALSE(*outcome);
                EXPECT_EQ(outcome->error(), *c.fault);
            } else {
                EXPECT_TRUE(*outcome);
            }
            ASSERT_GE(received.size(), head.size());
            EXPECT_EQ(received.substr(0, head.size()), head);
            auto body = received.substr(head.size());
            ASSERT_EQ(body.size(), c.body_received);
            EXPECT_TRUE(body == bytes.substr(c.start, c.body_received)) << "the bytes differ from the file's";
        }
    }

    // A peer that stops reading is given up after the idle limit instead of holding the
    // connection (and the open file) for ever.
    TEST(MediaFileSender, PeerThatStopsReadingIsGivenUp)
    {
        MediaHome home;
        auto path = home.inside() / "big.bin";
        write_file(path, patterned(32 * mib));
        auto file = MediaFile::open(path);
        ASSERT_TRUE(file);
        asio::io_context io;
        tcp::acceptor acceptor(io, { asio::ip::make_address("127.0.0.1"), 0 });
        tcp::socket peer(io);
        peer.connect(acceptor.local_endpoint());
        tcp::socket socket = acceptor.accept();
        std::optional<std::expected<void, SendFault>> outcome;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                outcome = co_await send_file_part(socket, "HTTP/1.1 200 OK\r\n\r\n", *file, 0, 32 * mib,
                    std::chrono::milliseconds(200));
            },
            asio::detached);
        io.run();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), SendFault::peer);
    }

} // namespace
} // namespace pelmor::media
