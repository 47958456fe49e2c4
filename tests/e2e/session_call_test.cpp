// The calling side: session_run in this process calls over a socketpair,
// against a child `zorvik -i` or against the scripted answerer.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "net/session_driver.h"
#include "outbound/busy_flags.h"
#include "protocol/session.h"
#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "transfer_util.h"
#include "unit/protocol/log_capture.h"

namespace zorvik::test {
namespace {

// Well above the 5 second session timeout both sides are given, so a session that ends by its own
// timeout still counts as an exit and not as a hang.
constexpr milliseconds exit_limit{15000};

// Our side: 2:5020/2 calling 2:5020/1 with the node line given.
struct caller_env {
    // The order of these members matters: `cfg` is built from `tree`, and destruction runs
    // backwards, so the directory outlives what was set up in it.
    temp_tree tree;
    config_writer cfg{tree};
    std::unique_ptr<config_set> config;

    // Everything must be in `cfg` before `cfg.write()`, because `config_read` parses the file as
    // it stands at that moment. Extra `lines` go last, after the common ones. A bad configuration
    // throws because gtest's ASSERT macros cannot be used in a constructor.
    explicit caller_env(const std::string& node_rest, const std::vector<std::string>& lines = {}) {
        cfg.addresses = {"2:5020/2@fidonet"};
        cfg.log.clear();
        cfg.loglevel = -1;
        cfg.node("2:5020/1@fidonet " + node_rest);
        cfg.line("timeout 5");
        cfg.line("try 3");
        for (const std::string& l : lines) cfg.line(l);
        config = config_read(cfg.write());
        if (config == nullptr) throw std::runtime_error("caller configuration");
    }
    // `config` can be dereferenced without a check: when the constructor throws, this destructor
    // does not run. The body runs before the members are destroyed, so the outbound directory is
    // still there when the flags are removed.
    ~caller_env() { bsy_remove_all(platform::system_env(), *config); }
    node_rec* called() {
        fido_addr a;
        EXPECT_TRUE(fido_addr_parse("2:5020/1@fidonet", a, config->domains));
        return config->nodes.get(a);
    }
    // Calls over `fd` (both directions).
    void call(int fd) {
        // The session runs to its end in the calling thread and the descriptor stays open
        // afterwards. A test that plays the other end itself therefore needs a second thread, and
        // closes the descriptor after the call.
        session_params p;
        p.in = p.out = fd;
        p.to = called();
        session_run(p, *config);
    }
};

// The answering `zorvik -i` (2:5020/1) on the other end.
struct answerer_env {
    temp_tree tree;
    config_writer cfg{tree};
    std::unique_ptr<process> zorvik;

