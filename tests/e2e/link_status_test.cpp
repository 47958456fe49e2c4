// The link status of the ND mode and the end of a session after a file the
// remote already has: two real zorvik processes, and a strict scripted peer
// that fails the session when an M_FILE is not followed by its data.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "transfer_util.h"

namespace zorvik::test {
namespace {

// ---- two zorvik processes ----

// A (2:5020/1) calls B (2:5020/2) with -p; both know each other with the
// password and the node options given.
struct poll_pair {
    fido_node one{1}, two{2};
    daemon_site a{{one.text()}}, b{{two.text()}};

    explicit poll_pair(const std::string& options) {
        a.cfg.node(two.text() + " " + b.host_entry() + " pairpw" + options);
        b.cfg.node(one.text() + " " + a.host_entry() + " pairpw" + options);
    }
    // One run of `zorvik -p` on A; B keeps running.
    ::testing::AssertionResult poll() {
        a.start({"-p"});
        return exited_with(a.proc->wait(delivery_limit), 0);
    }
    std::string flo() const { return "outbound/" + two.base() + ".flo"; }
};

// A file sent from a FLO line without prefix stays in the outbound; named
// again and sent again, the remote already has it: one "remote already
// has", no link status, and the session ends after the next (empty) batch,
// as every later call to that link does.
TEST(LinkStatus, AFileTheRemoteAlreadyHasEndsTheSession) {
    poll_pair p("");
    // Big enough that the remote's answer comes while the file is sent.
    const std::string content = pattern_bytes(8u << 20, 21);
    const std::string path = p.a.tree.write("files/kept.txt", content);
    p.b.start({"-s"});
    ASSERT_TRUE(p.b.listening());
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        p.a.tree.write(p.flo(), path + "\n");
        ASSERT_TRUE(p.poll()) << p.a.log().dump();
        EXPECT_FALSE(p.a.tree.exists("outbound/" + p.two.base() + ".stc"));
        EXPECT_TRUE(p.a.tree.exists("files/kept.txt"));
    }
    const log_watch log = p.a.log();
    EXPECT_EQ(count_lines(log, "done (to 2:5020/2@fidonet, OK, "), 3);
    EXPECT_TRUE(log.lacks("^Set link status "));
    EXPECT_EQ(p.b.tree.list("inbound"), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(count_lines(p.b.log(), "already have kept.txt"), 2);
    EXPECT_TRUE(exited_with(p.b.stop(), 0));
}

// ND both ways; B hands what it receives to another program at once (it
// moves the file out of the inbound). The second batch of A's session must
// not offer the status of a file B moved at the end of the first: B would
// ask for it from 0 and get an offer whose data never comes.
TEST(LinkStatus, NdSessionWithTwoBatchesEndsWellAndOffersNoSettledStatus) {
    poll_pair p(" -nd");
    p.b.tree.mkdir("tossed");
    p.b.cfg.line("exec " + config_quote("!mv *F " + p.b.tree.path("tossed")) + " *.txt");
    const std::map<std::string, std::string> mail = {{"nd1.txt", pattern_bytes(4000, 22)},
                                                     {"nd2.txt", pattern_bytes(100, 23)}};
    for (const auto& [name, content] : mail) p.a.queue_file(p.two, name, content);
    // B has mail for A too, so that both sides carry traffic.
    p.b.queue_file(p.one, "back.txt", pattern_bytes(500, 24));
    p.b.start({"-s"});
    ASSERT_TRUE(p.b.listening());
    ASSERT_TRUE(p.poll()) << p.a.log().dump();

    EXPECT_TRUE(has_files(p.b.tree, "tossed", mail)) << p.b.log().dump();
    EXPECT_TRUE(has_files(p.a.tree, "inbound", {{"back.txt", pattern_bytes(500, 24)}}));
    const log_watch alog = p.a.log(), blog = p.b.log();
    EXPECT_TRUE(alog.has("^we are in ND mode$"));
    EXPECT_EQ(count_lines(alog, "done (to 2:5020/2@fidonet, OK, "), 1) << alog.dump();
    EXPECT_TRUE(alog.lacks("^restoring poll"));
    EXPECT_GE(count_lines(alog, "there were "), 2) << "a second batch";
    // Each file was offered to B once, received once.
    for (const auto& [name, content] : mail) {
        EXPECT_EQ(count_lines(blog, "receiving " + name + " "), 1) << name << "\n" << blog.dump();
        EXPECT_FALSE(p.a.tree.exists("files/" + name));
    }
    EXPECT_TRUE(blog.has("^done \\(from 2:5020/1@fidonet, OK, ")) << blog.dump();
    EXPECT_FALSE(p.a.tree.exists("outbound/" + p.two.base() + ".stc"));
    EXPECT_EQ(p.b.tree.list("temp-inbound"), std::vector<std::string>{});
    EXPECT_TRUE(exited_with(p.b.stop(), 0));
}

// A's status of a file from a session that broke after B had moved the file
// and passed it on: B no longer has it and asks for it from 0. A has
// nothing to send for it and says nothing; B lets the request go at A's
// M_EOB, and the session ends well on both sides.
TEST(LinkStatus, StatusOfAFileTheRemoteNoLongerHasEndsWellBetweenTwoZorviks) {
    poll_pair p(" -nd");
    p.a.tree.write("outbound/" + p.two.base() + ".stc", "passed.txt 4000 1700000000");
    const std::map<std::string, std::string> mail = {{"next.txt", pattern_bytes(900, 29)}};
    for (const auto& [name, content] : mail) p.a.queue_file(p.two, name, content);
    p.b.start({"-s"});
    ASSERT_TRUE(p.b.listening());
    ASSERT_TRUE(p.poll()) << p.a.log().dump();
    EXPECT_TRUE(has_files(p.b.tree, "inbound", mail));
    const log_watch alog = p.a.log(), blog = p.b.log();
    EXPECT_TRUE(
        alog.has("^remote has 0 of 4000 byte\\(s\\) of passed\\.txt, which it "
                 "confirmed before$"))
        << alog.dump();
    EXPECT_TRUE(alog.has("^done \\(to 2:5020/2@fidonet, OK, ")) << alog.dump();
    EXPECT_TRUE(blog.has("^1 M_GET\\(s\\) not answered by the remote$")) << blog.dump();
    EXPECT_TRUE(blog.has("^done \\(from 2:5020/1@fidonet, OK, ")) << blog.dump();
    EXPECT_TRUE(blog.lacks("^receiving passed\\.txt "));
    EXPECT_EQ(p.b.tree.list("inbound"), std::vector<std::string>{"next.txt"});
    EXPECT_FALSE(p.a.tree.exists("outbound/" + p.two.base() + ".stc"));
    EXPECT_TRUE(exited_with(p.b.stop(), 0));
}

// ---- a strict scripted peer ----

// Receives offers until the sender's M_EOB, as a strict peer does: an offer
// with offset -1 is answered with M_GET for what it holds (the file names
// in `holds`, else nothing), and an M_FILE must be followed by all its data
// before any other command. Complete files are confirmed.
::testing::AssertionResult strict_batch(frame_peer& peer, std::vector<received_file>& files,
                                        const std::map<std::string, std::uint64_t>& holds = {}) {
    std::optional<frame> next_offer;
    for (;;) {
        frame f;
        if (next_offer) {
            f = *next_offer;
            next_offer.reset();
        } else if (auto r = peer.next(f); !r) {
            return r;
        }
        if (!f.command || (f.type != M_FILE && f.type != M_EOB))
            return ::testing::AssertionFailure()
                   << "got " << f.describe() << ", want M_FILE or M_EOB";
        if (f.type == M_EOB) return ::testing::AssertionSuccess();
        received_file rf;
        rf.o = parse_offer(f.data);
        std::uint64_t have = 0;
        if (auto it = holds.find(rf.o.netname); it != holds.end()) have = it->second;
        if (rf.o.offset == "-1") {
            if (auto r =
                    peer.send_command(M_GET, get_text(rf.o.netname, rf.o.size, rf.o.time, have));
                !r)
                return r;
            // The sender may let the request go (it has nothing to send):
            // what comes next is its next offer or the end of its batch.
            frame g;
            if (auto r = peer.next(g); !r) return r;
            if (!g.command || (g.type != M_FILE && g.type != M_EOB))
                return ::testing::AssertionFailure()
                       << "got " << g.describe() << ", want the M_FILE answering M_GET";
            const offer answer = parse_offer(g.data);
            if (g.type == M_EOB || answer.netname != rf.o.netname) {
                next_offer = g;
                continue;
            }
            rf.o = answer;
        }
        const std::uint64_t from = std::stoull(rf.o.offset);
        while (from + rf.content.size() < rf.o.size) {
            frame d;
            if (auto r = peer.next(d); !r) return r;
            if (d.command)
                return ::testing::AssertionFailure()
                       << "got " << d.describe() << " after M_FILE " << rf.o.netname << " offset "
                       << from << ": its data never followed";
            rf.content += d.data;
        }
        if (auto r = peer.send_command(M_GOT, got_text(rf.o.netname, rf.o.size, rf.o.time)); !r)
            return r;
        files.push_back(std::move(rf));
    }
}

// ND without NDA (ND both ways). The peer passes every file it receives on
// at once: offered a file's status in a later batch it would hold nothing
// of it.
TEST(LinkStatus, StrictPeerInNdModeSeesNoOfferWithoutItsData) {
    stdio_zorvik z;
    const std::string a = pattern_bytes(4000, 25);
    z.tree.write("files/a.txt", a);
    z.tree.write("outbound/139c0002.flo", "^" + z.tree.path("files/a.txt") + "\n");
    z.start();
    ASSERT_TRUE(z.login({"EXTCMD", "ND"}));
    std::vector<received_file> files;
    ASSERT_TRUE(strict_batch(*z.peer, files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].content == a);
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    // The second batch: the status of a.txt was settled by the first one.
    std::vector<received_file> second;
    ASSERT_TRUE(strict_batch(*z.peer, second)) << z.log().dump();
    EXPECT_TRUE(second.empty());
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.log().has("^done \\(from 2:5020/2@fidonet, OK, S/R: 1/0 ")) << z.log().dump();
    EXPECT_EQ(z.tree.list("outbound"), std::vector<std::string>{});
    EXPECT_FALSE(z.tree.exists("files/a.txt"));
}

// A status left by a session that broke: the peer stored that file and has
// passed it on since, so it asks for it from 0. It gets no M_FILE for it;
// the status is cleared, the next file goes, and the session ends well.
TEST(LinkStatus, StatusOfAFileThePeerNoLongerHoldsIsClearedWithoutAnOffer) {
    for (const char* held : {"nothing", "part"}) {
        SCOPED_TRACE(std::string("the peer holds ") + held);
        stdio_zorvik z;
        const std::string b = pattern_bytes(2000, 26);
        z.tree.write("outbound/139c0002.stc", "gone.txt 4000 1700000000");
        z.tree.write("files/b.txt", b);
        z.tree.write("outbound/139c0002.flo", "^" + z.tree.path("files/b.txt") + "\n");
        z.start();
        ASSERT_TRUE(z.login({"EXTCMD", "ND"}));
        std::map<std::string, std::uint64_t> holds;
        if (std::string(held) == "part") holds["gone.txt"] = 1000;
        std::vector<received_file> files;
        ASSERT_TRUE(strict_batch(*z.peer, files, holds)) << z.log().dump();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].o.netname, "b.txt");
        EXPECT_TRUE(files[0].content == b);
        ASSERT_TRUE(end_batches(*z.peer, 1));
        EXPECT_TRUE(z.finished());
        const log_watch log = z.log();
        EXPECT_TRUE(log.has("^remote has " + std::string(holds.empty() ? "0" : "1000") +
                            " of 4000 byte\\(s\\) of gone\\.txt, which it confirmed before$"))
            << log.dump();
        EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, ")) << log.dump();
        EXPECT_EQ(z.tree.list("outbound"), std::vector<std::string>{});
    }
}

