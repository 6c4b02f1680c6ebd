#include "platform/file_identity.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::platform {

static FileIdentity identity_of(struct stat const& info)
{
    return FileIdentity { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
}

static std::string error_text(int error_number)
{
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::optional<FileIdentity> file_identity(std::filesystem::path const& path)
{
    struct stat info { };
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identity_of(info);
}

IdentifiedFileRead read_file_identified(std::filesystem::path const& path)
{
    IdentifiedFileRead result;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error_number = errno;
        if (error_number == ENOENT || error_number == ENOTDIR)
            return result;
        result.status = FileReadStatus::failed;
        result.error = error_text(error_number);
        if (auto identity = file_identity(path))
            result.identity = *identity;
        return result;
    }
    struct stat info { };
    if (fstat(fd, &info) != 0) {
        result.status = FileReadStatus::failed;
        result.error = error_text(errno);
        close(fd);
        return result;
    }
    result.identity = identity_of(info);
    if (S_ISDIR(info.st_mode)) {
        result.status = FileReadStatus::failed;
        result.error = error_text(EISDIR);
        close(fd);
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == result.bytes.size())
            result.bytes.resize(filled + 65536);
        auto n = read(fd, result.bytes.data() + filled, result.bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.status = FileReadStatus::failed;
            result.error = error_text(errno);
            result.bytes.clear();
            close(fd);
            return result;
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    result.bytes.resize(filled);
    close(fd);
    result.status = FileReadStatus::read;
    return result;
}

} // namespace pelmor::platform
