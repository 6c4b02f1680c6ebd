/*
 * Performs file work from a descriptor of the root folder instead of from full path strings, so
 * the kernel or the fallback walk checks each step while resolving it. The public functions refuse
 * embedded NULs, open the root, then go through open_beneath, which reports an escape as EXDEV for
 * beneath_error to translate. Descriptors live in BeneathFd and close on each way out. The
 * functions share one flag, which remembers for the whole process that openat2 can't be used.
 * Errors travel in errno, so it must be read before another system call can overwrite it.
 */
#include "platform/beneath.hpp"

#include "platform/file_lock.hpp" // os_error_text

#include <atomic>
#include <optional>
#include <utility>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace pelmor::platform {

namespace {

    // A descriptor closed when it goes.
    class BeneathFd {
    public:
        BeneathFd() = default;
        explicit BeneathFd(int fd)
            : m_fd(fd)
        {
        }
        BeneathFd(BeneathFd&& other) noexcept
            : m_fd(std::exchange(other.m_fd, -1))
        {
        }
        BeneathFd& operator=(BeneathFd&& other) noexcept
        {
            // Without this check a self-move would close the descriptor it is meant to keep.
            if (this != &other) {
                reset();
                m_fd = std::exchange(other.m_fd, -1);
            }
            return *this;
        }
        BeneathFd(BeneathFd const&) = delete;
        BeneathFd& operator=(BeneathFd const&) = delete;
        ~BeneathFd() { reset(); }
        [[nodiscard]] int get() const { return m_fd; }
        // Hands the descriptor over without closing it; the caller must close it from then on.
        [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

    private:
        void reset()
        {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }
        // -1 means nothing is held, so the result of a failed open can be wrapped directly and
        // tested through get().
        int m_fd = -1;
    };

    // Cleared once the kernel (or a sandbox's filter) says openat2 does not exist.
    std::atomic<bool> beneath_openat2_usable { true };

    // Splits on slashes and drops empty and "." parts, but keeps ".." for the callers to judge:
    // "a//b/./c/" gives a, b, c. A leading slash vanishes too, so "/etc" means "etc" under the
    // root.
    std::vector<std::string> beneath_components(std::string_view relative)
    {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= relative.size()) {
            auto slash = relative.find('/', at);
            auto end = slash == std::string_view::npos ? relative.size() : slash;
            auto part = relative.substr(at, end - at);
            if (!part.empty() && part != ".")
                parts.emplace_back(part);
            if (slash == std::string_view::npos)
                break;
            at = slash + 1;
        }
        return parts;
    }

