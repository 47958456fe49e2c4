// A daemon started in the background by a shell script inherits SIGINT and
// SIGQUIT as ignored; it takes them back at once, so that a SIGINT that
// comes while it still reads its configuration is not lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "support/config_writer.h"
#include "support/process.h"
#include "support/scoped_fd.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

// The signals process `pid` ignores, as the bit mask of /proc (bit n-1 for
// signal n); false when it cannot be read.
bool ignored_signals(int pid, std::uint64_t& mask) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) != 0) continue;
        mask = std::stoull(line.substr(7), nullptr, 16);
        return true;
    }
    return false;
}

bool ignores(std::uint64_t mask, int sig) {
    return (mask >> (sig - 1)) & 1u;
}

TEST(DaemonStartSignals, SigintInheritedAsIgnoredIsNotLost) {
    temp_tree tree;
    config_writer cfg(tree);
    // The configuration ends in a named pipe: the daemon waits there, in
    // the middle of its start, for as long as the test wants.
    const std::string fifo = tree.path("rest.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    cfg.line("include " + config_quote(fifo));
    const std::string conf = cfg.write();

    // As a script's "zorvik ... &" leaves it: SIGINT and SIGQUIT ignored.
    process_options o =
        with_args({"-c", "trap '' INT QUIT; exec \"$0\" -s \"$1\"", zorvik_binary(), conf});
    o.stdio = stdio_mode::null;
    o.cwd = tree.root();
    process zorvik("/bin/sh", o);

    // Once the daemon has the pipe open for reading, it is reading its
    // configuration.
    scoped_fd writer;
    ASSERT_TRUE(wait_until(
        [&] {
            writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return writer.valid();
        },
        milliseconds(15000), "the daemon reading its configuration"));
    std::uint64_t mask = 0;
    ASSERT_TRUE(ignored_signals(zorvik.pid(), mask));
    EXPECT_FALSE(ignores(mask, SIGINT)) << "SIGINT is still ignored";
    EXPECT_FALSE(ignores(mask, SIGQUIT)) << "SIGQUIT is still ignored";

    // Not yet able to shut down in order, the daemon ends at once.
    zorvik.signal(SIGINT);
    const exit_status st = zorvik.wait(milliseconds(15000));
    EXPECT_TRUE(st.signaled && st.signal == SIGINT) << "got " << st.describe();
}

}  // namespace
}  // namespace zorvik::test
