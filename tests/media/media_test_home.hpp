#pragma once

#include "support/test_support.hpp"
#include "store/path_scope.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace pelmor::test {

// An application home, a user home and a runtime folder of the test's own, with the allowed
// roots computed from them: files under `inside()` may be served, files under `outside()` not.
struct MediaHome {
    TempDir dir;
    TempDir elsewhere;
    ScopedEnv home { "HOME", (dir / "home").string() };
    ScopedEnv profile { "USERPROFILE", std::nullopt };
    ScopedEnv gui_home { "PELMOR_GUI_HOME", (dir / "app").string() };
    ScopedEnv runtime { "XDG_RUNTIME_DIR", (dir / "run").string() };
    MediaHome()
    {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "run");
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir / "app" / "media");
        compute_allowed_roots();
    }
    std::filesystem::path inside() const { return std::filesystem::canonical(dir / "app" / "media"); }
    std::filesystem::path outside() const { return std::filesystem::canonical(elsewhere.path()); }
};

// A file of `size` bytes whose byte i is (i * 7 + i / 251) & 0xFF: any misplaced part shows.
inline std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

struct WireReply {
    int status = 0;
    std::multimap<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string header(std::string const& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(std::string const& name) const { return headers.count(name) > 0; }
};

// Sends `raw` (a whole HTTP/1.1 request, "Connection: close" included) to 127.0.0.1:`port` and
// reads the reply to the end of the connection.
inline WireReply http_exchange(unsigned short port, std::string const& raw)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({ asio::ip::make_address("127.0.0.1"), port });
    asio::write(socket, asio::buffer(raw));
    std::string data;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(data), ec);
    WireReply reply;
    auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return reply;
    std::string head = data.substr(0, head_end);
    reply.body = data.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    auto status_line = head.substr(0, line_end);
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        auto next = head.find("\r\n", at);
        auto line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
        auto colon = line.find(':');
        auto name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        reply.headers.emplace(name, value);
        at = next == std::string::npos ? head.size() : next + 2;
    }
    return reply;
}

} // namespace pelmor::test
