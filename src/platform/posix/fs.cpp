#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/fs_posix.h"

namespace zorvik::platform {

namespace {

// errno of the failed call, never 0 (some libraries forget to set it).
int error_code() {
    return errno != 0 ? errno : EIO;
}

template <class F>
auto retry_eintr(F&& call) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
    }
}

void fill_info(const struct stat& st, file_info& out) {
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = st.st_mtim.tv_sec;
    out.mtime_ns = st.st_mtim.tv_nsec;
    out.device = static_cast<std::uint64_t>(st.st_dev);
}

// The last component of a path, trailing slashes ignored.
std::string last_component(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::string();
    std::size_t start = path.rfind('/', end);
    start = start == std::string::npos ? 0 : start + 1;
    return path.substr(start, end - start + 1);
}

int status(int r) {
    return r == 0 ? 0 : error_code();
}

// Every descriptor open: close-on-exec, retried when a signal cuts it.
int open_fd(const std::string& path, int flags, int mode, last_link link) {
    flags |= O_CLOEXEC | (link == last_link::refuse ? O_NOFOLLOW : 0);
    return retry_eintr([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(mode)); });
}

}  // namespace

// ---- owners ----

void unique_fd::reset(int fd) {
    // close() is not retried on EINTR: Linux releases the descriptor anyway
    // and a retry could close a descriptor another thread just opened.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int unique_fd::close() {
    if (fd_ < 0) return 0;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : error_code();
}

void unique_file::reset(FILE* f) {
    if (f_ != nullptr) std::fclose(f_);
    f_ = f;
}

int unique_file::close() {
    if (f_ == nullptr) return 0;
    FILE* f = std::exchange(f_, nullptr);
    return std::fclose(f) == 0 ? 0 : error_code();
}

dir_reader& dir_reader::operator=(dir_reader&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

int dir_reader::open(const std::string& path) {
    close();
    const int fd =
        retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return error_code();
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = error_code();
        ::close(fd);
        return err;
    }
    handle_ = d;
    return 0;
}

bool dir_reader::next(std::string& name) {
    if (handle_ == nullptr) return false;
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(handle_));
    if (e == nullptr) return false;
    name = e->d_name;
    return true;
}

void dir_reader::close() {
    if (handle_ != nullptr) ::closedir(static_cast<DIR*>(std::exchange(handle_, nullptr)));
}

int dir_reader::stat_entry(const std::string& name, file_info& out) {
    if (handle_ == nullptr) return EBADF;
    // One component looked up from the directory's descriptor instead of
    // the whole path from the root or the working directory.
    struct stat st;
    if (::fstatat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), &st, 0) != 0)
        return error_code();
    out = file_info{};
    fill_info(st, out);
    out.hidden = !name.empty() && name[0] == '.';
    return 0;
}

// ---- status ----

int last_error() {
    return errno;
}

namespace {

// stat or lstat of a path into `out`.
int stat_into(int (*call)(const char*, struct stat*), const std::string& path, file_info& out) {
    struct stat st;
    if (call(path.c_str(), &st) != 0) return error_code();
    out = file_info{};
    fill_info(st, out);
    const std::string name = last_component(path);
    out.hidden = !name.empty() && name[0] == '.';
    return 0;
}

}  // namespace

int stat_path(const std::string& path, file_info& out) {
    return stat_into(::stat, path, out);
}

int stat_no_follow(const std::string& path, file_info& out) {
    return stat_into(::lstat, path, out);
}

int stat_fd(int fd, file_info& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return error_code();
    out = file_info{};
    fill_info(st, out);
    return 0;
}