    // The walk used without openat2: one step at a time, refusing every link and every "..",
    // so nothing can lead out of the start folder. -1 with errno set on failure.
    int beneath_walk(int dir, std::vector<std::string> const& parts, int flags, mode_t mode)
    {
        // An empty name means the start folder itself.
        if (parts.empty())
            return ::openat(dir, ".", flags | O_CLOEXEC, mode);
        BeneathFd current;
        int at = dir;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "..") {
                errno = EXDEV;
                return -1;
            }
            bool last = i + 1 == parts.size();
            // Folder steps need only a handle to continue from, so O_PATH is enough and read
            // permission on them is not required. The caller's flags apply to the last step alone.
            int step_flags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
            int fd = ::openat(at, parts[i].c_str(), step_flags | O_CLOEXEC, mode);
            if (fd < 0) {
                // O_NOFOLLOW on a link: ELOOP for the last step, ENOTDIR for a folder step.
                if (errno == ELOOP || (errno == ENOTDIR && !last)) {
                    struct stat st {};
                    // ENOTDIR also arises when a plain file stands where a folder is needed. Only
                    // a real link is turned into EXDEV, so the plain file keeps its own error.
                    if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                        errno = EXDEV;
                }
                return -1;
            }
            if (last)
                return fd;
            // The previous folder is closed only now, after the next one was opened from it. The
            // caller's dir is never put in current, so it stays open.
            current = BeneathFd(fd);
            at = current.get();
        }
        return -1;
    }

    // Opens `relative` under `dir`, never leaving it. -1 with errno set on failure; EXDEV means
    // the name resolves outside.
    int open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0)
    {
        auto parts = beneath_components(relative);
        std::string joined;
        for (auto const& part : parts) {
            if (!joined.empty())
                joined += '/';
            joined += part;
        }
        // An empty path would fail with ENOENT, while "." opens the start folder.
        if (joined.empty())
            joined = ".";
        if (beneath_openat2_usable.load(std::memory_order_relaxed)) {
            open_how how {};
            how.flags = static_cast<__u64>(flags | O_CLOEXEC);
            // openat2 rejects a nonzero mode when no file is to be created, unlike openat, which
            // ignores it.
            how.mode = (flags & O_CREAT) ? mode : 0;
            // Magic links, such as those under /proc/self/fd, jump straight to an object without
            // walking a path, so they are refused outright.
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
            long fd = ::syscall(SYS_openat2, dir, joined.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            // These three codes can mean that the call is absent, filtered out or doesn't know
            // this structure size, so the walk takes over. Other errors are real answers about the
            // name. The walk is stricter: "a/../b" can succeed through openat2 but fails there
            // with EXDEV.
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
                return -1;
            // Relaxed order is enough because the flag guards no other data; threads that find out
            // at the same time store the same value.
            beneath_openat2_usable.store(false, std::memory_order_relaxed);
        }
        return beneath_walk(dir, parts, flags, mode);
    }

    // Takes the number as an argument so that callers can save errno before cleaning up. EXDEV is
    // the one code that stands for an escape, whichever way the name was opened.
    Error beneath_error(int error_number)
    {
        if (error_number == EXDEV)
            return Error { Errc::invalid_argument, "path escapes project root" };
        return Error { error_number == ENOENT ? Errc::not_found : Errc::io, os_error_text(error_number) };
    }

    Result<BeneathFd> open_root_folder(std::filesystem::path const& root)
    {
        // c_str() would end at an embedded NUL and open a different, shorter path.
        if (root.native().find('\0') != std::string::npos)
            return fail(Errc::invalid_argument, "invalid path");
        int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(beneath_error(errno));
        return BeneathFd(fd);
    }

    // An embedded NUL would cut the name short at the system call, so the name acted on would
    // differ from the one given.
    bool beneath_name_ok(std::string_view relative)
    {
        return relative.find('\0') == std::string_view::npos;
    }

    // The folder part and the last name of a relative path ("a/b/c" gives "a/b" and "c").
    std::pair<std::string, std::string> beneath_split(std::string_view relative)
    {
        auto parts = beneath_components(relative);
        // Names such as "", "." and "/" have no last part; callers that need a file name must
        // check for the empty one. A single name "c" gives an empty folder, meaning the root
        // itself.
        if (parts.empty())
            return { "", "" };
        std::string folder;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (!folder.empty())
                folder += '/';
            folder += parts[i];
        }
        return { folder, parts.back() };
    }

} // namespace

