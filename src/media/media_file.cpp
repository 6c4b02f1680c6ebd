#include "media/media_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelmor::media {

std::expected<ReplyPlan, PlanRefusal> plan_media_reply(
    std::optional<std::string_view> range, std::uint64_t size, bool is_image)
{
    ReplyPlan plan;
    std::uint64_t cap = whole_cap;
    if (range) {
        auto parsed = parse_media_range(*range, size);
        if (!parsed)
            return std::unexpected(PlanRefusal::range_not_satisfiable);
        plan.start = parsed->start;
        plan.end = parsed->end;
        plan.partial = true;
        cap = part_cap;
    } else if (size == 0) {
        return plan;
    } else if (is_image || size <= part_cap) {
        if (size > whole_cap)
            return std::unexpected(PlanRefusal::too_large);
        plan.end = size - 1;
    } else {
        plan.end = part_cap - 1;
        plan.partial = true;
        cap = part_cap;
    }
    // Cannot wrap: 1 when the end lies before the start, the largest value instead of overflow.
    plan.length = plan.end < plan.start ? 1
        : plan.end - plan.start == UINT64_MAX ? UINT64_MAX
                                              : plan.end - plan.start + 1;
    if (plan.length > cap)
        return std::unexpected(PlanRefusal::chunk_too_large);
    return plan;
}

static std::string errno_text(int error)
{
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<MediaFile> MediaFile::open(std::filesystem::path const& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return fail(Errc::io, errno_text(errno));
    // Parts are read in one call into their own buffer: stdio's buffer would only add a copy.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return MediaFile(file);
}

MediaFile::MediaFile(MediaFile&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr))
{
}

MediaFile& MediaFile::operator=(MediaFile&& other) noexcept
{
    std::swap(m_file, other.m_file);
    return *this;
}

MediaFile::~MediaFile()
{
    if (m_file)
        std::fclose(m_file);
}

int MediaFile::descriptor() const
{
    return fileno(m_file);
}

Result<std::uint64_t> MediaFile::size()
{
    if (std::fseek(m_file, 0, SEEK_END) != 0)
        return fail(Errc::io, errno_text(errno));
    long end = std::ftell(m_file);
    if (end < 0)
        return fail(Errc::io, errno_text(errno));
    return static_cast<std::uint64_t>(end);
}

std::expected<std::string, ReadError> MediaFile::read_part(std::uint64_t start, std::uint64_t length)
{
    std::string body;
    if (length == 0)
        return body;
    if (std::fseek(m_file, static_cast<long>(start), SEEK_SET) != 0)
        return std::unexpected(ReadError { ReadFault::seek, errno_text(errno) });
    std::size_t got = 0;
    std::clearerr(m_file);
    body.resize_and_overwrite(length, [&](char* data, std::size_t capacity) {
        while (got < capacity) {
            std::size_t n = std::fread(data + got, 1, capacity - got, m_file);
            got += n;
            if (n == 0)
                break;
        }
        return got;
    });
    if (got == length)
        return body;
    if (std::ferror(m_file))
        return std::unexpected(ReadError { ReadFault::read, errno_text(errno) });
    return std::unexpected(ReadError { ReadFault::shrank,
        "the file ended after " + std::to_string(got) + " of " + std::to_string(length) + " bytes" });
}

} // namespace pelmor::media
