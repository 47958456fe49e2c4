// An answering `zorvik -i` receives what the scripted caller sends: names
// that need escaping, empty files, resumption after a cut, interrupted
// packets, skip rules, files it already has, hostile names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/small_fs.h"
#include "transfer_util.h"

namespace zorvik::test {
namespace {

// Plays the caller against an answering child and checks both the frames that come back and what
// is left on disk. The usual path is to start, log in, offer files, close the session and only
// then look at the inbound, the temporary inbound and the log. The child's M_EOB can come between
// any two answers, so a flag is carried from call to call to remember it. If the flag were lost,
// close_session would wait for a frame that has already gone by.
constexpr std::int64_t mtime = 1700000000;

// Sends a file and waits for its answer; the answer's frame in `out`.
// `eob` is set when the other side's M_EOB passed on the way (it has
// nothing to send, so it may come at any time).
::testing::AssertionResult send_and_answer(frame_peer& peer, const std::string& netname,
                                           const std::string& content, frame& out, bool& eob,
                                           std::uint64_t offset = 0) {
    if (auto r = send_file(peer, netname, content, mtime, offset); !r) return r;
    std::vector<frame> got;
    // Any of the four answers ends the wait, so a refusal or an error reaches the test as a frame
    // it can compare and not as a timeout.
    if (auto r = peer.collect_until({M_GOT, M_SKIP, M_GET, M_ERR}, got); !r) return r;
    // The flag is only ever raised here, so an M_EOB seen in an earlier call is kept.
    for (const frame& f : got) eob = eob || (f.command && f.type == M_EOB);
    // Collecting stops at the answer, which makes it the last frame of the list.
    out = got.back();
    return ::testing::AssertionSuccess();
}

// Our M_EOB once theirs has come; then the batch with nothing in it.
::testing::AssertionResult close_session(frame_peer& peer, bool eob) {
    // Waits only if the M_EOB has not been seen yet.
    if (!eob)
        if (auto r = peer.await(M_EOB, text_match::any()); !r) return r;
    return end_batches(peer, 1);
}

TEST(TransferRecv, FilesArriveByteIdenticalUnderTheirNames) {
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    // The name as it travels and the name on disk are kept apart: `my\x20file.txt` is stored with
    // a real space, while the raw 8-bit byte in the third name passes unchanged.
    struct File {
        std::string netname, stored, content;
    } files[] = {
        {"0badcafe.pkt", "0badcafe.pkt", pattern_bytes(3000, 1)},
        {"my\\x20file.txt", "my file.txt", pattern_bytes(70000, 2)},
        {"caf\xe9.zip", "caf\xe9.zip", pattern_bytes(5, 3)},
        {"empty.txt", "empty.txt", ""},
        {"big.bin", "big.bin", pattern_bytes(3 * 1024 * 1024 + 17, 4)},
    };
    bool eob = false;
    for (const File& f : files) {
        SCOPED_TRACE(f.netname);
        frame a;
        ASSERT_TRUE(send_and_answer(*z.peer, f.netname, f.content, a, eob));
        EXPECT_EQ(a.type, M_GOT);
        // The answer must repeat the name in its escaped form, just as it was offered, and not the
        // stored one; the sender matches on this text.
        EXPECT_EQ(a.data, got_text(f.netname, f.content.size(), mtime));
    }
    ASSERT_TRUE(close_session(*z.peer, eob));
    EXPECT_TRUE(z.finished());
    std::vector<std::string> want;
    for (const File& f : files) {
        EXPECT_EQ(file_sha256_hex(z.tree.path("inbound/" + f.stored)), sha256_hex(f.content))
            << f.stored;
        // The time of the stored file comes from the offer, not from the moment of arrival.
        EXPECT_EQ(z.tree.mtime("inbound/" + f.stored), mtime) << f.stored;
        want.push_back(f.stored);
    }
    // The table is in sending order, so it is sorted before it is compared with the directory
    // listing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(z.tree.list("inbound"), want);
    EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
    EXPECT_TRUE(z.log().has("^done \\(from 2:5020/2@fidonet, OK, S/R: 0/5 "));
}

TEST(TransferRecv, ResumeAfterACutAlsoInNrMode) {
    // The first session is the same both times; only the second offer differs, with offset 0 or,
    // for NR, -1.
    for (bool nr : {false, true}) {
        SCOPED_TRACE(nr ? "NR" : "plain");
        stdio_zorvik z;
        const std::string content = pattern_bytes(50000, 5);
        z.start();
        ASSERT_TRUE(z.login());
        frame_peer* peer = z.peer.get();
        ASSERT_TRUE(peer->send_command(M_FILE, file_text("data.zip", content.size(), mtime, 0)));
        ASSERT_TRUE(peer->send_data(content.substr(0, 20000)));
        // Make sure the bytes are written before the cut.
        ASSERT_TRUE(wait_until(
            [&] {
                // The partial file's full name is not known here, so it is found by its .dt ending
                // and by a size of exactly 20000. Cutting earlier would make the offset expected
                // later a matter of timing.
                for (const std::string& f : z.tree.list("temp-inbound"))
                    if (f.size() > 3 && f.substr(f.size() - 3) == ".dt" &&
                        z.tree.size("temp-inbound/" + f) == 20000)
                        return true;
                return false;
            },
            milliseconds(5000), "20000 bytes in the partial file"));
        // Closes only our sending direction, which the child sees as the end of input in the
        // middle of the file.
        peer->shutdown_write();
        EXPECT_TRUE(z.finished());
        EXPECT_TRUE(z.log().has("^receiving of data\\.zip interrupted at 20000$"));

        // Starts a second session on the same tree, so the partial file of the first is still
        // there. The peer belongs to the session, so the pointer has to be fetched again after
        // this.
        z.start();
        ASSERT_TRUE(z.login());
        peer = z.peer.get();
        // An offset of -1 leaves the starting point to the receiver, while 0 offers the file from
        // the beginning. Both must lead to the same M_GET for offset 20000.
        ASSERT_TRUE(
            peer->send_command(M_FILE, file_text("data.zip", content.size(), mtime, nr ? -1 : 0)));
        std::vector<frame> before;
        ASSERT_TRUE(peer->await(
            M_GET, text_match::exact(get_text("data.zip", content.size(), mtime, 20000)), &before));
        // The await above has consumed an M_EOB that came ahead of the M_GET, so it is noted here
        // for close_session.
        bool eob = !before.empty() && before.back().type == M_EOB;
        frame a;
        // Offers the file again from 20000, leaving 30000 bytes to come; the comparison with the
        // whole content below shows that the two parts were joined correctly.
        ASSERT_TRUE(send_and_answer(*peer, "data.zip", content, a, eob, 20000));
        EXPECT_EQ(a.type, M_GOT);
        ASSERT_TRUE(close_session(*peer, eob));
        EXPECT_TRUE(z.finished());
        EXPECT_EQ(z.tree.read("inbound/data.zip"), content);
        EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
    }
}

TEST(TransferRecv, AnInterruptedPacketLeavesNoPartialPair) {
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("00001234.pkt", 5000, mtime, 0)));
    ASSERT_TRUE(z.peer->send_data(pattern_bytes(1000, 6)));
    z.peer->shutdown_write();
    EXPECT_TRUE(z.finished());
    // Unlike data.zip above, a cut packet is not kept for resumption: neither the data nor its
    // header file may stay behind.
    EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
    EXPECT_EQ(z.tree.list("inbound"), std::vector<std::string>{});
    EXPECT_TRUE(z.log().has("^00001234\\.pkt: partial \\.pkt$"));
}

