/*
 * Makes a fresh directory for a test, fills it with given or generated bytes, reads it back and
 * removes it at the end. The member functions turn a relative name into a path under the root and
 * refuse names that could leave it, then use system calls directly or the free file functions
 * below. Failed set-up steps leave by exception through setup_failure, so raw descriptors are
 * closed by hand on the way out. The digest and hex helpers let tests compare contents compactly.
 */
#include "temp_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "setup_error.h"

namespace fs = std::filesystem;

namespace zorvik::test {
namespace {

// xorshift32: cheap, and every byte depends on the position, so shifted or
// repeated blocks change the digest.
class pattern_source {
  public:
    // The multiplication, modulo 2^32, spreads neighbouring seeds apart. A state of zero must be
    // replaced, because xorshift maps zero to itself and the pattern would be all zero bytes.
    explicit pattern_source(std::uint32_t seed) : state_(seed * 2654435761u ^ 0x9e3779b9u) {
        if (state_ == 0) state_ = 1;
    }
    // Unused bytes of the current word are kept between calls, so the stream does not depend on
    // how it is cut: 6 bytes and then 2 give the same as 8 at once. The low byte goes out first by
    // shifting, which makes the pattern the same on any byte order.
    void fill(char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (left_ == 0) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 17;
                state_ ^= state_ << 5;
                word_ = state_;
                left_ = 4;
            }
            out[i] = static_cast<char>(word_ & 0xff);
            word_ >>= 8;
            --left_;
        }
    }

  private:
    std::uint32_t state_;
    std::uint32_t word_ = 0;
    int left_ = 0;
};

// Continues after short writes and interrupted calls until all bytes are out. On failure it throws
// and leaves fd open; closing it stays with the caller.
void write_all_fd(int fd, const char* p, std::size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            setup_failure("write " + path, errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Makes missing parent directories and empties an existing file. The caller owns the returned
// descriptor. For a bare file name there is no parent, and ec stays clear.
int create_for_write(const std::string& path) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) setup_failure("create directories " + parent.string() + ": " + ec.message());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) setup_failure("open " + path, errno);
    return fd;
}

// Some file systems report a failed write only at close, so the result counts as part of writing
// the file.
void close_checked(int fd, const std::string& path) {
    if (::close(fd) != 0) setup_failure("close " + path, errno);
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
        setup_failure("EVP_Digest failed");
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Hashes in blocks of 64 KiB, so memory use does not grow with the file.
std::string file_digest_hex(const EVP_MD* md, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) setup_failure("open " + path, errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        ::close(fd);
        setup_failure("EVP_DigestInit_ex failed");
    }
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Saved first, since close may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            setup_failure("read " + path, err);
        }
        if (r == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) setup_failure("EVP_DigestFinal_ex failed");
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

// mkdtemp replaces the X characters in place, so templ must be a writable buffer and holds the
// real name afterwards. An unset or empty TMPDIR means /tmp.
temp_tree::temp_tree() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zorvik-test.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) setup_failure("mkdtemp " + templ, errno);
    root_ = templ;
}

// Failures are printed and not thrown, as this may run while another exception unwinds.
// ZORVIK_KEEP_TMP keeps the tree unless it is empty or "0".
temp_tree::~temp_tree() {
    const char* keep = std::getenv("ZORVIK_KEEP_TMP");
    if (keep && *keep && std::string_view(keep) != "0") {
        std::fprintf(stderr, "kept temporary tree %s\n", root_.c_str());
        return;
    }
    // A test may leave directories without write or search permission
    // behind; give them back to the owner first so that nothing is left over.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each directory is opened up before the increment descends into it. Symbolic links are left
    // out because fs::permissions follows them and would change a target that may lie outside the
    // tree.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        ec.clear();
    }
    fs::remove_all(root_, ec);
    if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", root_.c_str(), ec.message().c_str());
}

// Judges the text alone: any ".." component is refused, even in "a/../b" which would stay inside,
// while a name such as "a..b" passes. An empty name gives the root.
std::string temp_tree::checked(std::string_view rel) const {
    fs::path p(rel);
    if (p.is_absolute()) setup_failure("temp_tree: absolute path " + std::string(rel));
    for (const auto& part : p)
        if (part == "..") setup_failure("temp_tree: path climbs out: " + std::string(rel));
    return path(rel);
}

