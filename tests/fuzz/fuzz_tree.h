// A scratch tree for the fuzz targets that touch files: created once per
// process under the system's temporary directory, emptied before every
// input so that no input sees what an earlier one left (partial pairs, busy
// flags, received files), and removed with the object (the targets keep
// theirs in statics: gone when the process ends normally, kept after a
// finding).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "config/config_reader.h"
#include "foundations/logging.h"

namespace zorvik_fuzz {

class scratch_tree {
  public:
    // `dirs` are created below the root and emptied by clear().
    scratch_tree(const char* tag, std::initializer_list<const char*> dirs) {
        std::string tmpl = (std::filesystem::temp_directory_path() / tag).string() + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        for (const char* d : dirs) {
            dirs_.push_back(root_ / d);
            std::filesystem::create_directories(dirs_.back());
        }
    }
    ~scratch_tree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string path(const char* name) const { return (root_ / name).string(); }

    // Everything inside the directories goes; the directories stay.
    void clear() const {
        for (const std::filesystem::path& d : dirs_) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(d, ec))
                std::filesystem::remove_all(e.path(), ec);
        }
    }

  private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> dirs_;
};

// The tree of the node 2:5020/1 (outbound, inbound, temporary inbound, all
// emptied by clear()) and its configuration, with `lines` added, read while
// the logger is silent. The targets keep one to the end of the process.
struct node_site {
    scratch_tree tree;
    zorvik::config_set* config = nullptr;

    node_site(const char* tag, const std::string& lines)
        : tree(tag, {"outbound", "inbound", "temp-inbound"}) {
        std::ofstream(tree.path("zorvik.conf"))
            << "sysname Fuzz\nsysop Fuzz\nlocation Fuzz\nnodeinfo Fuzz\n"
            << "domain fidonet " << tree.path("outbound") << " 2\n"
            << "address 2:5020/1@fidonet\n"
            << "inbound " << tree.path("inbound") << "\n"
            << "temp-inbound " << tree.path("temp-inbound") << "\n"
            << lines;
        zorvik::log_configure(0, -100, nullptr, nullptr);
        config = zorvik::config_read(tree.path("zorvik.conf"));
        if (config == nullptr) std::abort();
    }
};

// The log file a target writes holds no control byte but the line ends:
// whatever the input was, the logger showed it escaped. The file is removed
// for the next input.
inline void check_and_clear_log(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace zorvik_fuzz