TEST(TransferRecv, AnEobInTheMiddleOfAFileRemovesItsPartialData) {
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    ASSERT_TRUE(z.peer->send_command(M_FILE, file_text("half.zip", 5000, mtime, 0)));
    ASSERT_TRUE(z.peer->send_data(pattern_bytes(1000, 6)));
    // Ends the batch after 1000 of the 5000 bytes. The session still counts as OK, but the partial
    // data goes.
    ASSERT_TRUE(end_batches(*z.peer, 1));
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.log().has("^done \\(from 2:5020/2@fidonet, OK, "));
    EXPECT_EQ(z.tree.list("temp-inbound"), std::vector<std::string>{});
    EXPECT_TRUE(z.log().has(
        "^Remove partially received half\\.zip \\(1000 of 5000 bytes\\) due to remote bug$"));
    EXPECT_TRUE(z.log().has(
        "^Turn on the NR mode for node 2:5020/2@fidonet in config to prevent this error, please$"));
}

TEST(TransferRecv, AVersion10RemoteHasOneBatchOnly) {
    stdio_zorvik z;
    z.start();
    caller_script me;
    me.password = "secret";
    // The 1.0 at the end of the version is what limits the session to one batch.
    me.me.version = "oldpeer/0.1 vornp/1.0";
    handshake h;
    ASSERT_TRUE(play_caller(*z.peer, me, h));
    bool eob = false;
    frame a;
    ASSERT_TRUE(send_and_answer(*z.peer, "one.txt", "1", a, eob));
    // Done by hand, since close_session would go on to an empty second batch, which must not take
    // place here.
    if (!eob) {
        ASSERT_TRUE(z.peer->await(M_EOB, text_match::any()));
    }
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    // No second batch: the session ends without another M_EOB.
    std::vector<frame> rest;
    ASSERT_TRUE(z.peer->read_until_close(&rest));
    EXPECT_EQ(rest.size(), 0u);
    EXPECT_TRUE(exited_with(z.zorvik->wait(transfer_exit_limit), 0));
    EXPECT_TRUE(z.log().has("^done \\(from 2:5020/2@fidonet, OK, S/R: 0/1 "));
    // The log has one such line per batch, so the count confirms from the child's side that no
    // second one was begun.
    int batches = 0;
    for (const log_entry& e : z.log().entries())
        batches += e.text.find(" msgs in this batch") != std::string::npos;
    EXPECT_EQ(batches, 1);
}

