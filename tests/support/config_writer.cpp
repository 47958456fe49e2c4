/*
 * Turns the builder's fields and collected lines into configuration text and puts it on disk.
 * text() is worked out afresh on each call, so fields may change until then. write() makes the
 * directories first and then stores that text; both resolve paths through abs(), so the
 * directories made are the ones the text names.
 */
#include "config_writer.h"

#include <filesystem>

#include "temp_tree.h"

namespace zorvik::test {

std::string config_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '%') {
            // A percent sign is escaped by doubling, not with a backslash: 50% comes out as
            // "50%%".
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Only a reference to the tree is kept, so the tree must outlive the writer.
config_writer::config_writer(const temp_tree& tree) : tree_(tree) {}

config_writer& config_writer::node(std::string rest) {
    nodes_.push_back(std::move(rest));
    return *this;
}

config_writer& config_writer::line(std::string text) {
    extra_.push_back(std::move(text));
    return *this;
}

std::string config_writer::abs(const std::string& p) const {
    if (!p.empty() && p.front() == '/') return p;
    return tree_.path(p);
}

std::string config_writer::text() const {
    std::string t;
    auto kw = [&t](std::string_view keyword, const std::string& value) {
        t.append(keyword).append(" ").append(config_quote(value)).append("\n");
    };
    kw("sysname", sysname);
    kw("sysop", sysop);
    kw("location", location);
    kw("nodeinfo", nodeinfo);
    if (!log.empty()) kw("log", log_path());
    if (loglevel >= 0) t += "loglevel " + std::to_string(loglevel) + "\n";
    if (conlog >= 0) t += "conlog " + std::to_string(conlog) + "\n";
    // The domain name goes in unquoted and must therefore be a single word; only the path is
    // quoted.
    t += "domain " + domain + " " + config_quote(outbound_path()) + " " + std::to_string(zone) +
         "\n";
    for (const auto& a : addresses) t += "address " + a + "\n";
    kw("inbound", inbound_path());
    if (!inbound_nonsecure.empty()) kw("inbound-nonsecure", inbound_nonsecure_path());
    if (!temp_inbound.empty()) kw("temp-inbound", temp_inbound_path());
    for (const auto& n : nodes_) t += "node " + n + "\n";
    for (const auto& l : extra_) t += l + "\n";
    return t;
}

std::string config_writer::write(std::string_view name) const {
    auto dir = [this](const std::string& p) {
        if (!p.empty()) std::filesystem::create_directories(abs(p));
    };
    dir(outbound);
    dir(inbound);
    dir(inbound_nonsecure);
    dir(temp_inbound);
    // The log is a file, so its parent directory is made, not the path itself.
    if (!log.empty())
        std::filesystem::create_directories(std::filesystem::path(log_path()).parent_path());
    return tree_.write(name, text());
}

}  // namespace zorvik::test
