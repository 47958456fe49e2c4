/*
 * Turns the argument vector into the process-wide options and renders it back as text for the log.
 * The scanner hands out one option letter per call and keeps its place in g_scan, so parse_args
 * can loop over it until it gets -1 and store each letter's effect in opts(). The index the
 * scanner stops at then names the configuration. Because g_scan and opts() outlive a call, a
 * second scan needs scan_reset() first and adds to the options already set. The usage, version and
 * image writers stand apart and use none of the scanner's state.
 */
#include "startup/cmdline.h"

#include <cstdlib>
#include <cstring>

#include "foundations/exit_status.h"
#include "foundations/logging.h"
#include "net/process_state.h"
#include "foundations/strings.h"
#include "foundations/version.h"

namespace zorvik {

scan_state g_scan;

void scan_reset() {
    g_scan = scan_state{};
}

namespace {

// Null for an index outside the arguments, so callers may look one word ahead without a bounds
// check of their own.
const char* word_at(int argc, char* const* argv, int i) {
    return argv != nullptr && i >= 0 && i < argc ? argv[i] : nullptr;
}

void scanner_error(char* const* argv, const char* what, char letter) {
    if (!g_scan.print_errors) return;
    const char* path = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    std::fprintf(stderr, "%s%s%c\n", path, what, letter);
}

// Moves on to the next word.
void next_word() {
    // Index and position change together: a position left over from a longer word could point past
    // the end of the next one. Position 1 skips the leading '-'.
    ++g_scan.index;
    g_scan.pos = 1;
}

}  // namespace

int scan_option(int argc, char* const* argv, const char* letters) {
    scan_state& s = g_scan;
    s.arg = nullptr;
    const char* word = word_at(argc, argv, s.index);
    if (word == nullptr) return -1;
    // Only the start of a word can end the options. Further in, a '-' is read as a letter like the
    // others.
    if (s.pos == 1) {
        if (word[0] != '-') return -1;  // also the empty word
        if (word[1] == '\0') {
            next_word();
            s.last = '-';
            return '-';
        }
        if (word[1] == '-' && word[2] == '\0') {
            next_word();
            return -1;
        }
    }

    // Never the terminator: whenever the last letter of a word has been read, next_word() is
    // called before returning, and a lone "-" was handled above.
    const char letter = word[s.pos++];
    // The cast keeps bytes above 127 from turning negative, where 0xFF would look like the -1 that
    // ends the options.
    s.last = static_cast<unsigned char>(letter);
    const bool word_done = word[s.pos] == '\0';
    // The colon is only a marker in the table, yet strchr would find it, so it is refused first.
    const char* entry = letter != ':' ? std::strchr(letters, letter) : nullptr;
    if (entry == nullptr) {
        scanner_error(argv, ": illegal option -- ", letter);
        // After an illegal letter in mid-word the scan resumes with the letter behind it.
        if (word_done) next_word();
        return '?';
    }
    if (entry[1] != ':') {
        if (word_done) next_word();
        return s.last;
    }
    if (!word_done) {
        // The rest of the word is the argument: "-qPx" yields 'q', then 'P' with "x".
        s.arg = word + s.pos;
    } else if (const char* following = word_at(argc, argv, s.index + 1)) {
        // The following word is taken whatever it starts with, so "-P -q" makes "-q" the argument.
        // Index now stands on the argument, and next_word() below steps past it: with "-P" at 1
        // and its argument at 2, scanning resumes at 3.
        ++s.index;
        s.arg = following;
    } else {
        scanner_error(argv, ": option requires an argument -- ", letter);
        next_word();
        return '?';
    }
    next_word();
    return s.last;
}

std::string program_name(int argc, char* const* argv) {
    const char* path = word_at(argc, argv, 0);
    return base_name(path != nullptr ? path : "zorvik");
}

namespace {

struct service_word {
    const char* word;
    int command;
};
// No entry may use 0, which means "no command" in parse_args, or -4, which marks a process running
// as the service.
constexpr service_word service_words[] = {
    {"status", 4}, {"start", 2}, {"stop", -2}, {"restart", 3}, {"install", 1}, {"uninstall", -1},
};

[[noreturn]] void end_on_bad_option() {
    std::exit(exit_usage);
}

}  // namespace

const char* parse_args(int argc, char** argv) {
    options& o = opts();
    const std::string prog = program_name(argc, argv);

    for (;;) {
        // The word the next letter comes from; the scanner stays on it until
        // all its letters are read.
        const char* word = word_at(argc, argv, g_scan.index);
        const int c = scan_option(argc, argv, option_letters);
        if (c == -1) break;
        switch (c) {
            case '-':
                // "--help" arrives as '-' because the letter table holds "-:", with "help" as its
                // argument. The whole word is compared since a lone "-" comes here too, with a
                // null argument.
                if (word != nullptr && std::strcmp(word, "--help") == 0) usage();
                log_msg(0, "%s: %s: unknown command line switch", prog.c_str(),
                        word != nullptr ? word : "-");
                break;
            case 'C':
                o.watch_config = 1;
                break;
            case 'c':
                o.client = 1;
                break;
            case 'p':
                o.client = 1;
                o.poll_quit = 1;
                break;
            case 's':
                o.server = 1;
                break;
            case 'P':
                // Only collected here; the polls are made once the configuration has been read.
                o.poll_nodes.emplace_back(g_scan.arg);
                break;
            case 'q':
                o.quiet = 1;
                break;
            case 'v':
                ++o.verbose;
                break;
            case 'd':
                ++o.dump_config;
                break;
            case 'm':
                o.no_cram = 1;
                o.no_crypt = 1;
                break;
            case 'r':
                o.no_crypt = 1;
                break;
            case 'n':
                o.no_run = 1;
                break;
            case 'h':
                usage();
            case 'i':
                o.stdio_session = 1;
                break;
            case 'f':
                o.remote_node = g_scan.arg;
                o.has_remote_node = true;
                break;
            case 'a':
                o.remote_ip = g_scan.arg;
                o.has_remote_ip = true;
                break;
            case 'T':
                o.tray = 1;
                break;
            case 'S':
                if (o.has_service_name) {
                    log_msg(0, "%s: '-S %s': service name specified before, can't overwrite!",
                            prog.c_str(), g_scan.arg);
                }
                o.service_name = g_scan.arg;
                // The flag, not the text, records that a name was given, so an empty one counts as
                // well.
                o.has_service_name = true;
                break;
            case 't': {
                if (o.service_cmd == -4) break;  // running as the service: its own command
                if (o.service_cmd != 0) log_msg(0, "%s: multiple '-t' switch", prog.c_str());
                int command = 0;
                for (const service_word& w : service_words) {
                    if (std::strcmp(g_scan.arg, w.word) == 0) command = w.command;
                }
                if (command == 0) {
                    log_msg(0, "%s: '-t': invalid argument '%s'", prog.c_str(), g_scan.arg);
                }
                o.service_cmd = command;
                break;
            }
            case '?':
                // "-?" is a request; a '?' with another last letter is the
                // scanner's error, already reported.
                if (g_scan.last == '?') {
                    // '?' is in the letter table, so "-?" leaves last at '?', while a failed "-x"
                    // leaves 'x'. The break leaves only the switch, and scanning goes on.
                    o.no_run = 1;
                    break;
                }
                end_on_bad_option();
            default:  // "-u" and anything the table above does not handle
                end_on_bad_option();
        }
    }

    // Options behind the name are not scanned: in "conf -v" the "-v" counts as an extra parameter.
    const char* name = word_at(argc, argv, g_scan.index);
    if (name != nullptr && word_at(argc, argv, g_scan.index + 1) != nullptr) {
        log_msg(1, "Extra parameters ignored");
    }
    return name;
}

void write_usage(FILE* out) {
    std::fputs(
        "usage: zorvik [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config\n"
        "  -C       reload on config change\n"
        "  -c       run client only\n"
        "  -i       run server on stdin/stdout pipe (by inetd or other)\n"
        "  -f node  run server protected session with this node\n"
        "  -a ip    assume remote address when running with '-i' switch\n"
        "  -T       minimize to Tray\n"
        "  -t cmd   (start|stop|restart|status|install|uninstall) service\n"
        "  -S name  set WindowsNT service name\n",
        out);
    std::fputs(
        "  -P node  poll a node\n"
        "  -p       run client only, poll, quit\n"
        "  -q       be quiet\n"
        "  -r       disable crypt traffic\n"
        "  -s       run server only\n"
        "  -v       be verbose / dump version and quit\n"
        "  -vv      dump version with compilation flags and quit\n"
        "  -d       dump parsed config and exit\n"
        "  -m       disable CRAM-MD5 authorization\n"
        "  -n       don't run zorvik-client and zorvik-server (check config, make polls)\n"
        "  -h       print this help\n",
        out);
}

void usage() {
    write_usage(stdout);
    std::fflush(stdout);
    std::exit(exit_usage);
}

std::string compilation_words() {
// Two levels are needed: the outer macro expands its argument before the inner one quotes it. With
// one, the text would read "__GNUC__" instead of the number.
#define ZORVIK_STR2(x) #x
#define ZORVIK_STR(x) ZORVIK_STR2(x)
#if defined(__clang__)
    // Tested before GCC because clang defines __GNUC__ as well.
    std::string words = "clang " ZORVIK_STR(__clang_major__) "." ZORVIK_STR(
        __clang_minor__) "." ZORVIK_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
    std::string words = "gcc " ZORVIK_STR(__GNUC__) "." ZORVIK_STR(__GNUC_MINOR__) "." ZORVIK_STR(
        __GNUC_PATCHLEVEL__);
#else
    std::string words = "unknown compiler";
#endif
#undef ZORVIK_STR
#undef ZORVIK_STR2
    // The build links the libraries dynamically unless told otherwise.
#if defined(ZORVIK_STATIC_LINK)
    words += ", static";
#else
    words += ", dynamic";
#endif
    return words;
}

void write_version(FILE* out, int verbose) {
    std::fprintf(out, "Zorvik %s (%s%s)\n", version_text, build_date_time(), os_tag());
    if (verbose >= 2) {
        std::fprintf(out,
                     "Compilation flags: %s, zlib, bzlib2, https, ntlm, amiga_4d_outbound, bwlim, "
                     "ipv6.\n",
                     compilation_words().c_str());
        std::fputs("Facilities: fts5004 ipv6 \n", out);
    }
}

void cmdline_image(char* buf, std::size_t size, int argc, char* const* argv) {
    if (size <= 5) {
        log_msg(0, "%s: %i: %s: assertion failed", "tools", __LINE__, "sizeof_buf > 5");
        return;
    }
    std::size_t used = 0;
    auto put = [&](char ch) {
        // Keeps one byte free for the terminator and drops what no longer fits. With size 8, the
        // arguments ab and "c d" need 9 characters; the first 7 stay and the closing quote is
        // lost.
        if (used + 1 < size) buf[used++] = ch;
    };
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        const char* arg = argv[i];
        // Without quotes an empty argument would show only as a stray space.
        bool quote = arg[0] == '\0';
        for (const char* p = arg; *p != '\0' && !quote; ++p) {
            // Space is 32 and so forces quotes. Without the cast, bytes above 127 would be
            // negative where char is signed and force them too.
            quote = static_cast<unsigned char>(*p) < 33;
        }
        put(' ');
        if (quote) put('"');
        for (const char* p = arg; *p != '\0'; ++p) put(*p);
        if (quote) put('"');
    }
    buf[used] = '\0';
}

std::string cmdline_image(int argc, char* const* argv) {
    char buf[128];
    cmdline_image(buf, sizeof buf, argc, argv);
    return buf;
}

}  // namespace zorvik