// On a full file system a file that does not fit is refused (M_SKIP: the
// sender keeps it) with one line naming the directory and the room needed;
// the session goes on and the files that fit arrive, with a reserve
// (minfree) and without. So it is when the disk fills up while a file is
// written or is too full for even a partial file's header, and in the next
// session again.
TEST(TransferRecv, AFileThatDoesNotFitIsRefusedAndTheSessionGoesOn) {
    // The reserve is added to the room required: 400K for big.bin without minfree, 400 + 16 = 416K
    // with it.
    const struct {
        const char* what;
        std::vector<std::string> lines;
        std::uint64_t reserve_kib;
    } cases[] = {
        {"no minfree", {}, 0},
        {"minfree", {"minfree 16"}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdio_zorvik z;
        const std::string fs_dir = z.tree.mkdir("fs");
        // Declared after z, so it is destroyed first, while the tree that holds its directory
        // still exists.
        small_fs fs(fs_dir, 256);
        // Where such a file system cannot be set up, the whole test is skipped, not just this
        // case.
        if (!fs.ok()) GTEST_SKIP() << fs.reason();
        // Both inbound directories lie on the small file system; the log stays outside, so it can
        // still be written when the disk is full.
        z.cfg.inbound = "fs/inbound";
        z.cfg.temp_inbound = "fs/temp-inbound";
        for (const std::string& l : c.lines) z.cfg.line(l);
        const std::string inbound = z.cfg.inbound_path();
        const std::string big = pattern_bytes(400 * 1024, 21);
        const std::string refusal = "^no enough free space in " + inbound + " \\([0-9]+K, req-d " +
                                    std::to_string(400 + c.reserve_kib) + "K\\)$";
        // What must be in the inbound at the end, over both sessions. The map keeps the names
        // sorted, as the comparison with the listing needs.
        std::map<std::string, std::string> arrived;

        // The second session meets the same tree and must refuse big.bin afresh; the small file
        // gets a new name each time so that it is not taken for one already received.
        for (int session = 1; session <= 2; ++session) {
            SCOPED_TRACE(session);
            z.start();
            ASSERT_TRUE(z.login());
            bool eob = false;
            frame a;
            ASSERT_TRUE(send_and_answer(*z.peer, "big.bin", big, a, eob));
            EXPECT_EQ(a.type, M_SKIP) << a.describe();
            EXPECT_EQ(a.data, skip_text("big.bin", big.size(), mtime));
            const std::string small = "small" + std::to_string(session) + ".bin";
            arrived[small] = pattern_bytes(20 * 1024, 22 + session);
            ASSERT_TRUE(send_and_answer(*z.peer, small, arrived[small], a, eob));
            EXPECT_EQ(a.type, M_GOT) << a.describe();

            if (session == 1) {
                // Room for this file when it is offered, none once the
                // filler takes all but 32 KiB.
                const std::string mid = pattern_bytes(150 * 1024, 24);
                ASSERT_TRUE(
                    z.peer->send_command(M_FILE, file_text("mid.bin", mid.size(), mtime, 0)));
                // The log line shows that the offer was accepted while there was still room.
                // Filling the disk sooner would test the refusal at the offer, which big.bin
                // covers already.
                ASSERT_TRUE(z.log().wait_for("^receiving mid\\.bin ", milliseconds(20000)));
                const std::uint64_t free = fs.free_bytes();
                // Keeps the unsigned subtraction below from wrapping around and leaves the filler
                // a real size.
                ASSERT_GT(free, 64u * 1024);
                z.tree.write_pattern("fs/filler", free - 32 * 1024, 25);
                // 150 KiB in pieces of 4096 bytes makes 38 frames, the last one half full; the 32
                // KiB left run out on the way.
                for (std::size_t at = 0; at < mid.size(); at += 4096)
                    ASSERT_TRUE(z.peer->send_data(std::string_view(mid).substr(at, 4096)));
                // The offer has already been sent, so send_and_answer cannot be used, and the
                // M_EOB has to be noted here as well.
                std::vector<frame> got;
                ASSERT_TRUE(z.peer->collect_until({M_GOT, M_SKIP, M_ERR}, got));
                for (const frame& f : got) eob = eob || (f.command && f.type == M_EOB);
                EXPECT_EQ(got.back().type, M_SKIP) << got.back().describe();
                EXPECT_EQ(got.back().data, skip_text("mid.bin", mid.size(), mtime));
                std::remove(z.tree.path("fs/filler").c_str());

                // Full to the last byte: not even the pair's header fits.
                z.tree.write_pattern("fs/filler", fs.free_bytes(), 27);
                ASSERT_EQ(fs.free_bytes(), 0u);
                ASSERT_TRUE(send_and_answer(*z.peer, "tiny.txt", "tiny", a, eob));
                EXPECT_EQ(a.type, M_SKIP) << a.describe();
                std::remove(z.tree.path("fs/filler").c_str());
                // Room again: the next file arrives.
                arrived["after.bin"] = pattern_bytes(10 * 1024, 26);
                ASSERT_TRUE(send_and_answer(*z.peer, "after.bin", arrived["after.bin"], a, eob));
                EXPECT_EQ(a.type, M_GOT) << a.describe();
            }
            ASSERT_TRUE(close_session(*z.peer, eob));
            EXPECT_TRUE(z.finished()) << z.log().dump();
        }
        log_watch log = z.log();
        int refusals = 0;
        for (const log_entry& e : log.entries())
            if (e.text.rfind("no enough free space in ", 0) == 0) ++refusals;
        EXPECT_EQ(refusals, 4) << "big.bin twice, mid.bin and tiny.txt once\n" << log.dump();
        EXPECT_TRUE(log.has(refusal)) << log.dump();
        // Running out of room must end as a plain refusal, with no write or close error reported
        // beside it.
        EXPECT_TRUE(log.lacks("write error|Local error|Cannot fclose")) << log.dump();
        EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, ")) << log.dump();
        std::vector<std::string> names;
        for (const auto& [name, content] : arrived) {
            names.push_back(name);
            EXPECT_EQ(z.tree.read("fs/inbound/" + name), content) << name;
        }
        // Equality also shows that big.bin, mid.bin and tiny.txt left nothing in the inbound.
        EXPECT_EQ(z.tree.list("fs/inbound"), names);
    }
}

TEST(TransferRecv, SkipRulesAndFilesAlreadyThere) {
    stdio_zorvik z;
    // The order of the rules matters: this one exempts packets, and the next names *.pkt again
    // with a limit that the 200 KiB packet exceeds. Its arrival shows that the first match
    // decides.
    z.cfg.line("skip all - *.pkt");
    z.cfg.line("skip all 100 *.arj *.pkt");
    // The `!` makes the skip destructive: the file is confirmed with M_GOT though it is not
    // received, so the sender is done with it. With a limit of 0 even 10 bytes are too many.
    z.cfg.line("skip all !0 *.exe");
    // Put there by another program: not this link's file.
    z.tree.write("inbound/placed.txt", "already");
    // Name, size, time and content all equal those of the later offer, so only the missing record
    // of this link having sent it tells the two apart.
    z.tree.set_mtime("inbound/placed.txt", mtime);
    z.start();
    ASSERT_TRUE(z.login());
    struct Case {
        std::string netname;
        std::size_t size;
        int answer;
        bool data;  // the file's data follows the offer
    } cases[] = {
        {"00000001.pkt", 200 * 1024, M_GOT, true},  // exempt from every later rule
        {"big.arj", 200 * 1024, M_SKIP, false},     // non-destructive skip, over the limit
        {"small.arj", 50 * 1024, M_GOT, true},      // under the limit: received
        {"evil.exe", 10, M_GOT, false},             // destructive skip: confirmed, not received
        {"have.txt", 7, M_GOT, true},               // received
        {"have.txt", 7, M_GOT, false},              // offered again: already here
        {"placed.txt", 7, M_GOT, true},             // another file of that name: received
        {"new.txt", 10, M_GOT, true},
    };
    bool eob = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.netname);
        // Size 7 stands for the text \"already\", which makes have.txt identical in both offers
        // and placed.txt identical to the file on disk.
        const std::string content = c.size == 7 ? std::string("already") : pattern_bytes(c.size, 7);
        ASSERT_TRUE(z.peer->send_command(M_FILE, file_text(c.netname, content.size(), mtime, 0)));
        std::vector<frame> got;
        // Where no data is expected, the answer has to come on the offer alone.
        if (c.data) {
            for (std::size_t at = 0; at < content.size(); at += 30000)
                ASSERT_TRUE(z.peer->send_data(content.substr(at, 30000)));
        }
        ASSERT_TRUE(z.peer->collect_until({M_GOT, M_SKIP, M_GET, M_ERR}, got));
        for (const frame& f : got) eob = eob || (f.command && f.type == M_EOB);
        EXPECT_EQ(got.back().type, c.answer) << got.back().describe();
        // M_GOT and M_SKIP carry the same text here, so one comparison serves both.
        EXPECT_EQ(got.back().data, got_text(c.netname, content.size(), mtime));
    }
    ASSERT_TRUE(close_session(*z.peer, eob));
    EXPECT_TRUE(z.finished());
    // have.txt is there once despite two offers, and the second placed.txt got a suffix, leaving
    // the first in place.
    EXPECT_EQ(z.tree.list("inbound"),
              (std::vector<std::string>{"00000001.pkt", "have.txt", "new.txt", "placed.txt",
                                        "placed.txt.1", "small.arj"}));
    EXPECT_TRUE(z.log().has(
        "^skipping big\\.arj \\(non-destructive, 204800 byte\\(s\\), mask \\*\\.arj\\)$"));
    EXPECT_TRUE(
        z.log().has("^skipping evil\\.exe \\(destructive, 10 byte\\(s\\), mask \\*\\.exe\\)$"));
    EXPECT_TRUE(z.log().has("^already have have\\.txt "));
    EXPECT_FALSE(z.log().has("^already have placed\\.txt "));
}

