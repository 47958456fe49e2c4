// Fault sweeps: a calling and an answering session_run over a socketpair, the
// faulted side on a fault_env. A clean run counts the file operations of each
// kind that side makes; then, for every one of them and for ENOSPC and EIO,
// a fresh pair of trees sees a session in which that one operation fails,
// followed by a clean session. After each session nothing may be confirmed or
// taken from the sender that the receiver has not stored, no data file of a
// pair may be left without its header, and after the clean one every file is
// delivered, once.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "net/session_driver.h"
#include "platform/env.h"
#include "protocol/session.h"
#include "session_fixture.h"
#include "support/fault_env.h"

namespace zorvik {
namespace {

using proto_test::config_env;
using test::fault_env;
using test::fault_op;

// What the caller (2:5020/2) has for the answerer (2:5020/1): a netmail
// packet, and a file list naming one file to delete after sending, one to
// truncate and one to leave.
struct mail {
    const char* rel;      // in the caller's tree
    const char* netname;  // on the wire; null for the packet (its name is random)
    std::string bytes;
    after_sent action;  // keep: leave it (and mark its line)
};

std::vector<mail> caller_mail() {
    return {
        {"outbound/139c0001.out", nullptr, test::pattern_bytes(700, 1), after_sent::delete_file},
        {"files/gone.zip", "gone.zip", test::pattern_bytes(150000, 2), after_sent::delete_file},
        {"files/cut.txt", "cut.txt", test::pattern_bytes(3000, 3), after_sent::truncate},
        {"files/kept.bin", "kept.bin", test::pattern_bytes(1200, 4), after_sent::keep},
    };
}

struct sweep_pair {
    config_env answerer, caller;
    std::vector<mail> sent = caller_mail();

    sweep_pair() {
        answerer.cfg.addresses = {"2:5020/1@fidonet"};
        caller.cfg.addresses = {"2:5020/2@fidonet"};
        answerer.cfg.node("2:5020/2@fidonet -");
        caller.cfg.node("2:5020/1@fidonet -");
        for (config_env* e : {&answerer, &caller}) {
            e->cfg.line("timeout 10");
        }
        std::string list;
        for (const mail& m : sent) {
            const std::string path = caller.tree.write(m.rel, m.bytes);
            if (m.netname == nullptr) continue;
            const char* prefix = m.action == after_sent::delete_file ? "^"
                                 : m.action == after_sent::truncate  ? "#"
                                                                     : "";
            list += prefix + path + "\n";
        }
        caller.tree.write("outbound/139c0001.flo", list);
        answerer.load();
        caller.load();
    }

    // One session each way; true when both ended well.
    bool run(platform::env& answerer_env, platform::env& caller_env) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        bool answered = false;
        std::thread answering([&] {
            session_params p;
            p.in = p.out = sv[1];
            p.env = &answerer_env;
            answered = session_run(p, *answerer.config);
            // As the server manager does: the connection ends with the
            // session, and the other side sees it at once.
            shutdown(sv[1], SHUT_RDWR);
        });
        session_params p;
        p.in = p.out = sv[0];
        p.env = &caller_env;
        p.to = caller.node("2:5020/1@fidonet");
        p.host = "answerer.example";
        p.port = "24554";
        const bool called = session_run(p, *caller.config);
        shutdown(sv[0], SHUT_RDWR);
        answering.join();
        close(sv[0]);
        close(sv[1]);
        return answered && called;
    }