    // The node line must be added before the process starts, as the child is handed the written
    // file. `zorvik` is declared last and so is destroyed first, while its configuration and log
    // directory still exist.
    answerer_env(const std::string& node_rest, std::vector<std::string> args = {}) {
        cfg.node("2:5020/2@fidonet " + node_rest);
        cfg.line("timeout 5");
        zorvik =
            std::make_unique<process>(zorvik_binary(), stdio_session(cfg.write(), std::move(args)));
    }
    log_watch log() const { return log_watch(cfg.log_path()); }
};

// The answerer is started with `-m` in both cases; only the caller's `-md` decides whether the
// missing CRAM-MD5 ends the call or the plain password is sent. Each outcome is checked in both
// logs: ours through the capture in this process, the child's through its log file.
TEST(CallingSide, CramMd5RequiredByTheCallerAgainstAnAnswererWithout) {
    struct Case {
        const char* what;
        std::string our_node;
        std::string line;  // ours
        std::string done;
    } cases[] = {
        {"-md against -m: the call ends", "- secret -md", "CRAM-MD5 is not supported by remote",
         "failed"},
        {"no -md against -m: plain password", "- secret", "pwd protected session (plain text)",
         "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that the counts of exactly 1 below do not include lines
        // from the case before.
        test_log::log_capture log;
        caller_env us(c.our_node);
        answerer_env them("- secret", {"-m"});
        us.call(them.zorvik->stdio_fd());
        // Our end is closed before the wait, so the child cannot be left waiting for input from a
        // caller that has finished.
        them.zorvik->close_stdio();
        EXPECT_TRUE(exited_with(them.zorvik->wait(exit_limit), 0));
        EXPECT_EQ(log.count(c.line), 1);
        EXPECT_EQ(log.count_prefix("done (to 2:5020/1@fidonet, " + c.done), 1);
        EXPECT_TRUE(them.log().has("^done \\(.*" + c.done));
        // A failed call is counted in the try file.
        EXPECT_EQ(us.tree.exists("outbound/139c0001.try"), true);
    }
}

TEST(CallingSide, OptionsPasswordAndCipherSeenByTheScriptedAnswerer) {
    test_log::log_capture log;
    caller_env us("- secret -nd");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // `call` blocks until the session ends, so it gets its own thread while this one plays the
    // answerer. From here to the join only EXPECT checks are used: an ASSERT would return with the
    // thread still joinable, and its destructor would then terminate the whole test program.
    std::thread caller([&] {
        us.call(sv[0]);
        close(sv[0]);
    });
    {
        frame_peer peer(sv[1]);
        answerer_script them;
        them.me.addresses = {"2:5020/1@fidonet"};
        them.password = "secret";
        them.opt = {"EXTCMD", "NDA", "CRYPT"};
        handshake h;
        EXPECT_TRUE(play_answerer(peer, them, h));
        EXPECT_TRUE(h.used_cram);
        EXPECT_TRUE(h.crypt);
        EXPECT_EQ(h.adr, " 2:5020/2@fidonet");
        // Vectors are compared element by element, so this fixes the order in which the caller
        // announces its options as well as the set.
        EXPECT_EQ(h.opts,
                  (std::vector<std::string>{"NDA", "EXTCMD", "NR", "ND", "CRYPT", "GZ", "BZ2"}));
        // With the cipher running both ways the caller's M_EOB must read
        // back through the independent cipher, and ours through its own.
        EXPECT_TRUE(peer.await(M_EOB, text_match::any()));
        EXPECT_TRUE(peer.send_command(M_EOB, ""));
        EXPECT_TRUE(peer.read_until_close());
    }
    caller.join();
    EXPECT_EQ(log.count("session in CRYPT mode"), 1);
    EXPECT_EQ(log.count_prefix("done (to 2:5020/1@fidonet, OK"), 1);
}

TEST(CallingSide, AFailedCallRestoresThePollAndHoldsSkippedMail) {
    test_log::log_capture log;
    caller_env us("- secret");
    // Crash netmail for the called node (5020 = 0x139c).
    us.tree.write("outbound/139c0001.cut", pattern_bytes(200, 1));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread caller([&] {
        us.call(sv[0]);
        close(sv[0]);
    });
    {
        frame_peer peer(sv[1]);
        answerer_script them;
        them.me.addresses = {"2:5020/1@fidonet"};
        them.password = "secret";
        handshake h;
        EXPECT_TRUE(play_answerer(peer, them, h));
        frame f;
        EXPECT_TRUE(peer.await(M_FILE, text_match::regex("^[0-9a-f]{8}\\.pkt 200 "), nullptr, &f));
        // The skip has to name the offered file by the same name, size and time, so these are
        // taken from the received offer; the packet name is not known beforehand.
        const offer o = parse_offer(f.data);
        EXPECT_TRUE(peer.send_command(M_SKIP, skip_text(o.netname, o.size, o.time)));
        // Its M_EOB shows it took the skip; then the connection breaks.
        EXPECT_TRUE(peer.await(M_EOB, text_match::any()));
    }
    // This close is the broken connection: our M_EOB was never sent, so the caller is still
    // waiting. It must come before the join, or the caller would end by its 5 second timeout
    // instead.
    close(sv[1]);
    caller.join();
    EXPECT_EQ(log.count_prefix("done (to 2:5020/1@fidonet, failed"), 1);
    EXPECT_EQ(log.count("restoring poll with `c' flavour"), 1);
    EXPECT_EQ(log.count("holding skipped mail for 3600 sec"), 1);
    EXPECT_TRUE(us.tree.exists("outbound/139c0001.clo"));
    EXPECT_TRUE(us.tree.exists("outbound/139c0001.hld"));
    EXPECT_TRUE(us.tree.exists("outbound/139c0001.cut")) << "skipped mail stays";
}

}  // namespace
}  // namespace zorvik::test