int stat_stream(FILE* f, file_info& out) {
    if (f == nullptr) return EBADF;
    return stat_fd(::fileno(f), out);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- opening ----

FILE* open_stream(const std::string& path, const char* mode) {
    // "e" is the C library's close-on-exec flag (O_CLOEXEC at open time).
    char full_mode[16];
    std::snprintf(full_mode, sizeof full_mode, "%se", mode);
    for (;;) {
        errno = 0;
        FILE* f = std::fopen(path.c_str(), full_mode);
        if (f != nullptr || errno != EINTR) {
            if (f == nullptr && errno == 0) errno = EIO;
            return f;
        }
    }
}

namespace {

// What a file that is not a regular one answers: the system's codes for a
// symbolic link (as O_NOFOLLOW gives it) and a directory, another one for
// the rest (FIFOs, sockets, devices).
int not_regular_code_of(mode_t mode) {
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;
}

// Opens without following a symbolic link in the last component and without
// blocking on a FIFO or a device, then keeps the descriptor only when it
// is a regular file (checked on the descriptor, so nothing can be swapped in
// between); -1 with errno set otherwise.
int open_regular(const std::string& path, int flags, mode_t mode) {
    const int fd = retry_eintr([&] {
        return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    });
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = error_code();
    } else if (!S_ISREG(st.st_mode)) {
        err = not_regular_code_of(st.st_mode);
    } else {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = error_code();
    }
    if (err == 0) return fd;
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

int open_append_rw(const std::string& path, int mode, last_link link) {
    if (link == last_link::refuse)
        return open_regular(path, O_RDWR | O_APPEND | O_CREAT, static_cast<mode_t>(mode));
    return open_fd(path, O_RDWR | O_APPEND | O_CREAT, mode, link);
}

int open_read_only(const std::string& path, last_link link) {
    return open_fd(path, O_RDONLY, 0, link);
}

int open_read_regular(const std::string& path) {
    return open_regular(path, O_RDONLY, 0);
}

int truncate_regular(const std::string& path) {
    // Read and write: a FIFO then opens (to be refused as such) instead of
    // failing for want of a reader.
    const int fd = open_regular(path, O_RDWR, 0);
    if (fd < 0) return error_code();
    const int err = status(retry_eintr([&] { return ::ftruncate(fd, 0); }));
    const int close_err = ::close(fd) == 0 ? 0 : error_code();
    return err != 0 ? err : close_err;
}

int create_exclusive(const std::string& path, int mode, last_link link) {
    // O_EXCL also refuses a symbolic link in the final component.
    return open_fd(path, O_RDWR | O_CREAT | O_EXCL, mode, link);
}

int create_exclusive_append(const std::string& path, int mode, last_link link) {
    return open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_APPEND, mode, link);
}

int open_read_write(const std::string& path, last_link link) {
    return open_fd(path, O_RDWR, 0, link);
}

int open_append_only(const std::string& path, int mode, last_link link) {
    return open_fd(path, O_WRONLY | O_APPEND | O_CREAT, mode, link);
}

int open_replace(const std::string& path, int mode, last_link link) {
    return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode, link);
}

FILE* stream_from_fd(int fd, const char* mode) {
    // Descriptors from elsewhere may lack the flag; a stream never leaks.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return nullptr;
    if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return nullptr;
    return ::fdopen(fd, mode);
}

int stream_fd(FILE* f) {
    return f == nullptr ? -1 : ::fileno(f);
}

// ---- changing names and contents ----

int unlink_path(const std::string& path) {
    return status(::unlink(path.c_str()));
}

int remove_dir(const std::string& path) {
    return status(::rmdir(path.c_str()));
}

int make_dir(const std::string& path) {
    return status(::mkdir(path.c_str(), 0777));
}

namespace posix {

int rename_by_link(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return error_code();
    if (::unlink(from.c_str()) != 0) {
        // Both names now point at the data; take the new one back so that
        // the caller sees the old state and the error.
        const int err = error_code();
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

}  // namespace posix

int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = error_code();
    // EINVAL / ENOSYS / EOPNOTSUPP: the kernel or the file system does not
    // know the flag. Everything else is the real answer.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return error_code();
    if (!S_ISDIR(st.st_mode)) {
        const int link_err = posix::rename_by_link(from, to);
        if (link_err != EPERM && link_err != EOPNOTSUPP) return link_err;
    }
    // Directories, and file systems without hard links (FAT and the like):
    // only a check before the rename is left; the window between is small.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return status(::rename(from.c_str(), to.c_str()));
}

int regular_file_status(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return error_code();
    return S_ISREG(st.st_mode) ? 0 : not_regular_code_of(st.st_mode);
}

int rename_regular_no_replace(const std::string& from, const std::string& to) {
    if (const int err = regular_file_status(from); err != 0) return err;
    if (const int err = rename_no_replace(from, to); err != 0) return err;
    struct stat st;
    // Something put in place of `from` between the check and the move
    // goes back where it was.
    if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const int err = not_regular_code_of(st.st_mode);
        (void)rename_no_replace(to, from);
        return err;
    }
    return 0;
}

int rename_replace(const std::string& from, const std::string& to) {
    return status(::rename(from.c_str(), to.c_str()));
}

