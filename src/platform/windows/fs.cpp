// Files and directories over Win32: CreateFile with every share mode (so
// that an open file can still be renamed or deleted, as on POSIX), handles
// that no child inherits, MoveFileEx without replacing for the no-replace
// rename, FlushFileBuffers for durability. Error codes are Win32 codes
// (GetLastError).
#include "platform/fs.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/path.h"
#include "platform/windows/win_handles.h"

namespace zorvik::platform {

namespace windows {

HANDLE handle_of_fd(int fd) {
    if (fd < 0 || is_socket_number(fd)) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

void set_last_error(int code) {
    SetLastError(static_cast<DWORD>(code));
}

int fd_of_handle(HANDLE h, int crt_flags) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
    if (fd < 0) {
        CloseHandle(h);
        set_last_error(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
}

namespace {

std::mutex full_pipes_lock;
std::set<int>& full_pipes() {
    static std::set<int>* const s = new std::set<int>;
    return *s;
}

}  // namespace

void note_pipe_full(int fd) {
    std::lock_guard<std::mutex> guard(full_pipes_lock);
    full_pipes().insert(fd);
}

bool pipe_recently_full(int fd) {
    std::lock_guard<std::mutex> guard(full_pipes_lock);
    return full_pipes().erase(fd) != 0;
}

void forget_pipe(int fd) {
    std::lock_guard<std::mutex> guard(full_pipes_lock);
    full_pipes().erase(fd);
}

}  // namespace windows

using windows::last_win32_error;

namespace {

// 100-nanosecond intervals between 1601 and 1970.
constexpr std::int64_t epoch_difference = 116444736000000000LL;

std::int64_t intervals_since_1970(const FILETIME& ft) {
    const std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return t - epoch_difference;
}

// The whole seconds (rounded down, before 1970 too) and the nanoseconds
// below them: file times count 100-nanosecond intervals.
std::int64_t unix_seconds(const FILETIME& ft) {
    const std::int64_t t = intervals_since_1970(ft);
    return t >= 0 ? t / 10000000LL : -((-t + 9999999LL) / 10000000LL);
}

std::int64_t nanoseconds_below(const FILETIME& ft) {
    return (intervals_since_1970(ft) - unix_seconds(ft) * 10000000LL) * 100;
}

FILETIME file_time(std::int64_t t) {
    const std::int64_t v = t * 10000000LL + epoch_difference;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32);
    return ft;
}

int status(BOOL ok) {
    return ok ? 0 : last_win32_error();
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Writing without the right to write at a position: every write lands at
// the end of the file in one piece, even beside other processes appending
// (log and history files; such a handle cannot be flushed to the disk).
constexpr DWORD append_only = FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA);

HANDLE open_handle(const std::string& path, DWORD access, DWORD disposition,
                   DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // never inherited
    return CreateFileA(path.c_str(), access, share_all, &sa, disposition, flags, nullptr);
}

// The error of an open that met a reparse point (a symbolic link, a
// junction) where none may be followed.
constexpr DWORD reparse_refused = ERROR_CANT_RESOLVE_FILENAME;
// What the opens of a regular file refuse besides: a directory, and
// anything that is no file on a disk (a device such as NUL, a pipe).
constexpr DWORD directory_refused = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr DWORD other_kind_refused = ERROR_BAD_FILE_TYPE;

// What an open takes: anything, no reparse point, or a regular file only.
enum class entry_kind { any, no_reparse, regular };

entry_kind kind_of(last_link link) {
    return link == last_link::refuse ? entry_kind::no_reparse : entry_kind::any;
}

// Why an opened handle is not of the kind wanted, or 0 when it is.
DWORD refusal_of(HANDLE h, entry_kind kind) {
    if (kind == entry_kind::regular && GetFileType(h) != FILE_TYPE_DISK) return other_kind_refused;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return static_cast<DWORD>(last_win32_error());
    const DWORD a = info.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return reparse_refused;
    if (kind != entry_kind::regular) return 0;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return directory_refused;
    if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return other_kind_refused;
    return 0;
}

// The entry at `path` itself, whatever it is (a directory, a reparse point
// rather than what it names), opened only to look at it.
HANDLE open_entry(const std::string& path) {
    return open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
}

// 0 when the entry at `path` is a regular file, else the code that refuses
// it (or the error of the look).
int regular_entry_status(const std::string& path) {
    HANDLE h = open_entry(path);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    const DWORD err = refusal_of(h, entry_kind::regular);
    CloseHandle(h);
    return static_cast<int>(err);
}

// Opens the path; unless any entry will do, a reparse point as the last
// component is opened itself rather than followed, and then refused by the
// attributes of what was opened (so that nothing can be swapped in between
// a look and the open), and so is anything but a regular file where only
// one will do. A refused open creates nothing and empties nothing:
// `truncate` empties only what was checked.
HANDLE open_checked(const std::string& path, DWORD access, DWORD disposition, entry_kind kind,
                    bool truncate = false) {
    if (kind == entry_kind::any) {
        if (truncate) disposition = CREATE_ALWAYS;
        return open_handle(path, access, disposition);
    }
    HANDLE h = open_handle(path, access, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) {
        // A directory does not open so at all (access denied): when that is
        // what is there, the refusal says so.
        const int err = last_win32_error();
        if (kind == entry_kind::regular && err == ERROR_ACCESS_DENIED &&
            regular_entry_status(path) == static_cast<int>(directory_refused)) {
            SetLastError(directory_refused);
        } else {
            SetLastError(static_cast<DWORD>(err));
        }
        return h;
    }
    DWORD err = refusal_of(h, kind);
    if (err == 0 && truncate && !SetEndOfFile(h)) err = static_cast<DWORD>(last_win32_error());
    if (err == 0) return h;
    CloseHandle(h);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
}

// Opens the path and wraps it in a run-time descriptor; -1 on failure.
int open_fd(const std::string& path, DWORD access, DWORD disposition, int crt_flags,
            entry_kind kind = entry_kind::any, bool truncate = false) {
    HANDLE h = open_checked(path, access, disposition, kind, truncate);
    if (h == INVALID_HANDLE_VALUE) return -1;
    return windows::fd_of_handle(h, crt_flags);
}

void fill_info(DWORD attributes, std::uint64_t size, const FILETIME& mtime, file_info& out) {
    out = file_info{};
    out.is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.is_regular = !out.is_dir && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    out.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    out.size = out.is_dir ? 0 : size;
    out.mtime = unix_seconds(mtime);
    out.mtime_ns = nanoseconds_below(mtime);
}

// The volume a directory lies on: a number made from the path of the
// volume's root ("C:\\", a mounted folder), 0 when unknown. Asking for the
// volume's serial number instead would touch the volume itself.
std::uint64_t volume_of(const std::string& path) {
    char full[MAX_PATH];
    char volume[MAX_PATH];
    if (GetFullPathNameA(path.c_str(), sizeof full, full, nullptr) == 0) return 0;
    if (!GetVolumePathNameA(full, volume, sizeof volume)) return 0;
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the upper-cased path
    for (const char* p = volume; *p != '\0'; ++p) {
        const char c = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h == 0 ? 1 : h;
}

// Moves the handle's file position; -1 on failure.
std::int64_t seek_handle(HANDLE h, std::int64_t offset, DWORD how) {
    LARGE_INTEGER want, now;
    want.QuadPart = offset;
    if (!SetFilePointerEx(h, want, &now, how)) return -1;
    return now.QuadPart;
}

// One ReadFile or WriteFile at an offset, the file position kept.
long transfer_at(int fd, void* buf, std::size_t len, std::uint64_t offset, bool write) {
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) {
        windows::set_last_error(ERROR_INVALID_HANDLE);
        return -1;
    }
    const std::int64_t kept = seek_handle(h, 0, FILE_CURRENT);
    if (kept < 0) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    DWORD done = 0;
    const BOOL ok =
        write ? WriteFile(h, buf, want, &done, &at) : ReadFile(h, buf, want, &done, &at);
    const DWORD err = ok ? 0 : GetLastError();
    seek_handle(h, kept, FILE_BEGIN);
    if (!ok) {
        if (!write && err == ERROR_HANDLE_EOF) return 0;
        windows::set_last_error(static_cast<int>(err));
        return -1;
    }
    return static_cast<long>(done);
}

// The run-time flags and Win32 access of an fopen mode ("r", "w+b", ...).
struct open_mode {
    DWORD access = 0;
    DWORD disposition = 0;
    int crt_flags = 0;
    bool valid = false;
};

open_mode parse_mode(const char* mode) {
    open_mode m;
    const bool plus = std::strchr(mode, '+') != nullptr;
    const bool binary = std::strchr(mode, 'b') != nullptr;
    switch (mode[0]) {
        case 'r':
            m.access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
            m.disposition = OPEN_EXISTING;
            m.crt_flags = plus ? _O_RDWR : _O_RDONLY;
            break;
        case 'w':
            m.access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
            m.disposition = CREATE_ALWAYS;
            m.crt_flags = plus ? _O_RDWR : _O_WRONLY;
            break;
        case 'a':
            m.access = plus ? GENERIC_READ | append_only : append_only;
            m.disposition = OPEN_ALWAYS;
            m.crt_flags = (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
            break;
        default:
            return m;
    }
    // As fopen does here: text (line ends as CR LF) unless "b" is asked.
    m.crt_flags |= binary ? _O_BINARY : _O_TEXT;
    m.valid = true;
    return m;
}

struct search_state {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA data{};
    bool first_pending = false;
    std::string dir;  // as opened, for the entries' full paths
};

}  // namespace

// ---- owners ----

void unique_fd::reset(int fd) {
    if (fd_ >= 0) (void)close_fd(fd_);
    fd_ = fd;
}

int unique_fd::close() {
    if (fd_ < 0) return 0;
    return close_fd(std::exchange(fd_, -1));
}

void unique_file::reset(FILE* f) {
    if (f_ != nullptr) std::fclose(f_);
    f_ = f;
}

int unique_file::close() {
    if (f_ == nullptr) return 0;
    FILE* f = std::exchange(f_, nullptr);
    SetLastError(0);
    if (std::fclose(f) == 0) return 0;
    return last_win32_error();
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
    std::string pattern = path;
    if (pattern.empty() || !is_path_separator(pattern.back())) pattern += path_separator;
    pattern += '*';
    if (pattern.size() > MAX_PATH - 1) return ERROR_FILENAME_EXCED_RANGE;
    auto* st = new search_state;
    st->find = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &st->data, FindExSearchNameMatch,
                                nullptr, 0);
    if (st->find == INVALID_HANDLE_VALUE) {
        const int err = last_win32_error();
        delete st;
        // An empty directory has no entry at all only at a drive's root.
        return err == ERROR_FILE_NOT_FOUND ? 0 : err;
    }
    st->first_pending = true;
    st->dir = path;
    handle_ = st;
    return 0;
}

bool dir_reader::next(std::string& name) {
    auto* st = static_cast<search_state*>(handle_);
    if (st == nullptr) return false;
    if (st->first_pending) {
        st->first_pending = false;
    } else if (!FindNextFileA(st->find, &st->data)) {
        return false;
    }
    name = st->data.cFileName;
    return true;
}

void dir_reader::close() {
    auto* st = static_cast<search_state*>(std::exchange(handle_, nullptr));
    if (st == nullptr) return;
    FindClose(st->find);
    delete st;
}

int dir_reader::stat_entry(const std::string& name, file_info& out) {
    const auto* st = static_cast<const search_state*>(handle_);
    if (st == nullptr) return ERROR_INVALID_HANDLE;
    const auto full_path = [&] {
        std::string path = st->dir;
        if (path.empty() || !is_path_separator(path.back())) path += path_separator;
        return path += name;
    };
    // The search already read the attributes, size and time of the entry
    // it gave last: the same as GetFileAttributesEx would give, except for
    // a reparse point (a link), whose target stat_path describes.
    const DWORD attributes = st->data.dwFileAttributes;
    if (name != st->data.cFileName || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return stat_path(full_path(), out);
    const std::uint64_t size =
        (static_cast<std::uint64_t>(st->data.nFileSizeHigh) << 32) | st->data.nFileSizeLow;
    fill_info(attributes, size, st->data.ftLastWriteTime, out);
    // Only directories are compared by their volume (as in stat_path).
    if (out.is_dir) out.device = volume_of(full_path());
    return 0;
}

// ---- status ----

int last_error() {
    return static_cast<int>(GetLastError());
}

int stat_path(const std::string& path, file_info& out) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return last_win32_error();
    const std::uint64_t size = (static_cast<std::uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    fill_info(a.dwFileAttributes, size, a.ftLastWriteTime, out);
    // Only directories are compared by their volume.
    if (out.is_dir) out.device = volume_of(path);
    return 0;
}

// The entry itself, through a handle of its own: a reparse point is neither
// a directory nor a regular file, and neither is anything that is no file
// on a disk (a device, a pipe).
int stat_no_follow(const std::string& path, file_info& out) {
    HANDLE h = open_entry(path);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    out = file_info{};
    int rc = 0;
    BY_HANDLE_FILE_INFORMATION bi;
    if (GetFileType(h) == FILE_TYPE_DISK) {
        if (GetFileInformationByHandle(h, &bi)) {
            const std::uint64_t size =
                (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
            fill_info(bi.dwFileAttributes, size, bi.ftLastWriteTime, out);
            if ((bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                out.is_dir = out.is_regular = false;
        } else {
            rc = last_win32_error();
        }
    }
    CloseHandle(h);
    if (rc == 0 && out.is_dir) out.device = volume_of(path);
    return rc;
}

int stat_fd(int fd, file_info& out) {
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    out = file_info{};
    if (GetFileType(h) != FILE_TYPE_DISK) return 0;  // pipes, consoles: no file data
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h, &bi)) return last_win32_error();
    const std::uint64_t size =
        (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
    fill_info(bi.dwFileAttributes, size, bi.ftLastWriteTime, out);
    return 0;
}

int stat_stream(FILE* f, file_info& out) {
    if (f == nullptr) return ERROR_INVALID_HANDLE;
    // What the stream still buffers belongs to the file.
    std::fflush(f);
    return stat_fd(_fileno(f), out);
}

bool path_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- opening ----

FILE* open_stream(const std::string& path, const char* mode) {
    const open_mode m = parse_mode(mode);
    if (!m.valid) {
        windows::set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int fd = open_fd(path, m.access, m.disposition, m.crt_flags);
    if (fd < 0) return nullptr;
    FILE* f = _fdopen(fd, mode);
    if (f == nullptr) {
        _close(fd);
        windows::set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    }
    return f;
}

// Data files are flushed to the disk, which takes the right to write
// anywhere; the run-time's append mode puts every write at the end. With
// last_link::refuse (a peer's data goes in) only a regular file is kept.
int open_append_rw(const std::string& path, int, last_link link) {
    return open_fd(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR | _O_APPEND | _O_BINARY,
                   link == last_link::refuse ? entry_kind::regular : entry_kind::any);
}

int open_read_only(const std::string& path, last_link link) {
    return open_fd(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY, kind_of(link));
}

int open_read_regular(const std::string& path) {
    return open_fd(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY, entry_kind::regular);
}

int truncate_regular(const std::string& path) {
    HANDLE h = open_checked(path, GENERIC_WRITE, OPEN_EXISTING, entry_kind::regular, true);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    return status(CloseHandle(h));
}

// A new name is never a reparse point: CREATE_NEW fails on any existing
// entry, a link included.
int create_exclusive(const std::string& path, int, last_link link) {
    return open_fd(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR | _O_BINARY,
                   kind_of(link));
}

int create_exclusive_append(const std::string& path, int, last_link link) {
    return open_fd(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR | _O_APPEND | _O_BINARY,
                   kind_of(link));
}

int open_read_write(const std::string& path, last_link link) {
    return open_fd(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, _O_RDWR | _O_BINARY,
                   kind_of(link));
}

// Without the right to write at a position, as the appending streams of
// open_stream: every write lands at the end in one piece.
int open_append_only(const std::string& path, int, last_link link) {
    return open_fd(path, append_only, OPEN_ALWAYS, _O_WRONLY | _O_APPEND | _O_BINARY,
                   kind_of(link));
}

int open_replace(const std::string& path, int, last_link link) {
    return open_fd(path, GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_BINARY, kind_of(link), true);
}

FILE* stream_from_fd(int fd, const char* mode) {
    if (windows::is_socket_number(fd)) {
        windows::set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return _fdopen(fd, mode);
}

int stream_fd(FILE* f) {
    return f == nullptr ? -1 : _fileno(f);
}

// ---- changing names and contents ----

int unlink_path(const std::string& path) {
    return status(DeleteFileA(path.c_str()));
}

int remove_dir(const std::string& path) {
    return status(RemoveDirectoryA(path.c_str()));
}

int make_dir(const std::string& path) {
    return status(CreateDirectoryA(path.c_str(), nullptr));
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken;
// with MOVEFILE_WRITE_THROUGH it is on the disk when the call returns, which
// is what syncing the directory gives on POSIX.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    const int err = last_win32_error();
    return err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err;
}

int regular_file_status(const std::string& path) {
    return regular_entry_status(path);
}

// The check and the move are two steps: whatever took the place of `from`
// between them and is no regular file goes back where it was.
int rename_regular_no_replace(const std::string& from, const std::string& to) {
    if (const int err = regular_file_status(from); err != 0) return err;
    if (const int err = rename_no_replace(from, to); err != 0) return err;
    if (const int err = regular_file_status(to); is_not_regular_error(err)) {
        (void)rename_no_replace(to, from);
        return err;
    }
    return 0;
}

int rename_replace(const std::string& from, const std::string& to) {
    return status(
        MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

namespace {

int set_times_with(const std::string& path, std::int64_t t, DWORD flags) {
    HANDLE h = open_handle(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, flags);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    const FILETIME ft = file_time(t);
    const int rc = status(SetFileTime(h, nullptr, &ft, &ft));
    CloseHandle(h);
    return rc;
}

}  // namespace

int set_file_times(const std::string& path, std::int64_t t) {
    return set_times_with(path, t, FILE_FLAG_BACKUP_SEMANTICS);  // directories too
}

int set_file_times_no_follow(const std::string& path, std::int64_t t) {
    return set_times_with(path, t, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

int set_fd_times(int fd, std::int64_t t) {
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    const FILETIME ft = file_time(t);
    return status(SetFileTime(h, nullptr, &ft, &ft));
}

int make_read_write(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return last_win32_error();
    if ((a & FILE_ATTRIBUTE_READONLY) == 0) return 0;
    return status(
        SetFileAttributesA(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)));
}

namespace {

int truncate_handle(HANDLE h, std::uint64_t size) {
    const std::int64_t kept = seek_handle(h, 0, FILE_CURRENT);
    if (kept < 0) return last_win32_error();
    if (seek_handle(h, static_cast<std::int64_t>(size), FILE_BEGIN) < 0) return last_win32_error();
    const int rc = status(SetEndOfFile(h));
    seek_handle(h, kept, FILE_BEGIN);
    return rc;
}

}  // namespace

int truncate_to(const std::string& path, std::uint64_t size) {
    HANDLE h = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    const int rc = truncate_handle(h, size);
    CloseHandle(h);
    return rc;
}

int truncate_fd(int fd, std::uint64_t size) {
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    return truncate_handle(h, size);
}

// ---- durability ----

// Flushing takes the right to write. A descriptor opened for reading (as
// POSIX allows for fsync) is opened again for writing to flush the file.
int sync_fd(int fd) {
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (FlushFileBuffers(h)) return 0;
    const int err = last_win32_error();
    HANDLE writable = ReOpenFile(h, GENERIC_WRITE, share_all, 0);
    if (writable == INVALID_HANDLE_VALUE) return err;
    const int rc = status(FlushFileBuffers(writable));
    CloseHandle(writable);
    return rc;
}

int sync_stream(FILE* f) {
    if (f == nullptr) return ERROR_INVALID_HANDLE;
    SetLastError(0);
    if (std::fflush(f) != 0) return last_win32_error();
    return sync_fd(_fileno(f));
}

// Directory entries need no sync of their own: the renames that make them
// are written through (rename_no_replace), and a created file's entry is
// in the volume's journal by the time its data is flushed. What is left is
// to say so only for a directory that is there.
int sync_parent_dir(const std::string& file_path) {
    const std::size_t sep = file_path.find_last_of(path_separators);
    std::string dir = sep == std::string::npos ? "." : file_path.substr(0, sep + 1);
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_win32_error();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_DIRECTORY;
}

// Nothing starts a file's write-back apart from flushing it: its own flush
// does the work.
int start_write_back(const std::string&) {
    return 0;
}

// ---- notes kept with a file ----

// A note is an alternate data stream of the file ("file:zorvik.origin"), on
// volumes that keep named streams (NTFS). Elsewhere such a name means
// something else: FAT refuses it, and a file system that allows ':' in
// names would make a second file beside the first (Wine does). So the
// volume is asked first.
namespace {

bool volume_keeps_streams(const std::string& path) {
    char full[MAX_PATH];
    char volume[MAX_PATH];
    DWORD flags = 0;
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return n > 0 && n < sizeof full && GetVolumePathNameA(full, volume, sizeof volume) &&
           GetVolumeInformationA(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
}

// 0 when a note may be kept with the entry at `path`: it is there, is no
// reparse point (a note is never a link's) and its volume keeps streams.
int note_target_status(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_win32_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return reparse_refused;
    return volume_keeps_streams(path) ? 0 : ERROR_NOT_SUPPORTED;
}

}  // namespace

int set_file_note(const std::string& path, const std::string& name, const std::string& value) {
    if (const int err = note_target_status(path); err != 0) return err;
    HANDLE h = open_handle(path + ":" + name, GENERIC_WRITE, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();
    // The file's modification time stays what it was, as a POSIX attribute
    // leaves it: this handle's writes do not touch it.
    FILETIME keep;
    keep.dwLowDateTime = keep.dwHighDateTime = 0xFFFFFFFFu;
    SetFileTime(h, nullptr, nullptr, &keep);
    DWORD done = 0;
    int rc = 0;
    if (!WriteFile(h, value.data(), static_cast<DWORD>(value.size()), &done, nullptr)) {
        rc = last_win32_error();
    } else if (done != value.size()) {
        rc = ERROR_WRITE_FAULT;
    }
    if (!CloseHandle(h) && rc == 0) rc = last_win32_error();
    return rc;
}

int get_file_note(const std::string& path, const std::string& name, std::string& value) {
    if (const int err = note_target_status(path); err != 0) return err;
    HANDLE h = open_handle(path + ":" + name, GENERIC_READ, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return last_win32_error();  // none: not found
    value.clear();
    int rc = 0;
    char buf[512];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            rc = last_win32_error();
            break;
        }
        if (got == 0) break;
        value.append(buf, got);
    }
    CloseHandle(h);
    return rc;
}

int free_space_bytes(const std::string& path, std::uint64_t& out) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) return last_win32_error();
    out = available.QuadPart;
    return 0;
}

// ---- raw I/O ----

// Through the run-time, which keeps append mode (and the line ends of a
// text descriptor) as its own writes do.
long read_fd(int fd, void* buf, std::size_t len) {
    const unsigned want = len > 0x40000000u ? 0x40000000u : static_cast<unsigned>(len);
    SetLastError(0);
    const int n = _read(fd, buf, want);
    if (n < 0 && GetLastError() == 0) windows::set_last_error(ERROR_INVALID_HANDLE);
    return n;
}

long write_fd(int fd, const void* buf, std::size_t len) {
    const unsigned want = len > 0x40000000u ? 0x40000000u : static_cast<unsigned>(len);
    SetLastError(0);
    const int n = _write(fd, buf, want);
    if (n < 0 && GetLastError() == 0) {
        windows::set_last_error(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_INVALID_HANDLE);
    }
    return n;
}

long read_fd_at(int fd, void* buf, std::size_t len, std::uint64_t offset) {
    return transfer_at(fd, buf, len, offset, false);
}

long write_fd_at(int fd, const void* buf, std::size_t len, std::uint64_t offset) {
    return transfer_at(fd, const_cast<void*>(buf), len, offset, true);
}

// Through the run-time, whose reads and writes go on from the position.
int seek_fd(int fd, std::uint64_t offset) {
    if (windows::handle_of_fd(fd) == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return ERROR_NEGATIVE_SEEK;
    SetLastError(0);
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return last_win32_error();
    return 0;
}

int write_all_fd(int fd, const void* buf, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const long n = write_fd(fd, p, len);
        if (n < 0) return last_win32_error();
        if (n == 0) return ERROR_WRITE_FAULT;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int close_fd(int fd) {
    if (windows::is_socket_number(fd)) {
        windows::forget_shut_socket(fd);
        if (closesocket(windows::socket_of_fd(fd)) != 0) return windows::last_wsa_error();
        return 0;
    }
    windows::forget_pipe(fd);
    HANDLE h = windows::handle_of_fd(fd);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    const int rc = _close(fd) == 0 ? 0 : last_win32_error();
    windows::drain_relay(fd);
    return rc;
}

// ---- error codes ----

bool is_exists_error(int code) {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}
bool is_not_found_error(int code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
// A file another process holds open answers with a sharing violation: the
// same "come back later" as a denied access.
bool is_access_error(int code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION;
}
bool is_again_error(int code) {
    return code == WSAEWOULDBLOCK || code == ERROR_NO_DATA;
}
bool is_interrupted_error(int code) {
    return code == WSAEINTR;
}
bool is_not_dir_error(int code) {
    return code == ERROR_DIRECTORY;
}
bool is_not_regular_error(int code) {
    const auto c = static_cast<DWORD>(code);
    return c == reparse_refused || c == directory_refused || c == other_kind_refused;
}
bool is_not_supported_error(int code) {
    return code == ERROR_NOT_SUPPORTED;
}
bool is_no_space_error(int code) {
    constexpr int disk_quota_exceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == disk_quota_exceeded;
}
int not_dir_error_code() {
    return ERROR_DIRECTORY;
}
int invalid_argument_code() {
    return ERROR_INVALID_PARAMETER;
}
int access_denied_code() {
    return ERROR_ACCESS_DENIED;
}
int bad_handle_code() {
    return ERROR_INVALID_HANDLE;
}
int io_error_code() {
    return ERROR_GEN_FAILURE;
}

}  // namespace zorvik::platform
