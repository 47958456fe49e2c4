// Test helper: writes a small valid zorvik configuration into a temporary
// tree and creates the directories it names. It is a thin text builder: the
// fields below become one keyword line each, in this order, followed by the
// node lines and then the extra lines as given.
//
//   config_writer cfg(tree);
//   cfg.node("2:5020/2 - secret");
//   cfg.line("prescan");
//   std::string conf = cfg.write();   // <root>/zorvik.conf
//
// Directory fields are relative to the tree's root (absolute paths are taken
// as they are); write() creates them. Texts are written quoted, with the
// characters the reader treats specially escaped; node() and line() texts
// are written exactly as given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::test {

class temp_tree;

// `text` as one configuration word: in double quotes, with backslash, double
// quote and percent sign escaped.
std::string config_quote(std::string_view text);

class config_writer {
  public:
    explicit config_writer(const temp_tree& tree);

    std::string sysname = "Test System";
    std::string sysop = "Test Sysop";
    std::string location = "Test City";
    std::string nodeinfo = "TCP/IP";
    // One domain; its outbound directory is `outbound` (its last component is
    // the base name of the outbound, the zone's default outbound).
    std::string domain = "fidonet";
    std::string outbound = "outbound";
    int zone = 2;
    std::vector<std::string> addresses = {"2:5020/1@fidonet"};
    std::string inbound = "inbound";
    std::string inbound_nonsecure;  // empty: no line (the reader uses inbound)
    std::string temp_inbound = "temp-inbound";
    std::string log = "zorvik.log";  // empty: no log line
    int loglevel = 10;               // negative: no line
    int conlog = -1;                 // negative: no line

    // The rest of a `node` line ("2:5020/2 127.0.0.1 secret -md").
    config_writer& node(std::string rest);
    // Any line, as given.
    config_writer& line(std::string text);

    // The configuration text.
    std::string text() const;
    // Creates the directories and writes the text to `name` in the tree;
    // returns the file's absolute path. Throws when that fails.
    std::string write(std::string_view name = "zorvik.conf") const;

    // Absolute paths of what the configuration names.
    std::string outbound_path() const { return abs(outbound); }
    std::string inbound_path() const { return abs(inbound); }
    std::string inbound_nonsecure_path() const {
        return abs(inbound_nonsecure.empty() ? inbound : inbound_nonsecure);
    }
    std::string temp_inbound_path() const { return abs(temp_inbound); }
    std::string log_path() const { return log.empty() ? "" : abs(log); }

  private:
    std::string abs(const std::string& p) const;
    const temp_tree& tree_;
    std::vector<std::string> nodes_;
    std::vector<std::string> extra_;
};

}  // namespace zorvik::test