Result<BeneathKind> kind_beneath(std::filesystem::path const& root, std::string_view relative)
{
    if (!beneath_name_ok(relative))
        return fail(Errc::invalid_argument, "invalid path");
    auto root_fd = open_root_folder(root);
    if (!root_fd)
        return std::unexpected(root_fd.error());
    // O_PATH looks at the object without opening it for input or output, so a FIFO can't block and
    // an unreadable file can still be classified.
    BeneathFd fd(open_beneath(root_fd->get(), relative, O_PATH));
    if (fd.get() < 0) {
        // ENOTDIR covers "a/b" where a is a regular file: nothing can exist at that name, so it is
        // missing and not a failure.
        if (errno == ENOENT || errno == ENOTDIR)
            return BeneathKind::missing;
        return std::unexpected(beneath_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(beneath_error(errno));
    if (S_ISREG(st.st_mode))
        return BeneathKind::regular;
    if (S_ISDIR(st.st_mode))
        return BeneathKind::folder;
    return BeneathKind::other;
}

Result<std::string> read_file_beneath(std::filesystem::path const& root, std::string_view relative, std::uint64_t cap)
{
    if (!beneath_name_ok(relative))
        return fail(Errc::invalid_argument, "invalid path");
    auto root_fd = open_root_folder(root);
    if (!root_fd)
        return std::unexpected(root_fd.error());
    BeneathFd fd(open_beneath(root_fd->get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return std::unexpected(beneath_error(errno));
    struct stat st {};
    // The check is made on the open descriptor, so the object checked is the one read, even if the
    // name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(beneath_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(Errc::invalid_argument, "not a file");
    std::string bytes;
    char buffer[65536];
    while (true) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return std::unexpected(beneath_error(errno));
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes really read, so a file that grows during the read is still caught.
        // Exactly cap bytes pass; with a cap of 100000, a full first read of 65536 passes and a
        // second one, reaching 131072, fails.
        if (bytes.size() > cap)
            return fail(Errc::invalid_argument, "larger than " + std::to_string(cap) + " bytes");
    }
    return bytes;
}

Result<void> remove_file_beneath(std::filesystem::path const& root, std::string_view relative)
{
    if (!beneath_name_ok(relative))
        return fail(Errc::invalid_argument, "invalid path");
    auto [folder, name] = beneath_split(relative);
    // The last step is not resolved by open_beneath, so ".." must be stopped here.
    if (name.empty() || name == "..")
        return fail(Errc::invalid_argument, "not a file path");
    auto root_fd = open_root_folder(root);
    if (!root_fd)
        return std::unexpected(root_fd.error());
    BeneathFd dir(open_beneath(root_fd->get(), folder, O_PATH | O_DIRECTORY));
    if (dir.get() < 0)
        return std::unexpected(beneath_error(errno));
    // With no flags unlinkat refuses folders, and it removes a link itself instead of what the
    // link points to.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
        return std::unexpected(beneath_error(errno));
    return {};
}

std::expected<void, BeneathWriteFailure> replace_file_beneath(std::filesystem::path const& root,
    std::string_view relative, std::string_view temp_name, std::string_view content)
{
    using Stage = BeneathWriteFailure::Stage;
    auto failure = [](Stage stage, std::string text) {
        return std::unexpected(BeneathWriteFailure { stage, std::move(text) });
    };
    // The temporary name is used directly in the target's folder, so a slash in it could reach
    // another folder.
    if (!beneath_name_ok(relative) || temp_name.empty() || temp_name.find('/') != std::string_view::npos
        || temp_name.find('\0') != std::string_view::npos)
        return failure(Stage::parent, "invalid path");
    auto [folder, name] = beneath_split(relative);
    if (name.empty() || name == "..")
        return failure(Stage::parent, "not a file path");
    auto root_fd = open_root_folder(root);
    if (!root_fd)
        return failure(Stage::parent, root_fd.error().message);

    // The folders on the way, made where missing, each reached beneath the root.
    BeneathFd dir(open_beneath(root_fd->get(), "", O_PATH | O_DIRECTORY));
    // Grows one folder at a time: for "a/b" it is "a", then "a/b". Each is opened from the root
    // and not from dir, so that a link leading out of its own folder but staying inside the root
    // still works.
    std::string prefix;
    for (auto const& part : beneath_components(folder)) {
        prefix += prefix.empty() ? part : "/" + part;
        BeneathFd next(open_beneath(root_fd->get(), prefix, O_PATH | O_DIRECTORY));
        if (next.get() < 0 && errno == ENOENT) {
            // Created in the last folder reached, with a mode narrowed by the umask. EEXIST means
            // someone else made it first; the open that follows decides whether it is a usable
            // folder.
            if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return failure(Stage::parent, os_error_text(errno));
            next = BeneathFd(open_beneath(root_fd->get(), prefix, O_PATH | O_DIRECTORY));
        }
        if (next.get() < 0)
            return failure(Stage::parent, beneath_error(errno).message);
        dir = std::move(next);
    }
    if (dir.get() < 0)
        return failure(Stage::parent, beneath_error(errno).message);

    // An existing regular file keeps its permission bits.
    std::optional<mode_t> keep_mode;
    struct stat target {};
    // The name is not followed, so a link here supplies no mode; the rename later replaces the
    // link itself.
    if (::fstatat(dir.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode))
        keep_mode = target.st_mode & 07777;

    std::string temp(temp_name);
    // Non-blocking, so a FIFO planted at the temporary name cannot hold the write up.
    BeneathFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (out.get() < 0)
        return failure(Stage::temp, os_error_text(errno));
    struct stat opened {};
    // What was opened here is not a regular file, so it is left in place and not removed.
    if (::fstat(out.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return failure(Stage::temp, "not a file");
    // Its own result is ignored. Callers save errno beforehand, since unlinkat may overwrite it.
    auto drop_temp = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
    std::size_t written = 0;
    while (written < content.size()) {
        auto n = ::write(out.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported; retrying could loop
            // without progress.
            int error_number = n < 0 ? errno : EIO;
            drop_temp();
            return failure(Stage::temp, os_error_text(error_number));
        }
        written += static_cast<std::size_t>(n);
    }
    // Set explicitly because the umask narrows the mode given at creation, and after the writes
    // because writing can clear the set-user-ID and set-group-ID bits.
    if (keep_mode && ::fchmod(out.get(), *keep_mode) != 0) {
        int error_number = errno;
        drop_temp();
        return failure(Stage::temp, os_error_text(error_number));
    }
    // Flushing comes before the rename, so the target's name is not moved onto data that failed to
    // reach the disk. release() prevents a second close by the destructor; if the flush fails it
    // is not reached, and the destructor closes the file.
    if (::fdatasync(out.get()) != 0 || ::close(out.release()) != 0) {
        // fdatasync or close reporting a lost write (a full disk on some file systems).
        int error_number = errno;
        drop_temp();
        return failure(Stage::temp, os_error_text(error_number));
    }
    // Both names are relative to the same open folder, so the swap stays in one file system and is
    // atomic: a reader opening the target gets the old content or the new, never a part.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        int error_number = errno;
        drop_temp();
        return failure(Stage::rename, os_error_text(error_number));
    }
    return {};
}

} // namespace pelmor::platform