TEST(TransferRecv, HostileNamesStayInsideTheInbound) {
    stdio_zorvik z;
    z.start();
    ASSERT_TRUE(z.login());
    // The names reach the child still escaped: `\x2e\x2e\x2fetc\x2fpasswd` turns into a path
    // upwards only once it is unescaped, so a check of the raw name would miss it. The literal
    // with control bytes is split because the b of \"bytes\" would otherwise be read as part of
    // the hex escape.
    const std::vector<std::string> names = {"..",
                                            ".",
                                            "\\x2e\\x2e\\x2fetc\\x2fpasswd",
                                            "..\\x2f..\\x2fescape",
                                            "a\\x2fb",
                                            "\\x5c\\x5cserver\\x5cshare",
                                            "ctl\x01\x02"
                                            "bytes",
                                            std::string(300, 'n'),
                                            "\\x00nul"};
    // Gives each file its own content, x0 to x8.
    int n = 0;
    bool eob = false;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        frame a;
        ASSERT_TRUE(send_and_answer(*z.peer, name, "x" + std::to_string(n++), a, eob));
        // Storing under a changed name and refusing are both acceptable; what counts is where the
        // file ends up.
        EXPECT_TRUE(a.type == M_GOT || a.type == M_SKIP) << a.describe();
    }
    ASSERT_TRUE(close_session(*z.peer, eob));
    EXPECT_TRUE(z.finished());
    // Nothing outside the inbound: the tree holds what it held before, and
    // every inbound entry is a plain file directly inside it.
    for (const std::string& p : z.tree.list("", true)) {
        // The search for a slash starts at 8, just past `inbound/`, so `inbound/a` passes and
        // `inbound/a/b` does not.
        const bool expected = p == "inbound/" || p == "outbound/" || p == "temp-inbound/" ||
                              p == "zorvik.conf" || p == "zorvik.log" ||
                              (p.rfind("inbound/", 0) == 0 && p.find('/', 8) == std::string::npos);
        EXPECT_TRUE(expected) << "unexpected entry " << p;
    }
    // Without this, a child that refused all the names would pass as well.
    EXPECT_GE(z.tree.list("inbound").size(), 1u);
}

}  // namespace
}  // namespace zorvik::test