// Outside ND mode the peer renames what it confirms at once. It answers
// the offer of a file it already has with M_GOT while the file is still
// being sent: no link status is written, so the next batch offers nothing
// and the session ends.
TEST(LinkStatus, StrictPeerThatAlreadyHasAFileGetsNoStatusOfIt) {
    stdio_zorvik z;
    const std::string content = pattern_bytes(8u << 20, 27);
    z.tree.write("files/big.bin", content);
    z.tree.write("outbound/139c0002.flo", z.tree.path("files/big.bin") + "\n");
    z.start();
    ASSERT_TRUE(z.login());
    frame f;
    ASSERT_TRUE(z.peer->await(M_FILE, text_match::prefix("big.bin "), nullptr, &f));
    const offer o = parse_offer(f.data);
    ASSERT_TRUE(z.peer->send_command(M_GOT, got_text("big.bin", o.size, o.time)));
    // The data sent before our answer arrived, then the end of the batch.
    for (;;) {
        frame d;
        ASSERT_TRUE(z.peer->next(d));
        if (!d.command) continue;
        ASSERT_EQ(d.type, M_EOB) << d.describe();
        break;
    }
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    std::vector<received_file> second;
    ASSERT_TRUE(strict_batch(*z.peer, second)) << z.log().dump();
    EXPECT_TRUE(second.empty()) << second.front().o.netname << " offered again";
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    EXPECT_TRUE(z.finished());
    const log_watch log = z.log();
    EXPECT_EQ(count_lines(log, "remote already has big.bin"), 1) << log.dump();
    EXPECT_TRUE(log.lacks("^Set link status "));
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, "));
    EXPECT_EQ(z.tree.list("outbound"), std::vector<std::string>{});
    EXPECT_TRUE(z.tree.exists("files/big.bin"));
}

// A peer that offers the same file in every batch: after a batch of
// nothing but offers made earlier in the session, the session ends.
TEST(LinkStatus, APeerRepeatingItsOffersCannotKeepTheSessionGoing) {
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    const std::string content = pattern_bytes(700, 28);
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("again.txt", 700, 1700000000, 0)));
        if (batch == 0) {
            ASSERT_TRUE(z.peer->send_data(content));
        }
        std::vector<frame> got;
        ASSERT_TRUE(z.peer->collect_until(M_GOT, got));
        ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
        if (!find_command(got, M_EOB)) {
            ASSERT_TRUE(z.peer->await(M_EOB, text_match::any()));
        }
    }
    std::vector<frame> rest;
    ASSERT_TRUE(z.peer->read_until_close(&rest));
    EXPECT_EQ(rest.size(), 0u) << rest.front().describe();
    EXPECT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
    const log_watch log = z.log();
    EXPECT_TRUE(log.has("^the batch repeated 1 earlier offer\\(s\\), the session ends$"))
        << log.dump();
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, S/R: 0/1 "));
    EXPECT_EQ(z.tree.list("inbound"), std::vector<std::string>{"again.txt"});
}

}  // namespace
}  // namespace zorvik::test
