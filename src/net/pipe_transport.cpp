#include "net/pipe_transport.h"

#include <string_view>
#include <vector>

#include "config/config_reader.h"
#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zorvik {
namespace {

// A command holding any of these is handed to the shell whole; others are
// split into words and run directly.
constexpr std::string_view shell_characters = "\"'\\%<>|&^@";

}  // namespace

long pipe_spawn(const std::string& command, int* to_child, int* from_child, int* from_stderr) {
    platform::command_spec how;
    if (command.find_first_of(shell_characters) != std::string::npos) {
        how = platform::command_spec::shell(command);
    } else {
        split_options words_opt;
        words_opt.max_words = -1;  // every word is an argument; none is dropped
        std::vector<std::string> words = config_split_words(command, words_opt);
        if (words.empty()) {
            log_msg(1, "Cannot execute '%s': %s", command.c_str(),
                    system_error_text(platform::invalid_argument_code()).c_str());
            return -1;
        }
        how = platform::command_spec::program(std::move(words));
    }

    // The pipes are given to the child by the spawn itself; this process's
    // own standard streams are never swapped, so other threads may go on
    // writing to the console meanwhile.
    platform::piped_child child;
    platform::spawn_stage failed = platform::spawn_stage::none;
    const int rc = platform::spawn_piped(how, to_child != nullptr, from_child != nullptr,
                                         from_stderr != nullptr, child, failed);
    if (rc != 0) {
        const std::string why = system_error_text(rc);
        switch (failed) {
            case platform::spawn_stage::stdin_pipe:
                log_msg(1, "Cannot create input pipe (stdin): %s", why.c_str());
                break;
            case platform::spawn_stage::stdout_pipe:
                log_msg(1, "Cannot create output pipe (stdout): %s", why.c_str());
                break;
            case platform::spawn_stage::stderr_pipe:
                log_msg(1, "Cannot create error pipe (stderr): %s", why.c_str());
                break;
            case platform::spawn_stage::none:
            case platform::spawn_stage::start:
                log_msg(1, "Cannot execute '%s': %s", command.c_str(), why.c_str());
                break;
        }
        return -1;
    }
    log_msg(2, "External command '%s' started, pid %i", command.c_str(), child.pid);
    if (to_child != nullptr) *to_child = child.to_stdin.release();
    if (from_child != nullptr) *from_child = child.from_stdout.release();
    if (from_stderr != nullptr) *from_stderr = child.from_stderr.release();
    return child.pid;
}

}  // namespace zorvik