std::string temp_tree::path(std::string_view rel) const {
    if (rel.empty()) return root_;
    return root_ + "/" + std::string(rel);
}

std::string temp_tree::mkdir(std::string_view rel) const {
    std::string p = checked(rel);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) setup_failure("create directories " + p + ": " + ec.message());
    return p;
}

std::string temp_tree::write(std::string_view rel, std::string_view bytes) const {
    std::string p = checked(rel);
    write_file(p, bytes);
    return p;
}

// Writes the same bytes pattern_bytes returns for this size and seed, without holding them all in
// memory. A size of 150000 goes out as 65536, 65536 and 18928 bytes; size 0 leaves an empty file.
std::string temp_tree::write_pattern(std::string_view rel, std::uint64_t size,
                                     std::uint32_t seed) const {
    std::string p = checked(rel);
    int fd = create_for_write(p);
    pattern_source src(seed);
    std::string chunk(65536, '\0');
    while (size > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
        src.fill(chunk.data(), n);
        try {
            write_all_fd(fd, chunk.data(), n, p);
        } catch (...) {
            ::close(fd);
            throw;
        }
        size -= n;
    }
    close_checked(fd, p);
    return p;
}

std::string temp_tree::read(std::string_view rel) const {
    return read_file(checked(rel));
}

bool temp_tree::exists(std::string_view rel) const {
    return file_exists(checked(rel));
}

// lstat does not follow links, so for a symbolic link this is the size of the link itself.
std::uint64_t temp_tree::size(std::string_view rel) const {
    std::string p = checked(rel);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) setup_failure("stat " + p, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::int64_t temp_tree::mtime(std::string_view rel) const {
    std::string p = checked(rel);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) setup_failure("stat " + p, errno);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Sets the access time to the same second as the modification time, and changes a symbolic link
// itself instead of its target.
void temp_tree::set_mtime(std::string_view rel, std::int64_t seconds) const {
    std::string p = checked(rel);
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        setup_failure("utimensat " + p, errno);
}

// Paths are relative to the listed directory and sorted, since directory order is unspecified. A
// link to a directory is listed like a file, without a slash, and is not entered.
std::vector<std::string> temp_tree::list(std::string_view sub, bool with_dirs) const {
    fs::path base = sub.empty() ? fs::path(root_) : fs::path(checked(sub));
    std::vector<std::string> out;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(base, fs::directory_options::none, ec);
    if (ec) setup_failure("list " + base.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) setup_failure("list " + base.string() + ": " + ec.message());
        std::string rel = it->path().lexically_relative(base).string();
        bool dir = it->is_directory(ec) && !it->is_symlink(ec);
        if (dir) {
            if (with_dirs) out.push_back(rel + "/");
        } else {
            out.push_back(rel);
        }
    }
    // A failed increment turns the iterator into the end iterator, so a walk cut short must be
    // told from a finished one here.
    if (ec) setup_failure("list " + base.string() + ": " + ec.message());
    std::sort(out.begin(), out.end());
    return out;
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    pattern_source(seed).fill(out.data(), size);
    return out;
}

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) setup_failure("open " + path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int err = errno;
            ::close(fd);
            setup_failure("read " + path, err);
        }
        if (r == 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    int fd = create_for_write(path);
    try {
        write_all_fd(fd, bytes.data(), bytes.size(), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Outside the try block, so that a failing close is not followed by a second close of the same
    // descriptor.
    close_checked(fd, path);
}

// A dangling symbolic link counts as existing; any lstat error counts as absent.
bool file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string md5_hex(std::string_view bytes) {
    return digest_hex(EVP_md5(), bytes);
}
std::string sha256_hex(std::string_view bytes) {
    return digest_hex(EVP_sha256(), bytes);
}
std::string file_md5_hex(const std::string& path) {
    return file_digest_hex(EVP_md5(), path);
}
std::string file_sha256_hex(const std::string& path) {
    return file_digest_hex(EVP_sha256(), path);
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xaf gives 10 and
    // 15, "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Takes both letter cases: "4a4B" gives the bytes 74 and 75. Odd length or a non-hex character
// returns false and leaves out untouched, because the result is built aside; empty input succeeds
// with an empty result.
bool from_hex(std::string_view hex, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    std::string res;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        res.push_back(static_cast<char>(hi << 4 | lo));
    }
    out = std::move(res);
    return true;
}

}  // namespace zorvik::test
