/*
 * Turns names, command lines and state codes into the strings a Windows service needs, working
 * from the arguments alone. service_arguments filters the installing command line, args_block
 * packs such a list into one buffer, and split_args_block recovers the list from it. wait_done and
 * wait_pause_ms are the two decisions of a polling loop that the caller runs.
 */
#include "windows/service_names.h"

#include <cstring>

namespace zorvik::service {

std::string service_key_path(const std::string& key_name) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + key_name;
}

std::string parameters_key_path(const std::string& key_name) {
    return service_key_path(key_name) + "\\Parameters";
}

std::string key_name_from_display(const std::string& display) {
    std::string key = display;
    for (char& c : key) {
        switch (c) {
            case ' ':
                c = '_';
                break;
            case ',':
            case '/':
                c = '-';
                break;
            case '\\':
                c = '=';
                break;
            default:
                break;
        }
    }
    return key;
}

std::vector<std::string> service_arguments(const std::string& program_path, int argc,
                                           char* const* argv) {
    std::vector<std::string> out{program_path};
    // Starts at 1 because program_path stands in for argv[0].
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-i") == 0 || std::strcmp(a, "-u") == 0) continue;
        // Whole words are compared before prefixes: "-S" also matches the prefix test below, which
        // would leave its argument in the list. {"-S", "two", "-tstart", "cfg"} keeps just "cfg".
        if (std::strcmp(a, "-t") == 0 || std::strcmp(a, "-S") == 0) {
            ++i;  // and its argument
            continue;
        }
        if (std::strncmp(a, "-t", 2) == 0 || std::strncmp(a, "-S", 2) == 0) continue;
        out.emplace_back(a);
    }
    return out;
}

std::string args_block(const std::vector<std::string>& args) {
    std::string block;
    for (const std::string& a : args) {
        block += a;
        block += '\0';
    }
    // An empty list gives a single NUL, which splits back to an empty list.
    block += '\0';
    return block;
}

std::vector<std::string> split_args_block(const char* data, std::size_t size) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < size) {
        std::size_t end = at;
        while (end < size && data[end] != '\0') ++end;
        if (end == at) break;  // the empty string that ends the block
        out.emplace_back(data + at, end - at);
        // Steps over the NUL. Without a final NUL the last string is still taken, and `at` becomes
        // size + 1, which ends the loop.
        at = end + 1;
    }
    return out;
}

const char* state_text(long state) {
    switch (state) {
        case 1:
            return "but is stopped";
        case 2:
            return "and start in progress";
        case 3:
            return "and stop in progress";
        case 4:
            return "and is running";
        case 5:
            return "and continue in progress from pause";
        case 6:
            return "and pause in progress";
        case 7:
            return "and is paused";
        case -2:
            return "but status is unknown (query status error)";
        case -1:
            return "and status is 'no change'";
        default:
            return "but status is unknown";
    }
}

// With wanted 4, a state of 4 is not enough in round 2 but is in round 3; state 0 ends the wait in
// any round.
bool wait_done(int round, long state, long wanted) {
    return state == 0 || (state == wanted && round > 2);
}

int wait_pause_ms(int round) {
    return round <= 3 ? 100 : 300;
}

}  // namespace zorvik::service
