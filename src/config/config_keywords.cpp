// The keyword table and the handlers of its plain shapes (text, file name,
// directory, integer, interval, switch, masks, choice) and of the special
// keywords that are not about domains and nodes.
#include <atomic>
#include <climits>
#include <cstring>

#include "config/config_internal.h"
#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "foundations/ports.h"
#include "foundations/strings.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zorvik {

namespace {

// Longest file or directory name taken, in characters. Longer names are refused with an error,
// whereas texts and ports are cut to their limits.
constexpr std::size_t path_max = 259;
// For a bracketed host the two brackets count towards this length.
constexpr std::size_t listen_host_max = 41;
constexpr std::size_t port_max = 32;

// The set under construction. The pointer is not tested, so this may be called only while a read
// is in progress and reader().set points at a set.
config_set& work() {
    return *reader().set;
}

// For keywords with a fixed argument count. On a mismatch the error is reported here and its
// result handed back, so a handler only has to return 0 itself.
int need_args(std::span<const std::string> args, std::size_t count) {
    if (args.size() != count)
        return config_error("%d argument(s) required", static_cast<int>(count));
    return 1;
}

// An empty string does not count as a number. That is how a lone "-" fails in parse_int32 and a
// lone "!" fails in h_skip.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Both limits are inclusive, and no_limit switches off the check on its own side. With a = 1 and b
// = no_limit, 0 fails while 1 and every larger value pass, so a caller that stores into 32 bits
// needs its own check of the upper end.
bool in_limits(long long v, const keyword_entry& e) {
    if (e.a != no_limit && v < e.a) return false;
    if (e.b != no_limit && v > e.b) return false;
    return true;
}

// Relaxed access is enough: the flag carries no other data with it, it only says whether log lines
// may take effect during the read.
std::atomic<bool> early_logging{true};

// While no configuration is in force yet, log/loglevel/conlog lines take
// effect at once, so that errors further down reach the configured file.
void reconfigure_early_logger() {
    if (!early_logging.load(std::memory_order_relaxed)) return;
    // At a reload a configuration is already in force, so the lines of the new, still unproven set
    // leave the running logger alone.
    if (current_config() != nullptr) return;
    const config_set& s = work();
    // The logger gets the whole state read so far, not just the value that changed, so a loglevel
    // line keeps the file of an earlier log line. With no log line yet, the file is passed as
    // null.
    log_configure(s.loglevel, s.conlog, s.log.empty() ? nullptr : &s.log, nullptr);
}

// The row's size counts one more than the characters kept: sysname has b = 120 and keeps 119.
// Longer text is cut without a message. A row that uses this handler needs b of at least 1,
// because b = 0 would turn into a huge unsigned length and cut nothing.
int h_text(const keyword_entry& e, std::span<const std::string> args) {
    if (!need_args(args, 1)) return 0;
    work().*e.text = cut_text(args[0], static_cast<std::size_t>(e.b - 1));
    return 1;
}

// The checks of the file-name shape: one argument, not too long, no
// trailing slash.
int h_check_filename(const keyword_entry&, std::span<const std::string> args) {
    if (!need_args(args, 1)) return 0;
    const std::string& name = args[0];
    // A cut path would name another file: refuse it instead.
    if (name.size() > path_max)
        return config_error("%s: file name too long (at most %d characters)", name.c_str(),
                            static_cast<int>(path_max));
    // Both slashes are refused on every platform. An empty name passes this check, and h_filename
    // then stores it as it is.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        return config_error("unexpected `%c' at the end of filename", name.back());
    return 1;
}

// Stores the name without looking at the file system, so the file need not exist yet. A later line
// for the same keyword replaces the earlier value.
int h_filename(const keyword_entry& e, std::span<const std::string> args) {
    if (!h_check_filename(e, args)) return 0;
    work().*e.text = args[0];
    return 1;
}

// The name has to be stored before the logger is reconfigured, because reconfigure_early_logger
// takes its values from the set and not from the arguments.
int h_log_file(const keyword_entry& e, std::span<const std::string> args) {
    if (!h_filename(e, args)) return 0;
    reconfigure_early_logger();
    return 1;
}

// Stores the name without its trailing slashes. Unlike a file name, a directory must exist when
// the line is read, or the read stops.
int h_directory(const keyword_entry& e, std::span<const std::string> args) {
    if (!need_args(args, 1)) return 0;
    std::string dir = args[0];
    if (dir.size() > path_max)
        return config_error("%s: file name too long (at most %d characters)", dir.c_str(),
                            static_cast<int>(path_max));
    // Remembered before the slashes are stripped: a word made of slashes only can come out empty,
    // and would then look the same as a missing name.
    const bool rooted = !dir.empty() && (dir[0] == '/' || dir[0] == '\\');
    strip_slashes(dir);
    // Puts the root directory back, written with the platform's own separator.
    if (dir.empty() && rooted) dir.push_back(platform::path_separator);
    if (dir.empty() || !platform::is_directory(dir))
        return config_error("%s: incorrect directory", dir.c_str());
    work().*e.text = dir;
    return 1;
}

// Parses an optionally negative decimal number into 32 bits; 1 on success,
// 0 when it is not a number, -1 when it does not fit.
int parse_int32(const char* s, long long& out) {
    const bool negative = *s == '-';
    const char* digits = negative ? s + 1 : s;
    // The sign is already skipped here, so "-5" is checked as "5", while "+5" and "--5" are not
    // numbers.
    if (!all_digits(digits)) return 0;
    long long v = 0;
    for (const char* p = digits; *p; ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v cannot overflow however long the word is. The bound is one
        // above INT_MAX because the sign has not been applied yet and -2147483648 is a valid
        // value.
        if (v > 2147483648LL) return -1;
    }
    if (negative) v = -v;
    // Turns away the one value that the loop lets through without a minus sign, 2147483648. `out`
    // is written only after this test, so it stays untouched on failure.
    if (v > INT_MAX || v < INT_MIN) return -1;
    out = v;
    return 1;
}

// Serves int and long fields alike: the row builder fills one of the two member pointers and the
// other stays null. Nothing is stored unless the number has passed both the 32-bit check and the
// row's limits.
int h_integer(const keyword_entry& e, std::span<const std::string> args) {
    if (!need_args(args, 1)) return 0;
    long long v = 0;
    const int rc = parse_int32(args[0].c_str(), v);
    if (rc == 0) return config_error("%s: expecting a number", args[0].c_str());
    if (rc < 0) return config_error("%s: incorrect value", args[0].c_str());
    // The cast for the message loses nothing, since parse_int32 has already confined v to 32 bits.
    if (!in_limits(v, e)) return config_error("%i: incorrect value", static_cast<int>(v));
    if (e.int_field) work().*e.int_field = static_cast<int>(v);
    if (e.long_field) work().*e.long_field = static_cast<long>(v);
    return 1;
}

// Used for loglevel and conlog. The number goes into the set first, because the logger is
// reconfigured from there.
int h_log_level(const keyword_entry& e, std::span<const std::string> args) {
    if (!h_integer(e, args)) return 0;
    reconfigure_early_logger();
    return 1;
}

int h_interval(const keyword_entry& e, std::span<const std::string> args) {
    if (!need_args(args, 1)) return 0;
    long long v = 0;
    if (!parse_interval(args[0].c_str(), v))
        return config_error("%s: expecting a time interval", args[0].c_str());
    // The INT_MAX test matters for rows whose upper limit is no_limit, where in_limits lets any
    // large value pass. For timeout, with limits 1 and no_limit, 0 fails in in_limits and
    // 3000000000 fails here.
    if (!in_limits(v, e) || v > INT_MAX || v < INT_MIN)
        return config_error("%s: incorrect value", args[0].c_str());
    work().*e.long_field = static_cast<long>(v);
    return 1;
}

// The presence of the keyword is the whole value. A switch can only be turned on, so repeating the
// line changes nothing, and a word such as "no" after it is an error.
int h_switch(const keyword_entry& e, std::span<const std::string> args) {
    if (!args.empty()) return config_error("the syntax is incorrect for '%s'", e.keyword);
    work().*e.int_field = 1;
    return 1;
}

int h_masks(const keyword_entry& e, std::span<const std::string> args) {
    if (args.empty()) return config_error("%d argument(s) required", 1);
    auto& list = work().*e.masks;
    // Appends, so several lines of the same keyword add up instead of replacing each other.
    list.insert(list.end(), args.begin(), args.end());
    return 1;
}

// Stores the position of the word in the row's choice list: for inboundcase,
// "save|upper|lower|mixed", the argument UPPER gives 1. The order of the words in the table is
// therefore part of the meaning of the stored number. A wrong argument count and an unknown word
// end in the same message.
int h_choice(const keyword_entry& e, std::span<const std::string> args) {
    if (args.size() == 1) {
        for (int i = 0;; ++i) {
            const std::string word = choice_word(e, i);
            if (word == "???") break;
            if (icase_equal(word, args[0])) {
                work().*e.int_field = i;
                return 1;
            }
        }
    }
    return config_error("the syntax is incorrect for '%s'", e.keyword);
}

// The lookup only validates the port. What is stored is the text, cut to port_max before the
// lookup so that the checked and the stored text are the same.
int h_port(const keyword_entry& e, std::span<const std::string> args) {
    if (!need_args(args, 1)) return 0;
    const std::string port = cut_text(args[0], port_max);
    if (!port_lookup(port)) return config_error("%s: bad port number", port.c_str());
    work().*e.text = port;
    return 1;
}

int h_include(const keyword_entry& e, std::span<const std::string> args) {
    if (!h_check_filename(e, args)) return 0;
    reader_state& r = reader();
    // Bounds the recursion, so a file that includes itself ends in this error instead of
    // exhausting the stack. An include is refused once eight are already open.
    if (r.depth >= 8) return config_error("too many nested include commands");
    // A copy is needed, as the nested read works on the same reader state and puts its own file
    // name and line number there.
    const std::string saved_file = r.file;
    const int saved_line = r.line;
    ++r.depth;
    const int ok = read_config_file(args[0]);
    // Lowered before the result is looked at, so the depth is balanced after a failed include too.
    --r.depth;
    if (!ok) return 0;  // the position of the failing line stays for the caller's messages
    r.file = saved_file;
    r.line = saved_line;
    return 1;
}

// Each word is one host and port pair. "[::1]:2000" gives host "[::1]" and port "2000", "*:2000"
// gives an empty host and port "2000", and "myhost" gives an empty port. The read stops at the
// first bad word, with the words before it already in the list.
int h_listen(const keyword_entry& e, std::span<const std::string> args) {
    if (args.empty()) return config_error("the syntax is incorrect for '%s'", e.keyword);
    for (const std::string& word : args) {
        std::string host, port;
        const std::size_t close = word.find(']');
        if (!word.empty() && word[0] == '[' && close != std::string::npos) {
            // The brackets stay part of the host. They are what keeps the colons of an IPv6
            // address from being taken for the start of the port.
            host = word.substr(0, close + 1);
            // After the bracket only nothing or a colon with the port may follow; "[::1]2000" is
            // an error.
            const std::string rest = word.substr(close + 1);
            if (!rest.empty() && rest[0] != ':')
                return config_error("%s: bad port number", rest.c_str());
            if (!rest.empty()) port = rest.substr(1);
        } else {
            // Without brackets the first colon divides the word, so a bare "::1" would be read as
            // an empty host with port ":1". Without any colon, substr takes the whole word as the
            // host.
            const std::size_t colon = word.find(':');
            host = word.substr(0, colon);
            if (colon != std::string::npos) port = word.substr(colon + 1);
        }
        host = cut_text(host, listen_host_max);
        port = cut_text(port, port_max);
        if (!port_lookup(port)) return config_error("%s: bad port number", port.c_str());
        // From here on "*" and a missing host, as in ":2000", are the same thing: an empty string.
        if (host == "*") host.clear();
        work().listen.push_back({host, port});
    }
    return 1;
}

// The line is an optional address type, a size, then one or more masks. "!10 *.zip *.rar" has no
// type and yields two rules for kind_all, each with size 10240 and the destructive mark.
int h_skip(const keyword_entry&, std::span<const std::string> args) {
    std::size_t i = 0;
    int kind = kind_all;
    if (i < args.size()) {
        const std::string& w = args[i];
        // The type may be left out, so the first character decides: "!", "-" or a digit can only
        // begin a size. Any other first word must be a valid address type, or the line is refused.
        const bool size_word =
            !w.empty() && (w[0] == '!' || w[0] == '-' || (w[0] >= '0' && w[0] <= '9'));
        if (!size_word) {
            if (!parse_addr_kind(w.c_str(), kind))
                return config_error("incorrect address type '%s'", w.c_str());
            ++i;
        }
    }
    if (i >= args.size()) return config_error("expecting at least one filemask");
    const char* size_text = args[i].c_str();
    bool destructive = false;
    if (*size_text == '!') {
        destructive = true;
        ++size_text;
    }
    long long size = 0;
    if (std::strcmp(size_text, "-") == 0) {
        // A lone "-", also after "!", is stored as -1, which no number on the line can produce.
        size = -1;
    } else {
        long long kb = 0;
        // all_digits comes first because parse_int32 alone would accept a negative number such as
        // "-5".
        if (!all_digits(size_text) || parse_int32(size_text, kb) != 1)
            return config_error("%s: expecting a number", args[i].c_str());
        // The word counts units of 1024 bytes. The product is formed in 64 bits, so the largest
        // accepted number, 2147483647, does not overflow.
        size = kb * 1024;
    }
    ++i;
    if (i >= args.size()) return config_error("expecting at least one filemask");
    // Each mask becomes a rule of its own with the same type, size and mark, appended in the order
    // of the line.
    for (; i < args.size(); ++i) work().skip.push_back({args[i], kind, size, destructive});
    return 1;
}

int h_skipmask(const keyword_entry&, std::span<const std::string> args) {
    const reader_state& r = reader();
    log_msg(1, "%s: line %d: warning: option skipmask is obsolete, use skip instead",
            r.file.c_str(), r.line);
    if (args.empty()) return config_error("expecting at least one filemask");
    // The same rule that "skip !0 mask" would add: all address types, size 0, destructive.
    for (const std::string& mask : args) work().skip.push_back({mask, kind_all, 0, true});
    return 1;
}

// Takes an extension, optionally preceded by an address type. All values are overwritten together,
// so the last such line wins as a whole and no type is left over from an earlier one.
int h_check_pkthdr(const keyword_entry& e, std::span<const std::string> args) {
    int kind = kind_all;
    std::string ext;
    if (args.size() == 2) {
        if (!parse_addr_kind(args[0].c_str(), kind))
            return config_error("incorrect address type '%s'", args[0].c_str());
        ext = args[1];
    } else if (args.size() == 1) {
        ext = args[0];
    } else {
        return config_error("the syntax is incorrect for '%s'", e.keyword);
    }
    // ".pkt" and "pkt" mean the same; only one leading dot is removed.
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    config_set& s = work();
    // Kept apart from the extension, which can be empty, for example when the word is just a dot.
    s.check_pkthdr_set = true;
    s.check_pkthdr_kind = kind;
    s.check_pkthdr_ext = ext;
    return 1;
}

// hide-aka (a = 1) and present-aka (a = 2).
int h_aka(const keyword_entry& e, std::span<const std::string> args) {
    if (!need_args(args, 2)) return 0;
    aka_rule rule;
    // Completion needs an own address, so these lines must come after the first address line. The
    // error has already been reported when this returns false.
    if (!parse_complete_addr(args[0], rule.addr, work())) return 0;
    rule.kind = e.a;
    rule.mask = args[1];
    // A leading "!" is a mark and not part of the pattern: "!2:*" is stored as mask "2:*" with
    // negated set.
    if (!rule.mask.empty() && rule.mask[0] == '!') {
        rule.negated = true;
        rule.mask.erase(0, 1);
    }
    work().aka_rules.push_back(std::move(rule));
    return 1;
}

int h_limit_rate(const keyword_entry&, std::span<const std::string> args) {
    std::size_t i = 0;
    int kind = kind_all;
    // The address type is optional and is recognised by trying it. If the first word is no type, i
    // stays where it is and the same word is read as the rate below.
    if (i < args.size() && parse_addr_kind(args[i].c_str(), kind)) ++i;
    if (i >= args.size()) return config_error("expecting at least one filemask");
    long rate = 0;
    const char* rest = nullptr;
    // The whole word has to be used up by the rate; any text left behind it is an error, and the
    // message shows that text.
    if (!parse_rate_text(args[i].c_str(), rate, &rest) || *rest)
        return config_error("syntax error near '%s'", rest ? rest : args[i].c_str());
    ++i;
    if (i >= args.size()) return config_error("expecting at least one filemask");
    for (; i < args.size(); ++i) work().limit_rate.push_back({args[i], kind, rate});
    return 1;
}

// flag (a = 0) and exec (a = 1).
int h_event(const keyword_entry& e, std::span<const std::string> args) {
    if (args.size() < 2) return config_error("%d argument(s) required", 2);
    std::string what = args[0];
    bool immediate = false;
    // The mark is stripped once, before the loop, so that no rule carries the "!" in its path or
    // command.
    if (!what.empty() && what[0] == '!') {
        immediate = true;
        what.erase(0, 1);
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        event_rule rule;
        if (e.a == 0) {
            rule.flag_path = what;
            rule.has_flag = true;
        } else {
            rule.command = what;
            rule.has_command = true;
        }
        rule.mask = args[i];
        rule.immediate = immediate;
        work().events.push_back(std::move(rule));
    }
    return 1;
}

// Keeps the two words as a pair, in the order of the lines, and does not interpret them here.
int h_ftrans(const keyword_entry&, std::span<const std::string> args) {
    if (!need_args(args, 2)) return 0;
    work().ftrans.push_back({args[0], args[1]});
    return 1;
}

// zallow (a = 0) and zdeny (a = 1).
int h_zrule(const keyword_entry& e, std::span<const std::string> args) {
    if (args.empty()) return config_error("at least one mask expected");
    // Both keywords feed one list, so the order in which zallow and zdeny lines are mixed in the
    // file is preserved. The row's `a` tells the two apart.
    for (const std::string& mask : args) work().zrules.push_back({mask, e.a});
    return 1;
}

// Row builders, so that the table reads as a table.
constexpr keyword_entry special(const char* kw, keyword_handler fn, dump_kind d, int a = 0) {
    keyword_entry e{kw, fn, d};
    e.a = a;
    return e;
}
// `size` is one more than the number of characters kept, see h_text.
constexpr keyword_entry text(const char* kw, std::string config_set::*f, int size,
                             dump_kind d = dump_kind::quoted) {
    keyword_entry e{kw, h_text, d};
    e.text = f;
    e.b = size;
    return e;
}
// The handler can be replaced for rows that must do more than store the name, as log does.
constexpr keyword_entry filename(const char* kw, std::string config_set::*f,
                                 keyword_handler fn = h_filename, dump_kind d = dump_kind::quoted) {
    keyword_entry e{kw, fn, d};
    e.text = f;
    e.a = 102;
    return e;
}
constexpr keyword_entry directory(const char* kw, std::string config_set::*f) {
    keyword_entry e{kw, h_directory, dump_kind::quoted};
    e.text = f;
    e.a = 100;
    return e;
}
constexpr keyword_entry port(const char* kw, std::string config_set::*f) {
    keyword_entry e{kw, h_port, dump_kind::quoted};
    e.text = f;
    return e;
}
// This overload and the next differ only in the field's type: the member pointer given in the
// table picks one, and h_integer stores into whichever pointer is set.
constexpr keyword_entry integer(const char* kw, int config_set::*f, int lo, int hi,
                                keyword_handler fn = h_integer) {
    keyword_entry e{kw, fn, dump_kind::number};
    e.int_field = f;
    e.a = lo;
    e.b = hi;
    return e;
}
constexpr keyword_entry integer(const char* kw, long config_set::*f, int lo, int hi) {
    keyword_entry e{kw, h_integer, dump_kind::number};
    e.long_field = f;
    e.a = lo;
    e.b = hi;
    return e;
}
constexpr keyword_entry interval(const char* kw, long config_set::*f, int lo, int hi) {
    keyword_entry e{kw, h_interval, dump_kind::interval};
    e.long_field = f;
    e.a = lo;
    e.b = hi;
    return e;
}
constexpr keyword_entry yes(const char* kw, int config_set::*f) {
    keyword_entry e{kw, h_switch, dump_kind::yes_no};
    e.int_field = f;
    return e;
}
constexpr keyword_entry masks(const char* kw, std::vector<std::string> config_set::*f) {
    keyword_entry e{kw, h_masks, dump_kind::masks};
    e.masks = f;
    return e;
}
// `words` lists the choices separated by "|"; the position of a word is the number stored in the
// field.
constexpr keyword_entry choice(const char* kw, int config_set::*f, const char* words,
                               dump_kind d = dump_kind::choice) {
    keyword_entry e{kw, h_choice, d};
    e.int_field = f;
    e.choices = words;
    return e;
}

using cs = config_set;
// The order of the rows is visible in the dump, so a new row's place matters. Keywords must be
// written in lower case, since keyword_find compares their first letter with a lower-cased one,
// and must be unique, since only the first match is found. Limits are in the unit of the field, so
// tzoff ranges over 43200 seconds, twelve hours, either way.
constexpr keyword_entry table[] = {
    special("include", h_include, dump_kind::include),
    filename("passwords", &cs::passwords, h_filename, dump_kind::hidden),
    filename("log", &cs::log, h_log_file),
    integer("loglevel", &cs::loglevel, 0, no_limit, h_log_level),
    integer("conlog", &cs::conlog, 0, no_limit, h_log_level),
    filename("binlog", &cs::binlog),
    filename("fdinhist", &cs::fdinhist),
    filename("fdouthist", &cs::fdouthist),
    interval("tzoff", &cs::tzoff, -43200, 43200),
    special("domain", handle_domain, dump_kind::domain),
    special("address", handle_address, dump_kind::address),
    text("sysname", &cs::sysname, 120),
    text("bindaddr", &cs::bindaddr, 42),
    special("listen", h_listen, dump_kind::hidden),
    text("sysop", &cs::sysop, 120),
    text("location", &cs::location, 120),
    text("nodeinfo", &cs::nodeinfo, 120),
    port("iport", &cs::iport),
    port("oport", &cs::oport),
    interval("rescan-delay", &cs::rescan_delay, 1, no_limit),
    interval("call-delay", &cs::call_delay, 1, no_limit),
    interval("timeout", &cs::timeout, 1, no_limit),
    integer("oblksize", &cs::oblksize, 128, 32767),
    integer("maxservers", &cs::maxservers, 0, no_limit),
    integer("maxclients", &cs::maxclients, 0, no_limit),
    directory("inbound", &cs::inbound),
    directory("inbound-nonsecure", &cs::inbound_nonsecure),
    directory("temp-inbound", &cs::temp_inbound),
    special("node", handle_node, dump_kind::node),
    special("defnode", handle_defnode, dump_kind::defnode),
    yes("kill-dup-partial-files", &cs::kill_dup_partial_files),
    interval("kill-old-partial-files", &cs::kill_old_partial_files, 1, no_limit),
    interval("kill-old-bsy", &cs::kill_old_bsy, 1, no_limit),
    yes("percents", &cs::percents),
    integer("minfree", &cs::minfree, 0, no_limit),
    integer("minfree-nonsecure", &cs::minfree_nonsecure, 0, no_limit),
    special("flag", h_event, dump_kind::flag, 0),
    special("exec", h_event, dump_kind::exec, 1),
    yes("printq", &cs::printq),
    integer("try", &cs::try_, 0, 65535),
    interval("hold", &cs::hold, 0, no_limit),
    interval("hold-skipped", &cs::hold_skipped, 0, no_limit),
    yes("backresolv", &cs::backresolv),
    filename("pid-file", &cs::pid_file),
    text("proxy", &cs::proxy, 1065, dump_kind::tunnel),
    text("socks", &cs::socks, 1065, dump_kind::tunnel),
    special("ftrans", h_ftrans, dump_kind::ftrans),
    yes("send-if-pwd", &cs::send_if_pwd),
    text("root-domain", &cs::root_domain, 1025),
    yes("prescan", &cs::prescan),
    interval("connect-timeout", &cs::connect_timeout, 0, no_limit),
    directory("filebox", &cs::filebox),
    directory("brakebox", &cs::brakebox),
    yes("deletebox", &cs::deletebox),
    special("skip", h_skip, dump_kind::skip),
    special("skipmask", h_skipmask, dump_kind::skip),
    choice("inboundcase", &cs::inboundcase, "save|upper|lower|mixed"),
    yes("deletedirs", &cs::deletedirs),
    masks("overwrite", &cs::overwrite),
    choice("dont-send-empty", &cs::dont_send_empty, "no|arcmail|yes", dump_kind::hidden),
    choice("rename-style", &cs::rename_style, "postfix|extenstion"),
    special("share", handle_share, dump_kind::share),
    special("check-pkthdr", h_check_pkthdr, dump_kind::check_pkthdr),
    yes("aso", &cs::aso),
    masks("nolog", &cs::nolog),
    special("hide-aka", h_aka, dump_kind::hide_aka, 1),
    special("present-aka", h_aka, dump_kind::present_aka, 2),
    integer("zlevel", &cs::zlevel, 0, 9),
    integer("zminsize", &cs::zminsize, 0, no_limit),
    special("zallow", h_zrule, dump_kind::zallow, 0),
    special("zdeny", h_zrule, dump_kind::zdeny, 1),
    special("limit-rate", h_limit_rate, dump_kind::limit_rate),
    interval("handshake-timeout", &cs::handshake_timeout, 0, no_limit),
    integer("max-handshakes-per-ip", &cs::max_handshakes_per_ip, 0, no_limit),
    interval("exec-timeout", &cs::exec_timeout, 0, no_limit),
    yes("shared-outbound", &cs::shared_outbound),
};

}  // namespace

// The flag is shared by the whole process, not kept per read.
void config_set_early_logging(bool on) {
    early_logging.store(on, std::memory_order_relaxed);
}

// Refers to static data, so the span and pointers to its rows stay valid for the whole run.
std::span<const keyword_entry> keyword_table() {
    return table;
}

// `word` must not be null. An empty word has a NUL as its first character, which no keyword starts
// with, so it finds nothing.
const keyword_entry* keyword_find(const char* word) {
    // Keywords are lower case: a first letter that differs rules a row out
    // without the full comparison.
    const char first =
        (*word >= 'A' && *word <= 'Z') ? static_cast<char>(*word - 'A' + 'a') : *word;
    // The comparison covers the whole word, so "LogLevel" passes over the row "log" and stops at
    // "loglevel"; abbreviations do not match.
    for (const keyword_entry& e : table)
        if (e.keyword[0] == first && icase_compare(e.keyword, word) == 0) return &e;
    return nullptr;
}

}  // namespace zorvik
