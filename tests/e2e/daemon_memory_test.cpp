// A daemon whose address space is capped (ulimit -v) under a flood of
// connections: when memory runs out, the affected sessions end and the
// daemon goes on (or, where nothing smaller can give up, it ends through the
// fatal message with status 1); it never aborts on an uncaught exception.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"

namespace zorvik::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// About 100 MB: a few dozen sessions fit, the flood does not.
constexpr int address_space_kb = 100000;
constexpr int most_connections = 900;

TEST(DaemonMemory, SessionsEndAloneWhenTheAddressSpaceRunsOut) {
    if (sanitized)
        GTEST_SKIP() << "a sanitizer reserves far more address space than the cap allows";
    daemon_site site({"2:5020/1"});
    site.cfg.node("2:5020/2@fidonet - secret");
    site.cfg.loglevel = 4;
    site.cfg.line("maxservers 2000");
    // The flood comes from one address: no limit on its logins in progress.
    site.cfg.line("max-handshakes-per-ip 0");
    process_options o;
    o.args = {"-c", "ulimit -v " + std::to_string(address_space_kb) + " && exec \"$0\" \"$@\"",
              zorvik_binary(), "-s", site.cfg.write()};
    o.stdio = stdio_mode::null;
    o.cwd = site.tree.root();
    site.proc = std::make_unique<process>("/bin/sh", o);
    ASSERT_TRUE(site.listening());

    // Connections that never speak, until the daemon runs short of memory
    // (or of threads, which is the same shortage of address space).
    log_watch log = site.log();
    const std::string short_of_memory =
        "^(Not enough memory \\(std::bad_alloc\\): the session ends|servmgr branch\\(\\): "
        "cannot branch out)$";
    std::vector<scoped_fd> flood;
    bool ran_short = false;
    while (!ran_short && static_cast<int>(flood.size()) < most_connections &&
           site.proc->running()) {
        std::string why;
        scoped_fd c = connect_tcp("127.0.0.1", site.port, milliseconds(5000), &why);
        if (!c.valid()) break;
        flood.push_back(std::move(c));
        if (flood.size() % 50 == 0) ran_short = static_cast<bool>(log.has(short_of_memory));
    }
    ran_short = ran_short || wait_for([&] { return static_cast<bool>(log.has(short_of_memory)); },
                                      milliseconds(20000));
    EXPECT_TRUE(ran_short) << "the daemon never ran short with " << flood.size() << " connections\n"
                           << log.dump();
    flood.clear();

    // The memory the flood's sessions held is back: a real session runs.
    const auto real_session = [&] {
        scoped_fd c = connect_tcp("127.0.0.1", site.port, milliseconds(2000));
        if (!c.valid()) return false;
        frame_peer probe(std::move(c));
        probe.set_timeout(milliseconds(10000));
        caller_script me;
        me.password = "secret";
        handshake h;
        if (!play_caller(probe, me, h) || !probe.await(M_EOB, text_match::any())) return false;
        return static_cast<bool>(probe.send_command(M_EOB, "")) &&
               static_cast<bool>(probe.read_until_close());
    };
    const bool served =
        wait_for([&] { return !site.proc->running() || real_session(); }, milliseconds(60000));
    if (!site.proc->running()) {
        // Only the fatal way out is allowed, never an abort.
        EXPECT_TRUE(exited_with(site.proc->wait(exit_limit), 1));
        EXPECT_TRUE(log.has("^Not enough memory \\(std::bad_alloc\\)$")) << log.dump();
        return;
    }
    ASSERT_TRUE(served) << log.dump();
    EXPECT_TRUE(log.wait_for("^done \\(from 2:5020/2@fidonet, OK, ", milliseconds(20000)));
    EXPECT_TRUE(exited_with(site.stop(), 0));
}

}  // namespace
}  // namespace zorvik::test
