// Test helper: a temporary directory tree that removes itself, with the file
// operations tests need to set up inputs and to check outputs (contents,
// digests, modification times, and a sorted listing that proves nothing was
// written where it should not be).
//
// Set-up failures throw (see setup_error.h). Paths given to the member
// functions are relative to the root; an absolute path or one that climbs out
// with ".." is refused, so that a test cannot write outside its tree by
// mistake. The free functions take any path.
//
// Set ZORVIK_KEEP_TMP=1 in the environment to keep the trees after the tests
// (their paths are printed on standard error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::test {

class temp_tree {
  public:
    // Creates a fresh directory under $TMPDIR (or /tmp).
    temp_tree();
    // Removes the tree, whatever the permissions inside it are.
    ~temp_tree();
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    // The absolute path of the root, without a trailing slash.
    const std::string& root() const { return root_; }
    // root + "/" + rel (rel empty: the root itself).
    std::string path(std::string_view rel) const;

    // Creates the directory and its parents; returns its absolute path.
    std::string mkdir(std::string_view rel) const;
    // Writes the file (creating parent directories, replacing an existing
    // file); returns its absolute path.
    std::string write(std::string_view rel, std::string_view bytes) const;
    // Writes `size` bytes of pattern_bytes(size, seed) without holding them
    // all in memory; returns the absolute path.
    std::string write_pattern(std::string_view rel, std::uint64_t size,
                              std::uint32_t seed = 1) const;
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;
    std::uint64_t size(std::string_view rel) const;
    std::int64_t mtime(std::string_view rel) const;
    // Sets access and modification time (seconds since 1970, UTC).
    void set_mtime(std::string_view rel, std::int64_t seconds) const;

    // Every entry below `sub` (the whole tree when empty), as paths relative
    // to `sub`, sorted bytewise. Directories are listed only with
    // `with_dirs`, then with a trailing "/". Symbolic links are listed, not
    // followed.
    std::vector<std::string> list(std::string_view sub = {}, bool with_dirs = false) const;

  private:
    std::string checked(std::string_view rel) const;
    std::string root_;
};

// Deterministic, seed-dependent bytes (not a repeating short cycle, so that a
// misplaced block shows up in a digest).
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

// Whole-file helpers for any path; read_file throws when the file cannot be
// read, write_file when it cannot be written.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

// Lowercase hexadecimal digests through libcrypto.
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string file_md5_hex(const std::string& path);
std::string file_sha256_hex(const std::string& path);

// Lowercase hexadecimal form of bytes, and back (false on a bad digit or an
// odd length).
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view hex, std::string& out);

}  // namespace zorvik::test
