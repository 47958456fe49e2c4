/*
 * Runs the status tool from arguments to exit code: parse the options, read the configuration,
 * gather the report, format it as text or JSON and write it to standard output. Errors go to
 * standard error, and the exit code is 1 for any failure and 0 otherwise. Parsing is apart from
 * the run and prints nothing, handing its error text back to the caller.
 */
#include "status/status_cli.h"

#include <cstdio>
#include <cstring>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/error_text.h"
#include "foundations/strings.h"
#include "foundations/timeutil.h"
#include "platform/clock.h"
#include "status/link_report.h"
#include "status/status_output.h"

namespace zorvik {

namespace {

constexpr const char usage_text[] = "usage: zorvik-status [--json] [--history N] CONFIG\n";
// More records than any history file holds in practice; a bound on the
// number only.
constexpr std::uint64_t history_max = 1000000000;

// Accepts 0 to history_max inclusive and leaves `out` alone on failure. The first character must
// be a digit, which rules out a sign or a leading blank; null stands for a missing argument.
bool parse_count(const char* text, std::size_t& out) {
    std::uint64_t n = 0;
    if (text == nullptr || *text < '0' || *text > '9' || !parse_u64(text, n) || n > history_max)
        return false;
    out = static_cast<std::size_t>(n);
    return true;
}

// The whole output in one write, so that a failure shows.
bool write_out(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    // Output may still sit in the stdio buffer after fwrite succeeds, so a full disk can first
    // show here.
    return std::fflush(stdout) == 0;
}

}  // namespace

bool parse_status_args(int argc, const char* const* argv, status_options& out, std::string& error) {
    // Starts from defaults, so nothing of an earlier parse remains. After a failure `out` may be
    // partly filled.
    out = status_options{};
    bool options_end = false;
    bool have_config = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" counts as a file name, as does anything after "--", even with a leading dash.
        if (!options_end && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                options_end = true;
            } else if (std::strcmp(arg, "--json") == 0) {
                out.json = true;
            } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
                out.help = true;
            } else if (std::strcmp(arg, "--history") == 0 ||
                       std::strncmp(arg, "--history=", 10) == 0) {
                // "--history" has 9 characters, so arg[9] is '=' in the joined form and the
                // terminating zero in the other. "--history=5" reads from arg + 10; "--history 5"
                // takes the next argument and moves i past it, so it isn't read as the
                // configuration file.
                const char* count = arg[9] == '=' ? arg + 10 : (i + 1 < argc ? argv[++i] : nullptr);
                std::size_t n = 0;
                if (!parse_count(count, n)) {
                    error = "--history needs a number of sessions";
                    return false;
                }
                out.history = n;
            } else {
                error = std::string("unknown option ") + arg;
                return false;
            }
            continue;
        }
        if (have_config) {
            error = "only one configuration file can be given";
            return false;
        }
        out.config = arg;
        have_config = true;
    }
    // Help needs no configuration, but it doesn't end the parsing: a bad option beside it still
    // fails.
    if (!have_config && !out.help) {
        error = "the configuration file must be given";
        return false;
    }
    return true;
}

int status_main(int argc, char** argv) {
    status_options o;
    std::string error;
    if (!parse_status_args(argc, argv, o, error)) {
        std::fprintf(stderr, "zorvik-status: %s\n%s", error.c_str(), usage_text);
        return 1;
    }
    // Requested help goes to standard output with exit code 0, unlike the usage text after an
    // error.
    if (o.help) return write_out(usage_text) ? 0 : 1;

    platform::reload_time_zone();
    // The reader's own messages (file and line) go to standard error; the
    // daemon's log file is not touched.
    config_set_early_logging(false);
    const std::unique_ptr<config_set> config = config_read(o.config);
    if (config == nullptr) {
        std::fprintf(stderr, "zorvik-status: cannot read the configuration %s\n", o.config.c_str());
        return 1;
    }
    const status_report report = gather_status(*config, now_utc());
    const std::string text =
        o.json ? status_json(report, o.history) : status_text(report, o.history);
    // The error text is fetched right after the failed write, before another call can replace the
    // system's last error.
    if (!write_out(text)) {
        std::fprintf(stderr, "zorvik-status: cannot write the report: %s\n",
                     last_error_text().c_str());
        return 1;
    }
    return 0;
}

}  // namespace zorvik