    // The inbound's files with their contents.
    std::map<std::string, std::string> inbound() const {
        std::map<std::string, std::string> out;
        for (const std::string& f : answerer.tree.list("inbound"))
            out[f] = answerer.tree.read("inbound/" + f);
        return out;
    }
    bool stored(const std::string& bytes) const {
        for (const auto& [name, have] : inbound())
            if (have == bytes) return true;
        return false;
    }
    // Whether the caller gave up the file: removed it, truncated it, or
    // marked its line in the list as sent.
    bool given_up(const mail& m) const {
        if (!caller.tree.exists(m.rel)) return true;
        if (m.action == after_sent::truncate && caller.tree.size(m.rel) == 0) return true;
        if (m.netname == nullptr || !caller.tree.exists("outbound/139c0001.flo")) return false;
        const std::string list = caller.tree.read("outbound/139c0001.flo");
        return list.find("~" + caller.tree.path(m.rel)) != std::string::npos;
    }
};

// The M_GOT texts the answerer queued ("<netname> <size> <time>"); the caller
// has nothing to receive, so every one is the answerer's.
std::vector<std::string> confirmations(const test_log::log_capture& log) {
    std::vector<std::string> out;
    const std::string prefix = "send message GOT ";
    for (const std::string& m : log.messages())
        if (m.rfind(prefix, 0) == 0) out.push_back(m.substr(prefix.size()));
    return out;
}

// What must hold after any session, faulted or not.
void check_nothing_lost(const sweep_pair& pair, const test_log::log_capture& log) {
    for (const std::string& got : confirmations(log)) {
        const std::string netname = got.substr(0, got.find(' '));
        const mail* m = nullptr;
        for (const mail& c : pair.sent) {
            const bool is_packet = c.netname == nullptr && netname.size() > 4 &&
                                   netname.compare(netname.size() - 4, 4, ".pkt") == 0;
            if (c.netname != nullptr ? netname == c.netname : is_packet) m = &c;
        }
        if (m == nullptr) {
            ADD_FAILURE() << "confirmed what was never sent: " << got;
            continue;
        }
        EXPECT_TRUE(pair.stored(m->bytes)) << "confirmed but not stored: " << got;
    }
    for (const mail& m : pair.sent)
        if (pair.given_up(m)) {
            EXPECT_TRUE(pair.stored(m.bytes)) << "given up unstored: " << m.rel;
        }
    for (const std::string& f : pair.answerer.tree.list("temp-inbound")) {
        if (f.size() < 3 || f.compare(f.size() - 3, 3, ".dt") != 0) continue;
        EXPECT_TRUE(pair.answerer.tree.exists("temp-inbound/" + f.substr(0, f.size() - 3) + ".hr"))
            << "data file without its header: " << f;
    }
}

// After the clean session: everything arrived, each file once, and the
// caller did with each what its list said. Two exceptions, both of a
// faulted session: where the receiver stored the packet and the sender kept
// it (the confirmation never reached it, or its deletion failed), the
// sender offers it again under a new name (a packet's name on the wire is
// random), and the receiver cannot know it for the same mail
// (`packet_may_repeat`); and where the failure hit the sender's own
// deletion or truncation of a sent file (`action_failed`), that file may
// stay as it was.
void check_all_delivered(const sweep_pair& pair, bool packet_may_repeat,
                         const std::vector<bool>& action_failed) {
    const auto in = pair.inbound();
    for (std::size_t i = 0; i < pair.sent.size(); ++i) {
        const mail& m = pair.sent[i];
        const auto copies =
            std::count_if(in.begin(), in.end(), [&](const auto& f) { return f.second == m.bytes; });
        if (packet_may_repeat && m.netname == nullptr && copies == 2) continue;
        EXPECT_EQ(copies, 1) << m.rel << " arrived " << copies << " times";
        if (action_failed[i]) continue;
        switch (m.action) {
            case after_sent::delete_file:
                EXPECT_FALSE(pair.caller.tree.exists(m.rel)) << m.rel;
                break;
            case after_sent::truncate:
                EXPECT_EQ(pair.caller.tree.size(m.rel), 0u) << m.rel;
                break;
            default:
                EXPECT_EQ(pair.caller.tree.read(m.rel), m.bytes) << m.rel;
        }
    }
    EXPECT_FALSE(pair.caller.tree.exists("outbound/139c0001.flo"));
}

enum class side { answerer, caller };

// The operations a clean session of `who` makes, by kind.
std::vector<std::uint64_t> clean_counts(side who) {
    sweep_pair pair;
    test_log::log_capture log(5);
    fault_env counted(platform::system_env());
    const bool ok = who == side::answerer ? pair.run(counted, platform::system_env())
                                          : pair.run(platform::system_env(), counted);
    EXPECT_TRUE(ok);
    check_nothing_lost(pair, log);
    check_all_delivered(pair, false, std::vector<bool>(pair.sent.size(), false));
    std::vector<std::uint64_t> counts;
    std::string shown;
    for (std::size_t k = 0; k < test::fault_op_count; ++k) {
        counts.push_back(counted.count(static_cast<fault_op>(k)));
        if (counts.back() != 0)
            shown += std::string(" ") + test::fault_op_name(static_cast<fault_op>(k)) + " " +
                     std::to_string(counts.back());
    }
    std::printf("%s:%s\n", who == side::answerer ? "answerer" : "caller", shown.c_str());
    return counts;
}

// One faulted session of `who` on fresh trees, then a clean one, checked
// after each; whether the armed failure was reached.
bool run_point(side who, fault_op op, std::uint64_t n, int error) {
    sweep_pair pair;
    test_log::log_capture log(5);
    fault_env faults(platform::system_env());
    faults.fail_nth(op, n, error);
    if (who == side::answerer)
        (void)pair.run(faults, platform::system_env());
    else
        (void)pair.run(platform::system_env(), faults);
    check_nothing_lost(pair, log);
    const mail& packet = pair.sent[0];
    const bool packet_may_repeat = pair.stored(packet.bytes) && !pair.given_up(packet);
    // The failure hit the sender's deletion or truncation of a sent file, or
    // the mark of its line, without which it is neither deleted nor
    // truncated (the line would still name it).
    std::vector<bool> action_failed(pair.sent.size(), false);
    for (std::size_t i = 0; i < pair.sent.size(); ++i) {
        const std::string path = pair.caller.tree.path(pair.sent[i].rel);
        if (who != side::caller || pair.sent[i].action == after_sent::keep) continue;
        for (const fault_env::entry& e : faults.log())
            if (e.injected != 0 && e.path == path &&
                (e.op == fault_op::unlink || e.op == fault_op::open_write ||
                 e.op == fault_op::truncate || e.op == fault_op::make_read_write))
                action_failed[i] = true;
        const std::string unmarked = path + " stays as it is: its line in ";
        for (const std::string& m : log.messages())
            if (m.rfind(unmarked, 0) == 0) action_failed[i] = true;
    }
    log.clear();
    EXPECT_TRUE(pair.run(platform::system_env(), platform::system_env()));
    check_nothing_lost(pair, log);
    check_all_delivered(pair, packet_may_repeat, action_failed);
    // A run that made n operations of the kind met the armed failure.
    EXPECT_EQ(faults.fired(), faults.count(op) >= n) << "made " << faults.count(op);
    return faults.fired();
}

// Every operation of `who`, failed once with each error, then a clean
// session. How many writes and directory syncs a session makes depends a
// little on how the frames fall on the wire (they decide how the received
// files are grouped), and more so on a loaded machine: a point that a run
// did not reach (the session made fewer operations of its kind) is tried
// again on fresh trees, and one that no try reached is named and left.
struct swept {
    std::size_t reached = 0;
    std::size_t missed = 0;
};

swept sweep(side who) {
    // The fewest of a few clean runs: a point past them is reached too
    // seldom to sweep.
    std::vector<std::uint64_t> counts = clean_counts(who);
    for (int run = 0; run < 2; ++run) {
        const std::vector<std::uint64_t> more = clean_counts(who);
        for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = std::min(counts[k], more[k]);
    }
    swept out;
    for (std::size_t k = 0; k < test::fault_op_count; ++k) {
        const auto op = static_cast<fault_op>(k);
        for (std::uint64_t n = 1; n <= counts[k]; ++n) {
            for (const int error : {ENOSPC, EIO}) {
                const std::string point =
                    std::string(who == side::answerer ? "answerer " : "caller ") +
                    test::fault_op_name(op) + " #" + std::to_string(n) + " " +
                    (error == EIO ? "EIO" : "ENOSPC");
                SCOPED_TRACE(point);
                bool fired = false;
                for (int attempt = 0; attempt < 10 && !fired; ++attempt)
                    fired = run_point(who, op, n, error);
                if (fired) {
                    ++out.reached;
                } else {
                    ++out.missed;
                    std::printf("not reached in 10 runs: %s\n", point.c_str());
                }
            }
        }
    }
    std::printf("%s: %zu injection points swept, %zu not reached\n",
                who == side::answerer ? "answerer" : "caller", out.reached, out.missed);
    return out;
}

TEST(FaultSweep, EveryFileOperationOfTheReceivingSide) {
    EXPECT_GT(sweep(side::answerer).reached, 0u);
}

TEST(FaultSweep, EveryFileOperationOfTheSendingSide) {
    EXPECT_GT(sweep(side::caller).reached, 0u);
}

}  // namespace
}  // namespace zorvik