int set_file_times(const std::string& path, std::int64_t t) {
    const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    return status(::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

int set_file_times_no_follow(const std::string& path, std::int64_t t) {
    const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    return status(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int set_fd_times(int fd, std::int64_t t) {
    const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    return status(::futimens(fd, times));
}

int make_read_write(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return error_code();
    return status(::chmod(path.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR));
}

int truncate_to(const std::string& path, std::uint64_t size) {
    return status(retry_eintr([&] { return ::truncate(path.c_str(), static_cast<off_t>(size)); }));
}

int truncate_fd(int fd, std::uint64_t size) {
    return status(retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }));
}

// ---- durability ----

int sync_fd(int fd) {
    return status(retry_eintr([&] { return ::fsync(fd); }));
}

int sync_stream(FILE* f) {
    if (f == nullptr) return EBADF;
    if (std::fflush(f) != 0) return error_code();
    return sync_fd(::fileno(f));
}

int sync_parent_dir(const std::string& file_path) {
    std::string dir;
    const std::size_t slash = file_path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
    } else if (slash == 0) {
        dir = "/";
    } else {
        dir = file_path.substr(0, slash);
    }
    const int fd =
        retry_eintr([&] { return ::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return error_code();
    const int r = sync_fd(fd);
    ::close(fd);
    return r;
}

int start_write_back(const std::string& path) {
    const int fd = retry_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) return error_code();
    const int r =
        status(retry_eintr([&] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }));
    ::close(fd);
    return r;
}

// ---- notes kept with a file ----

int set_file_note(const std::string& path, const std::string& name, const std::string& value) {
    const std::string key = "user." + name;
    return status(::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0));
}

int get_file_note(const std::string& path, const std::string& name, std::string& value) {
    const std::string key = "user." + name;
    // Notes are short; the size is asked only for a longer one.
    char small[512];
    ssize_t n = ::lgetxattr(path.c_str(), key.c_str(), small, sizeof small);
    if (n >= 0) {
        value.assign(small, static_cast<std::size_t>(n));
        return 0;
    }
    if (errno != ERANGE) return errno == ENODATA ? ENOENT : error_code();
    n = ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (n < 0) return error_code();
    value.resize(static_cast<std::size_t>(n));
    n = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (n < 0) return error_code();
    value.resize(static_cast<std::size_t>(n));
    return 0;
}

int free_space_bytes(const std::string& path, std::uint64_t& out) {
    struct statvfs sv;
    if (retry_eintr([&] { return ::statvfs(path.c_str(), &sv); }) != 0) return error_code();
    out = static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
    return 0;
}

// ---- raw I/O ----

long read_fd(int fd, void* buf, std::size_t len) {
    return static_cast<long>(retry_eintr([&] { return ::read(fd, buf, len); }));
}

long write_fd(int fd, const void* buf, std::size_t len) {
    return static_cast<long>(retry_eintr([&] { return ::write(fd, buf, len); }));
}

long read_fd_at(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    return static_cast<long>(
        retry_eintr([&] { return ::pread(fd, buf, len, static_cast<off_t>(offset)); }));
}

long write_fd_at(int fd, const void* buf, std::size_t len, std::uint64_t offset) {
    return static_cast<long>(
        retry_eintr([&] { return ::pwrite(fd, buf, len, static_cast<off_t>(offset)); }));
}

int seek_fd(int fd, std::uint64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? error_code() : 0;
}

int write_all_fd(int fd, const void* buf, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const long n = write_fd(fd, p, len);
        if (n < 0) return error_code();
        if (n == 0) return EIO;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int close_fd(int fd) {
    return status(::close(fd));
}

// ---- error codes ----

bool is_exists_error(int code) {
    return code == EEXIST;
}
bool is_not_found_error(int code) {
    return code == ENOENT;
}
bool is_access_error(int code) {
    return code == EACCES || code == EPERM;
}
bool is_again_error(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}
bool is_interrupted_error(int code) {
    return code == EINTR;
}
bool is_not_dir_error(int code) {
    return code == ENOTDIR;
}
bool is_not_regular_error(int code) {
    return code == ELOOP || code == EISDIR || code == EINVAL;
}
bool is_not_supported_error(int code) {
    return code == EOPNOTSUPP;  // ENOTSUP on Linux
}
bool is_no_space_error(int code) {
    return code == ENOSPC || code == EDQUOT;
}
int not_dir_error_code() {
    return ENOTDIR;
}
int invalid_argument_code() {
    return EINVAL;
}
int access_denied_code() {
    return EACCES;
}
int bad_handle_code() {
    return EBADF;
}
int io_error_code() {
    return EIO;
}

}  // namespace zorvik::platform
