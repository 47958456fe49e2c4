// Reading configuration files: lines, words, the keyword dispatch, include
// nesting, the error reporter, and the final steps of a read.
#include "config/config_reader.h"

#include <cstdarg>
#include <cstring>

#include "config/config_internal.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "foundations/ports.h"
#include "foundations/process_state.h"
#include "foundations/strings.h"
#include "platform/fs.h"

namespace zorvik {

namespace {

constexpr int max_words = 64;
// Placeholder under which node host names are formed until the sysop sets
// `root-domain`; the .invalid name never resolves.
constexpr const char default_root_domain[] = "fidonet.invalid";

void set_defaults(config_set& s) {
    s.iport = port_lookup("").value_or("24554");
    s.oport = s.iport;
    s.root_domain = default_root_domain;
}

// Appends the file to the list of files read; 0 as time when unknown.
}  // namespace

void note_config_file(config_set& s, const std::string& path, FILE* f) {
    config_file_entry entry;
    entry.name = path;
    platform::file_info info;
    const int rc = f ? platform::stat_stream(f, info) : platform::stat_path(path, info);
    if (rc == 0) {
        entry.mtime = info.mtime;
        entry.mtime_ns = info.mtime_ns;
        entry.size = info.size;
    } else {
        log_msg(2, "Cannot get modification time for %s: %s", path.c_str(),
                system_error_text(rc).c_str());
    }
    s.config_files.push_back(std::move(entry));
}

namespace {

int final_steps(config_set& s, const config_overrides& o) {
    static constexpr struct {
        const char* keyword;
        std::string config_set::*field;
    } required[] = {{"sysname", &config_set::sysname},
                    {"sysop", &config_set::sysop},
                    {"location", &config_set::location},
                    {"nodeinfo", &config_set::nodeinfo}};
    for (const auto& r : required)
        if ((s.*r.field).empty()) return config_error("'%s' must be defined", r.keyword);
    if (s.own_addrs.empty()) return config_error("your address should be defined");
    if (s.domains.empty()) return config_error("at least one domain should be defined");

    if (o.quiet) s.percents = s.conlog = s.printq = 0;
    if (o.verbose) {
        s.printq = s.percents = 1;
        s.conlog = s.loglevel = o.verbose > 1 ? 6 : 4;
    }

    if (s.listen.empty()) s.listen.push_back({});
    for (listen_entry& l : s.listen)
        if (l.port.empty()) l.port = s.iport;

    if (s.inbound_nonsecure.empty()) s.inbound_nonsecure = s.inbound;
    // A command the session waits for may take as long as a silent peer.
    if (s.exec_timeout < 0) s.exec_timeout = s.timeout;

    if (!s.passwords.empty() && !read_password_file(s, s.passwords)) return 0;
    return config_check_dirs(s);
}

}  // namespace

reader_state& reader() {
    thread_local reader_state state;
    return state;
}

bool config_line_reader::next(std::string& line) {
    line.clear();
    while (line.size() < line_max) {
        if (pos_ == len_) {
            if (eof_) break;
            len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
            pos_ = 0;
            if (len_ == 0) {
                if (std::ferror(f_)) error_ = platform::last_error();
                eof_ = true;
                break;
            }
        }
        const std::size_t want = std::min(len_ - pos_, line_max - line.size());
        const char* start = buf_.data() + pos_;
        const void* lf = std::memchr(start, '\n', want);
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : want;
        line.append(start, take);
        pos_ += take;
        if (lf) return true;
    }
    return !line.empty();
}

int config_error(const char* fmt, ...) {
    const reader_state& r = reader();
    log_msg(-1, "%s: line %d: error in configuration files\n", r.file.c_str(), r.line);
    // The console line above is a status line, which the log file never
    // gets: the file has the position as a line of its own (a session on
    // standard input and output already writes status lines to the file).
    if (!opts().stdio_session)
        log_file_msg(1, "%s: line %d: error in configuration files", r.file.c_str(), r.line);
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(1, fmt, ap);
    va_end(ap);
    return 0;
}

int read_config_file(const std::string& path) {
    reader_state& r = reader();
    platform::unique_file f(platform::open_stream(path, "r"));
    if (!f) {
        const int err = platform::last_error();
        if (r.file.empty()) r.file = path;
        return config_error("cannot open %s: %s", path.c_str(), system_error_text(err).c_str());
    }
    r.file = path;
    r.line = 0;
    note_config_file(*r.set, path, f.get());

    const split_options opt;  // configuration lines: comments and environment on
    config_line_reader lines(f.get());
    std::string line;
    while (lines.next(line)) {
        ++r.line;
        split_options capped = opt;
        capped.max_words = max_words;
        bool truncated = false;
        std::vector<std::string> words = config_split_words(line, capped, &truncated);
        if (truncated)
            config_error("warning: more then %d words on line will be ignored", max_words);
        if (words.empty()) continue;
        const keyword_entry* e = keyword_find(words[0].c_str());
        if (!e) return config_error("%s: unknown keyword", words[0].c_str());
        if (!e->handler(*e, std::span<const std::string>(words).subspan(1))) return 0;
    }
    // A directory or an unreadable file must not pass for an empty one.
    if (lines.error())
        return config_error("cannot read %s: %s", path.c_str(),
                            system_error_text(lines.error()).c_str());
    return 1;
}

config_set* config_read(const std::string& path, const config_overrides& overrides) {
    auto set = std::make_unique<config_set>();
    set->is_working_record = true;
    set->refcount = 1;
    set_defaults(*set);

    reader_state& r = reader();
    r = reader_state{};
    r.set = set.get();
    int ok = read_config_file(path);
    if (ok) ok = final_steps(*set, overrides);
    r.set = nullptr;

    if (!ok) {
        bool reload;
        {
            std::lock_guard<std::mutex> guard(config_lock);
            reload = current_config != nullptr;
        }
        if (reload) log_msg(1, "error in configuration, using old config");
        return nullptr;
    }
    set->is_working_record = false;
    return set.release();
}

}  // namespace zorvik
