// An answering `zorvik -i` sends what its outbound and boxes hold for the
// caller; the scripted caller receives and answers M_GOT, M_SKIP or M_GET.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "transfer_util.h"

namespace zorvik::test {
namespace {

// 2:5020/2 in the classic outbound: 5020 = 0x139c.
constexpr const char* base = "outbound/139c0002";

struct spool {
    std::string pkt, trunc, del, keep, box, req;
};

// Netmail, a FLO list with each prefix, a request and an outbox file.
spool fill_outbound(stdio_zorvik& z) {
    spool s;
    s.pkt = pattern_bytes(100, 1);
    s.trunc = pattern_bytes(5000, 2);
    s.del = pattern_bytes(7000, 3);
    s.keep = pattern_bytes(9000, 4);
    s.box = pattern_bytes(300, 5);
    s.req = "want.zip\n";
    temp_tree& t = z.tree;
    t.write(std::string(base) + ".out", s.pkt);
    t.write("files/trunc.txt", s.trunc);
    t.write("files/del.txt", s.del);
    t.write("files/keep.txt", s.keep);
    t.write(std::string(base) + ".flo", "#" + t.path("files/trunc.txt") + "\n^" +
                                            t.path("files/del.txt") + "\r\n" +
                                            t.path("files/keep.txt") + "\n");
    t.write(std::string(base) + ".req", s.req);
    t.write("obox/box.txt", s.box);
    return s;
}

std::map<std::string, std::string> by_name(const std::vector<received_file>& files) {
    std::map<std::string, std::string> m;
    for (const received_file& f : files) {
        std::string name = f.o.netname;
        if (name.size() == 12 && name.substr(8) == ".pkt") name = "*.pkt";
        if (name.size() == 12 && name.substr(8) == ".req") name = "*.req";
        m[name] = f.content;
    }
    return m;
}

TEST(TransferSend, EverythingGoesOutAndConfirmationsSettleTheSpool) {
    stdio_zorvik z;
    // A second line for the same node adds its outbox.
    z.cfg.node("2:5020/2@fidonet - secret f " + z.tree.path("obox"));
    const spool s = fill_outbound(z);
    z.start();
    ASSERT_TRUE(z.login());
    std::vector<received_file> files;
    ASSERT_TRUE(receive_batch(*z.peer, files));
    const std::map<std::string, std::string> want = {{"*.pkt", s.pkt},   {"trunc.txt", s.trunc},
                                                     {"del.txt", s.del}, {"keep.txt", s.keep},
                                                     {"*.req", s.req},   {"box.txt", s.box}};
    EXPECT_EQ(by_name(files), want);
    // Second batch (the first carried traffic): nothing new, the request
    // already sent is not offered again.
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    std::vector<received_file> again;
    ASSERT_TRUE(receive_batch(*z.peer, again));
    EXPECT_TRUE(again.empty());
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    EXPECT_TRUE(z.finished());

    // '#' truncated, '^' deleted, no prefix kept; the list is gone with all
    // lines marked; netmail, request and box file deleted.
    EXPECT_EQ(z.tree.size("files/trunc.txt"), 0u);
    EXPECT_FALSE(z.tree.exists("files/del.txt"));
    EXPECT_EQ(z.tree.read("files/keep.txt"), s.keep);
    EXPECT_EQ(z.tree.list("outbound"), std::vector<std::string>{});
    EXPECT_EQ(z.tree.list("obox"), std::vector<std::string>{});
    EXPECT_TRUE(z.log().has("^done \\(from 2:5020/2@fidonet, OK, S/R: 6/0 "));
}

TEST(TransferSend, SkippedFilesStayWhereTheyAre) {
    stdio_zorvik z;
    const spool s = fill_outbound(z);
    const std::string flo_before = z.tree.read(std::string(base) + ".flo");
    z.start();
    ASSERT_TRUE(z.login());
    std::vector<received_file> files;
    ASSERT_TRUE(receive_batch(*z.peer, files, [](const received_file&) { return answer::skip; }));
    EXPECT_EQ(files.size(), 5u);
    // A remote that skipped something gets no rescan: the batch ends it.
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    ASSERT_TRUE(z.peer->await(M_EOB, text_match::any()));
    ASSERT_TRUE(z.peer->send_command(M_EOB, ""));
    EXPECT_TRUE(z.finished());
    EXPECT_EQ(z.tree.read(std::string(base) + ".flo"), flo_before);
    EXPECT_EQ(z.tree.read(std::string(base) + ".out"), s.pkt);
    EXPECT_EQ(z.tree.read(std::string(base) + ".req"), s.req);
    EXPECT_EQ(z.tree.read("files/trunc.txt"), s.trunc);
    EXPECT_EQ(z.tree.read("files/del.txt"), s.del);
    EXPECT_TRUE(z.log().has("skipped by remote$"));
}

TEST(TransferSend, GetResendsFromTheOffsetAlsoAfterTheFileWentOut) {
    stdio_zorvik z;
    const std::string content = pattern_bytes(20000, 9);
    // ftrans maps the FLO line's path: the resend must reopen the mapped path.
    z.tree.write("real/data.bin", content);
    z.cfg.line("ftrans /nonexistent/dir " + z.tree.path("real"));
    z.tree.write(std::string(base) + ".flo", "/nonexistent/dir/data.bin\n");
    z.start();
    ASSERT_TRUE(z.login());
    frame_peer& peer = *z.peer;
    frame f;
    ASSERT_TRUE(peer.expect(M_FILE, text_match::prefix("data.bin 20000 "), &f));
    const offer o = parse_offer(f.data);
    std::string got;
    while (got.size() < o.size) {
        frame d;
        ASSERT_TRUE(peer.next(d));
        ASSERT_FALSE(d.command) << d.describe();
        got += d.data;
    }
    EXPECT_EQ(got, content);
    // The whole file is out (waiting for M_GOT); ask again from 12345.
    ASSERT_TRUE(peer.send_command(M_GET, get_text("data.bin", o.size, o.time, 12345)));
    ASSERT_TRUE(
        peer.expect(M_FILE, text_match::exact(file_text("data.bin", o.size, o.time, 12345))));
    std::string rest;
    while (rest.size() < o.size - 12345) {
        frame d;
        ASSERT_TRUE(peer.next(d));
        ASSERT_FALSE(d.command) << d.describe();
        rest += d.data;
    }
    EXPECT_EQ(rest, content.substr(12345));
    ASSERT_TRUE(peer.send_command(M_GOT, got_text("data.bin", o.size, o.time)));
    std::vector<received_file> none;
    ASSERT_TRUE(receive_batch(peer, none));
    ASSERT_TRUE(end_batches(peer, 1));
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.log().has("^sending data\\.bin from 12345$"));
    EXPECT_FALSE(z.tree.exists(std::string(base) + ".flo"));
}

TEST(TransferSend, NrModeWaitsForTheGet) {
    stdio_zorvik z("2:5020/2@fidonet - secret -bw 1M");
    const std::string content = pattern_bytes(3000, 11);
    z.tree.write("files/a.txt", content);
    z.tree.write(std::string(base) + ".flo", z.tree.path("files/a.txt") + "\n");
    z.start();
    ASSERT_TRUE(z.login({"NDA", "EXTCMD", "NR"}));
    frame_peer& peer = *z.peer;
    frame f;
    ASSERT_TRUE(peer.expect(M_FILE, text_match::regex("^a\\.txt 3000 [0-9]+ -1$"), &f));
    EXPECT_TRUE(peer.expect_silence(milliseconds(300))) << "no data before the M_GET";
    const offer o = parse_offer(f.data);
    ASSERT_TRUE(peer.send_command(M_GET, get_text("a.txt", o.size, o.time, 1000)));
    ASSERT_TRUE(peer.expect(M_FILE, text_match::exact(file_text("a.txt", o.size, o.time, 1000))));
    std::string got;
    while (got.size() < 2000) {
        frame d;
        ASSERT_TRUE(peer.next(d));
        ASSERT_FALSE(d.command);
        got += d.data;
    }
    EXPECT_EQ(got, content.substr(1000));
    ASSERT_TRUE(peer.send_command(M_GOT, got_text("a.txt", o.size, o.time)));
    std::vector<received_file> none;
    ASSERT_TRUE(receive_batch(peer, none));
    ASSERT_TRUE(end_batches(peer, 1));
    EXPECT_TRUE(z.finished());
    // The link's -bw limit applies to the file.
    EXPECT_TRUE(z.log().has("^rate limit for a\\.txt is 1048576 cps$"));
}

TEST(TransferSend, NdModeWaitsForGotAndKeepsTheStatusForTheNextSessionOnly) {
    stdio_zorvik z;
    const std::string a = pattern_bytes(4000, 12), b = pattern_bytes(5000, 13);
    z.tree.write("files/a.txt", a);
    z.tree.write("files/b.txt", b);
    z.tree.write(std::string(base) + ".flo",
                 "^" + z.tree.path("files/a.txt") + "\n^" + z.tree.path("files/b.txt") + "\n");
    z.start();
    // ND without NDA: ND both ways, and ND implies NR for the sender.
    ASSERT_TRUE(z.login({"EXTCMD", "ND"}));
    frame_peer& peer = *z.peer;
    frame f;
    ASSERT_TRUE(peer.expect(M_FILE, text_match::regex("^a\\.txt 4000 [0-9]+ -1$"), &f));
    const offer o = parse_offer(f.data);
    ASSERT_TRUE(peer.send_command(M_GET, get_text("a.txt", o.size, o.time, 0)));
    ASSERT_TRUE(peer.expect(M_FILE, text_match::exact(file_text("a.txt", o.size, o.time, 0))));
    std::string got;
    while (got.size() < o.size) {
        frame d;
        ASSERT_TRUE(peer.next(d));
        ASSERT_FALSE(d.command) << d.describe();
        got += d.data;
    }
    EXPECT_EQ(got, a);
    EXPECT_TRUE(peer.expect_silence(milliseconds(300))) << "the next file waits for M_GOT";
    const std::string status = got_text("a.txt", o.size, o.time);
    ASSERT_TRUE(peer.send_command(M_GOT, status));
    ASSERT_TRUE(peer.expect(M_FILE, text_match::prefix("b.txt 5000 ")));
    ASSERT_TRUE(wait_until([&] { return z.tree.exists(std::string(base) + ".stc"); },
                           milliseconds(5000), "the link status file"));
    EXPECT_EQ(z.tree.read(std::string(base) + ".stc"), status);
    EXPECT_FALSE(z.tree.exists("files/a.txt"));
    // The session breaks here.
    z.peer->shutdown_write();
    EXPECT_TRUE(z.finished());
    EXPECT_TRUE(z.tree.exists("files/b.txt"));
    ASSERT_TRUE(z.tree.exists(std::string(base) + ".stc"));

    // Next session: the status item goes first, offset asked for; with the
    // whole size asked it is one empty data frame, confirmed by M_GOT.
    z.start();
    ASSERT_TRUE(z.login({"EXTCMD", "ND"}));
    frame_peer& next = *z.peer;
    ASSERT_TRUE(next.expect(M_FILE, text_match::exact(file_text("a.txt", o.size, o.time, -1))));
    ASSERT_TRUE(next.send_command(M_GET, get_text("a.txt", o.size, o.time, o.size)));
    ASSERT_TRUE(next.expect(M_FILE, text_match::exact(file_text("a.txt", o.size, o.time, o.size))));
    ASSERT_TRUE(next.expect_data(""));
    ASSERT_TRUE(next.send_command(M_GOT, status));
    frame fb;
    ASSERT_TRUE(next.expect(M_FILE, text_match::prefix("b.txt 5000 "), &fb));
    const offer ob = parse_offer(fb.data);
    ASSERT_TRUE(next.send_command(M_GET, get_text("b.txt", ob.size, ob.time, 0)));
    ASSERT_TRUE(next.expect(M_FILE, text_match::prefix("b.txt 5000 ")));
    std::string gb;
    while (gb.size() < ob.size) {
        frame d;
        ASSERT_TRUE(next.next(d));
        ASSERT_FALSE(d.command) << d.describe();
        gb += d.data;
    }
    EXPECT_EQ(gb, b);
    ASSERT_TRUE(next.send_command(M_GOT, got_text("b.txt", ob.size, ob.time)));
    ASSERT_TRUE(next.await(M_EOB, text_match::any()));
    // The end of this batch settles the status of b.txt: the next batch
    // offers nothing.
    ASSERT_TRUE(end_batches(next, 1));
    EXPECT_TRUE(z.finished());
    // A session that ended normally leaves no status behind.
    EXPECT_EQ(z.tree.list("outbound"), std::vector<std::string>{});
    EXPECT_FALSE(z.tree.exists("files/b.txt"));
}

}  // namespace
}  // namespace zorvik::test
