#include "protocol/confirm.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/fs.h"
#include "protocol/sending.h"
#include "session_fixture.h"
#include "support/fault_env.h"
#include "unit/item_kinds_text.h"

namespace zorvik {
namespace {

using proto_test::cmd;
using proto_test::config_env;
using proto_test::session_env;
using proto_test::wire_frame;
using test_log::log_capture;

class ConfirmTest : public ::testing::Test {
  protected:
    void SetUp() override { env_.load(); }

    // Starts sending the FLO list `list` (2:5020/2): its first file is
    // `first`, sent and confirmed.
    void start_list_and_confirm_first(session_env& e, const std::string& list,
                                      const std::string& first) {
        queue_item q;
        q.path = list;
        q.type = item_type::flo_list;
        q.addr = env_.addr("2:5020/2@fidonet");
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        ASSERT_EQ(e.s->out_file.path, first);
        EXPECT_TRUE(remove_from_spool(*e.s, list, first, after_sent::keep, *env_.config));
    }

    config_env env_;
};

TEST_F(ConfirmTest, SpoolRemovalMarksEveryLineOfTheFileAndDeletesAFinishedList) {
    struct Case {
        const char* what;
        std::string list;  // %s is the file's path
        after_sent action;
        std::string after;  // the list afterwards (%t: the path without its first character);
                            // empty: deleted
        bool file_left;
    } cases[] = {
        {"the last open line", "~x\n^%s\n", after_sent::delete_file, "", false},
        {"two lines naming the file, another open", "#%s\n/other\n%s\n", after_sent::truncate,
         "~%s\n/other\n~%t\n", true},
        {"a line without prefix: its first character is marked", "%s\r\n~y\n", after_sent::keep, "",
         true},
        {"no line names it: the action still applies", "/other\n", after_sent::delete_file,
         "/other\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = env_.tree.write("send/f.txt", "data");
        auto fill = [&](std::string text) {
            for (std::size_t at; (at = text.find("%s")) != std::string::npos;)
                text.replace(at, 2, file);
            for (std::size_t at; (at = text.find("%t")) != std::string::npos;)
                text.replace(at, 2, file.substr(1));
            return text;
        };
        const std::string list = env_.tree.write("outbound/139c0002.flo", fill(c.list));
        session_env e(*env_.config);
        EXPECT_TRUE(remove_from_spool(*e.s, list, file, c.action, *env_.config));
        const std::string want_after = fill(c.after);
        if (c.after.empty()) {
            EXPECT_FALSE(env_.tree.exists("outbound/139c0002.flo"));
        } else {
            EXPECT_EQ(env_.tree.read("outbound/139c0002.flo"), want_after);
        }
        EXPECT_EQ(env_.tree.exists("send/f.txt"), c.file_left);
        if (c.action == after_sent::truncate) {
            EXPECT_EQ(env_.tree.size("send/f.txt"), 0u);
        }
    }
}

// The session keeps an index of each list it marks in, so that a long list
// is not read again for every file; the marks must be exactly those a
// reading of the whole list would make, also when confirmations come out of
// order, a path is named twice (with and without a prefix, or as a line's
// whole text), and the list grows or is rewritten meanwhile.
TEST_F(ConfirmTest, MarksStayExactWhenTheListChangesDuringTheSession) {
    const std::string list =
        env_.tree.write("outbound/139c0002.flo", "^/x/a\n/x/b\n#/x/c\n/x/a\n^/x/b\n#/x/e\n");
    struct Step {
        const char* what;
        char op;  // 'm' mark `text`, '+' append `text`, '=' rewrite the list with `text`
        std::string text;
        std::string after;  // the list afterwards; empty: deleted
    } steps[] = {
        {"a path named twice, once with a prefix", 'm', "/x/b",
         "^/x/a\n~x/b\n#/x/c\n/x/a\n~/x/b\n#/x/e\n"},
        {"lines added to the list", '+', "/x/b\n/x/d\n",
         "^/x/a\n~x/b\n#/x/c\n/x/a\n~/x/b\n#/x/e\n/x/b\n/x/d\n"},
        {"the added line naming a marked path", 'm', "/x/b",
         "^/x/a\n~x/b\n#/x/c\n/x/a\n~/x/b\n#/x/e\n~x/b\n/x/d\n"},
        {"a prefixed line's whole text is a path of its own", 'm', "#/x/e",
         "^/x/a\n~x/b\n#/x/c\n/x/a\n~/x/b\n~/x/e\n~x/b\n/x/d\n"},
        {"a path not in the list", 'm', "/x/zz",
         "^/x/a\n~x/b\n#/x/c\n/x/a\n~/x/b\n~/x/e\n~x/b\n/x/d\n"},
        {"the list rewritten with the same length", '=',
         "/x/a\n~x/b\n#/x/c\n/x/b\n~/x/a\n~/x/e\n~x/b\n/x/d\n",
         "/x/a\n~x/b\n#/x/c\n/x/b\n~/x/a\n~/x/e\n~x/b\n/x/d\n"},
        {"marks after that rewrite", 'm', "/x/b",
         "/x/a\n~x/b\n#/x/c\n~x/b\n~/x/a\n~/x/e\n~x/b\n/x/d\n"},
        {"the list rewritten shorter", '=', "/x/d\n^/x/a\n", "/x/d\n^/x/a\n"},
        {"marks after the shorter rewrite", 'm', "/x/a", "/x/d\n~/x/a\n"},
        {"the last open line: the list goes", 'm', "/x/d", ""},
    };
    session_env e(*env_.config);
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.op == '+') {
            env_.tree.write("outbound/139c0002.flo",
                            env_.tree.read("outbound/139c0002.flo") + st.text);
        } else if (st.op == '=') {
            env_.tree.write("outbound/139c0002.flo", st.text);
            // Written by someone else at another time than our own marks.
            env_.tree.set_mtime("outbound/139c0002.flo", 1600000000);
        } else {
            EXPECT_TRUE(remove_from_spool(*e.s, list, st.text, after_sent::keep, *env_.config));
        }
        if (st.after.empty()) {
            EXPECT_FALSE(env_.tree.exists("outbound/139c0002.flo"));
        } else {
            EXPECT_EQ(env_.tree.read("outbound/139c0002.flo"), st.after);
        }
    }
}

TEST_F(ConfirmTest, TheOpenListKeepsItsReadingPositionAndIsDeletedOnlyAfterReading) {
    const std::string a = env_.tree.write("send/a.txt", "a"),
                      b = env_.tree.write("send/b.txt", "b");
    const std::string list = env_.tree.write("outbound/139c0002.flo", a + "\n" + b + "\n");
    session_env e(*env_.config);
    ASSERT_NO_FATAL_FAILURE(start_list_and_confirm_first(e, list, a));
    // The list is still open: the next line read is b.
    ASSERT_TRUE(start_file_transfer(*e.s, nullptr, *env_.config));
    EXPECT_EQ(e.s->out_file.path, b);
    EXPECT_TRUE(remove_from_spool(*e.s, list, b, after_sent::keep, *env_.config));
    EXPECT_TRUE(env_.tree.exists("outbound/139c0002.flo")) << "not while it is still open";
    EXPECT_FALSE(start_file_transfer(*e.s, nullptr, *env_.config));
    EXPECT_FALSE(env_.tree.exists("outbound/139c0002.flo"));
    EXPECT_TRUE(env_.tree.exists("send/a.txt"));
}

// A confirmed file named again further down the open list is marked there
// too, though the reading stream may already hold that line: the line is
// not read unmarked, so the file is not offered a second time.
TEST_F(ConfirmTest, ALineMarkedAheadOfTheReaderIsNotReadAgain) {
    const std::string a = env_.tree.write("send/a.txt", "a"),
                      b = env_.tree.write("send/b.txt", "b");
    const std::string list =
        env_.tree.write("outbound/139c0002.flo", a + "\n" + b + "\n^" + b + "\n");
    session_env e(*env_.config);
    ASSERT_NO_FATAL_FAILURE(start_list_and_confirm_first(e, list, a));
    // The list is known now: b's answer marks its two lines without reading
    // the list again, one of them ahead of the reader.
    ASSERT_TRUE(start_file_transfer(*e.s, nullptr, *env_.config));
    EXPECT_EQ(e.s->out_file.path, b);
    EXPECT_TRUE(remove_from_spool(*e.s, list, b, after_sent::keep, *env_.config));
    EXPECT_EQ(env_.tree.read("outbound/139c0002.flo"),
              "~" + a.substr(1) + "\n~" + b.substr(1) + "\n~" + b + "\n");
    EXPECT_FALSE(start_file_transfer(*e.s, nullptr, *env_.config)) << e.s->out_file.path;
    EXPECT_FALSE(env_.tree.exists("outbound/139c0002.flo"));
}

// Sending goes on while earlier files are answered, in any order; the files
// still waiting are found by their answers however many were settled before
// them.
TEST_F(ConfirmTest, AnswersFindTheirFilesWhileEarlierOnesAreSettled) {
    std::vector<std::string> paths;
    for (const char* n : {"a", "b", "c", "d"})
        paths.push_back(env_.tree.write(std::string("send/") + n + ".txt", std::string(n) + "!"));
    session_env e(*env_.config);
    // Sends the next file whole and returns its M_FILE text.
    auto send = [&](std::size_t i) {
        queue_item q;
        q.path = paths[i];
        q.action = after_sent::delete_file;
        q.addr = env_.addr("2:5020/2@fidonet");
        EXPECT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        while (e.s->out_stream.is_open()) EXPECT_TRUE(next_data_block(*e.s, *env_.config));
        e.s->olen = 0;
        const auto offer = e.take_queued();
        return offer.empty() ? std::string() : offer[0].text.substr(0, offer[0].text.rfind(' '));
    };
    const std::string a = send(0), b = send(1);
    ASSERT_EQ(e.handle(M_GOT, a), 1);
    const std::string c = send(2);  // a was answered before this one went
    ASSERT_EQ(e.handle(M_GOT, c), 1);
    const std::string d = send(3);
    ASSERT_EQ(e.handle(M_SKIP, d), 1);
    // b, sent second, is still waiting: a resend, then its confirmation.
    ASSERT_EQ(e.handle(M_GET, b + " 1"), 1);
    EXPECT_EQ(e.s->out_file.path, paths[1]);
    while (e.s->out_stream.is_open()) ASSERT_TRUE(next_data_block(*e.s, *env_.config));
    ASSERT_EQ(e.handle(M_GOT, b), 1);
    EXPECT_EQ(e.s->files_sent, 3);
    EXPECT_TRUE(e.s->sent_files.empty());
    EXPECT_FALSE(env_.tree.exists("send/a.txt"));
    EXPECT_FALSE(env_.tree.exists("send/b.txt"));
    EXPECT_FALSE(env_.tree.exists("send/c.txt"));
    EXPECT_TRUE(env_.tree.exists("send/d.txt")) << "skipped";
}

// A resend request for a file sent earlier cuts off the one being sent:
// the remote, offered the resent file, takes the other as interrupted. It
// is offered again from its start once the resent one is out, and neither
// is given up before its confirmation.
TEST_F(ConfirmTest, AFileCutOffByAResendRequestIsOfferedAgain) {
    const std::string a = env_.tree.write("send/a.txt", std::string(100, 'a'));
    const std::string b = env_.tree.write("send/b.bin", std::string(1 << 20, 'b'));
    session_env e(*env_.config);
    auto start = [&](const std::string& path) {
        queue_item q;
        q.path = path;
        q.action = after_sent::delete_file;
        q.addr = env_.addr("2:5020/2@fidonet");
        EXPECT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        const auto offer = e.take_queued();
        return offer.empty() ? std::string() : offer[0].text.substr(0, offer[0].text.rfind(' '));
    };
    // The rest of the file being sent, as if written out frame by frame.
    auto send_rest = [&] {
        while (e.s->out_stream.is_open()) {
            ASSERT_TRUE(next_data_block(*e.s, *env_.config));
            e.s->olen = 0;
        }
    };
    const std::string offer_a = start(a);
    send_rest();
    const std::string offer_b = start(b);
    ASSERT_TRUE(next_data_block(*e.s, *env_.config));
    ASSERT_TRUE(e.s->out_stream.is_open()) << "b is still being sent";
    e.s->olen = 0;

    ASSERT_EQ(e.handle(M_GET, offer_a + " 40"), 1);
    EXPECT_EQ(e.s->out_file.path, a);
    EXPECT_TRUE(e.s->sent_files.empty()) << "b is not waiting for a confirmation";
    send_rest();
    e.take_queued();

    ASSERT_TRUE(reoffer_interrupted_file(*e.s, *env_.config));
    EXPECT_EQ(e.s->out_file.path, b);
    EXPECT_EQ(e.take_queued(), (std::vector<wire_frame>{cmd(M_FILE, offer_b + " 0")}));
    EXPECT_FALSE(reoffer_interrupted_file(*e.s, *env_.config)) << "offered once";
    send_rest();
    ASSERT_EQ(e.handle(M_GOT, offer_a), 1);
    ASSERT_EQ(e.handle(M_GOT, offer_b), 1);
    EXPECT_EQ(e.s->files_sent, 2);
    EXPECT_FALSE(env_.tree.exists("send/a.txt"));
    EXPECT_FALSE(env_.tree.exists("send/b.bin"));
}

TEST_F(ConfirmTest, AFileThatCannotBeDeletedIsNotOfferedAgain) {
    log_capture log;
    // A directory with something in it cannot be removed as a file.
    env_.tree.write("send/stuck/inner", "x");
    const std::string stuck = env_.tree.path("send/stuck");
    session_env e(*env_.config);
    apply_sent_action(*e.s, stuck, after_sent::delete_file);
    EXPECT_EQ(e.s->not_to_send, std::vector<std::string>{stuck});
    EXPECT_EQ(log.count("adding file `" + stuck + "' to not-to-send list"), 1);
    queue_item q;
    q.path = stuck;
    EXPECT_FALSE(start_file_transfer(*e.s, &q, *env_.config));
    apply_sent_action(*e.s, "/r/req", after_sent::delete_after_success);
    ASSERT_EQ(e.s->kill_list.size(), 1u);
    EXPECT_EQ(e.s->kill_list[0].path, "/r/req");
    EXPECT_EQ(e.s->kill_list[0].when, kill_when::after_success);
}

// When the mark cannot be written the line still names the file: it is
// neither deleted nor truncated (it would go out empty the next time), the
// list stays, and the file is not offered again in the same session. A
// later reading of the list marks the line without touching the file.
TEST_F(ConfirmTest, AFileWhoseMarkFailsStaysAsItWas) {
    for (const char prefix : {'#', '^'}) {
        SCOPED_TRACE(prefix);
        log_capture log;
        const std::string a = env_.tree.write("send/a.txt", "data");
        const std::string text = std::string(1, prefix) + a + "\n";
        const std::string list = env_.tree.write("outbound/139c0002.flo", text);
        test::fault_env faults(platform::system_env());  // outlives the session's files
        session_env e(*env_.config);
        e.s->env = &faults;
        queue_item q;
        q.path = list;
        q.type = item_type::flo_list;
        q.addr = env_.addr("2:5020/2@fidonet");
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        ASSERT_EQ(e.s->out_file.path, a);
        // The list goes on being read; the write of its mark fails.
        faults.fail_nth(test::fault_op::write_at, 1, EIO);

        EXPECT_TRUE(remove_from_spool(*e.s, list, a, e.s->out_file.action, *env_.config));
        EXPECT_TRUE(faults.fired());
        EXPECT_EQ(env_.tree.read("outbound/139c0002.flo"), text);
        EXPECT_EQ(env_.tree.read("send/a.txt"), "data");
        EXPECT_EQ(log.count("remove_from_spool: fputc(" + list + "): " + std::strerror(EIO)), 1);
        EXPECT_EQ(log.count(a + " stays as it is: its line in " + list + " is not marked"), 1);
        EXPECT_EQ(e.s->not_to_send, std::vector<std::string>{a});

        // The end of the list: it stays, for the line still open.
        EXPECT_FALSE(start_file_transfer(*e.s, nullptr, *env_.config));
        EXPECT_EQ(env_.tree.read("outbound/139c0002.flo"), text);
        // The next batch reads it again: the file is not offered, its line
        // is marked now, and the list is done.
        EXPECT_FALSE(start_file_transfer(*e.s, &q, *env_.config)) << e.s->out_file.path;
        EXPECT_FALSE(env_.tree.exists("outbound/139c0002.flo"));
        EXPECT_EQ(env_.tree.read("send/a.txt"), "data");
    }
}

TEST_F(ConfirmTest, LinkStatusFile) {
    log_capture log;
    const fido_addr a = env_.addr("2:5020/2.3@fidonet");
    // The point's directory does not exist yet.
    EXPECT_TRUE(ND_set_status(platform::system_env(), "f.txt 10 1700000000", a, *env_.config));
    EXPECT_EQ(env_.tree.read("outbound/139c0002.pnt/00000003.stc"), "f.txt 10 1700000000");
    // A new status replaces the file whole: a scan reading the old one reads
    // it to its end, and nothing else is left beside it.
    platform::unique_file reader(
        platform::open_stream(env_.tree.path("outbound/139c0002.pnt/00000003.stc"), "rb"));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(ND_set_status(platform::system_env(), "g.txt 2 1700000001", a, *env_.config));
    char buf[64];
    const std::size_t n = std::fread(buf, 1, sizeof buf, reader.get());
    EXPECT_EQ(std::string(buf, n), "f.txt 10 1700000000");
    EXPECT_EQ(env_.tree.list("outbound/139c0002.pnt"), std::vector<std::string>{"00000003.stc"});
    EXPECT_EQ(env_.tree.read("outbound/139c0002.pnt/00000003.stc"), "g.txt 2 1700000001");
    EXPECT_TRUE(ND_set_status(platform::system_env(), "", a, *env_.config));
    EXPECT_FALSE(env_.tree.exists("outbound/139c0002.pnt/00000003.stc"));
    EXPECT_TRUE(ND_set_status(platform::system_env(), "", a, *env_.config))
        << "nothing to remove is no failure";
    EXPECT_FALSE(ND_set_status(platform::system_env(), "x", fido_addr::empty(), *env_.config));
    EXPECT_EQ(log.count("ND_set_status: unknown address for 'x'"), 1);
}

TEST_F(ConfirmTest, AnswersThatDoNotFitEndTheSessionOrAreIgnored) {
    log_capture log;
    const std::string path = env_.tree.write("send/f.txt", std::string(100, 'f'));
    session_env e(*env_.config);
    queue_item q;
    q.path = path;
    q.addr = env_.addr("2:5020/2@fidonet");
    ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
    const std::int64_t t = e.s->out_file.mtime;
    const std::string ts = std::to_string(t);
    e.take_queued();

    EXPECT_EQ(e.handle(M_GOT, "other.txt 5 " + ts), 1) << "an M_GOT for nothing is ignored";
    EXPECT_EQ(e.handle(M_GOT, "f.txt"), 0);
    EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{cmd(M_ERR, "M_GOT: cannot parse args")});
    EXPECT_EQ(e.handle(M_GET, "f.txt 100 " + ts + " 101"), 0);
    EXPECT_EQ(e.take_queued(),
              std::vector<wire_frame>{
                  cmd(M_ERR,
                      "Invalid M_GET violates vornp: offset 101 after end of file, file "
                      "f.txt size 100")});
    session_env e2(*env_.config);
    EXPECT_EQ(e2.handle(M_GET, "never.txt 100 " + ts + " 0"), 0);
    EXPECT_EQ(log.count("unexpected M_GET for never.txt"), 1);
    EXPECT_EQ(e2.handle(M_GET, "x 1 2"), 0);
    EXPECT_EQ(log.count("M_GET: cannot parse args"), 1);
}

TEST_F(ConfirmTest, SkippingAStatusItemEndsTheSession) {
    log_capture log;
    session_env e(*env_.config);
    queue_item q;
    q.type = item_type::status;
    q.path = "done.txt";
    q.size = 10;
    q.mtime = 1700000000;
    q.addr = env_.addr("2:5020/2@fidonet");
    ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
    EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{cmd(M_FILE, "done.txt 10 1700000000 10")});
    EXPECT_EQ(e.handle(M_SKIP, "done.txt 10 1700000000"), 0);
    EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{cmd(M_ERR, "Cannot skip ND-status")});
    EXPECT_EQ(log.count("Cannot skip ND-status, session dropped"), 1);
}

// A link status item has no data: every M_FILE sent for it announces
// nothing beyond its size and is followed by the empty frame that is that
// nothing, and the item waits for its answer. A remote that holds less of
// the file gets no M_FILE at all: a strict peer fails a session whose
// M_FILE is not followed by its data.
TEST_F(ConfirmTest, LinkStatusItemsNeverAnnounceDataThatDoesNotFollow) {
    const std::string t = "1700000000";
    struct row {
        const char* what;
        bool nd;                  // we send in ND mode (and so in NR mode)
        const char* get_offset;   // the remote's M_GET, or null
        std::string first_offer;  // the M_FILE of the item
        std::string answer;       // the M_FILE answering the M_GET; empty: none
        bool waits;               // empty frame owed, the item waits for M_GOT
    } rows[] = {
        {"offered outside NR mode", false, nullptr, "done.txt 10 " + t + " 10", "", true},
        {"remote asks from the size", true, "10", "done.txt 10 " + t + " -1",
         "done.txt 10 " + t + " 10", true},
        {"remote holds less", true, "4", "done.txt 10 " + t + " -1", "", false},
        {"remote holds nothing", true, "0", "done.txt 10 " + t + " -1", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const fido_addr link = env_.addr("2:5020/2@fidonet");
        ASSERT_TRUE(ND_set_status(platform::system_env(), "done.txt 10 " + t, link, *env_.config));
        session_env e(*env_.config);
        if (r.nd) {
            e.s->nd_flags = 1;
            e.s->nr_flags = 2;
        }
        queue_item q;
        q.type = item_type::status;
        q.path = "done.txt";
        q.size = 10;
        q.mtime = 1700000000;
        q.addr = link;
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        EXPECT_EQ(e.take_queued(), std::vector<wire_frame>{cmd(M_FILE, r.first_offer)});
        if (r.get_offset != nullptr) {
            EXPECT_EQ(e.s->send_empty_block, 0);
            ASSERT_EQ(e.handle(M_GET, "done.txt 10 " + t + " " + r.get_offset), 1);
            const std::vector<wire_frame> sent = e.take_queued();
            if (r.answer.empty()) {
                EXPECT_EQ(sent, std::vector<wire_frame>{});
                EXPECT_FALSE(env_.tree.exists("outbound/139c0002.stc")) << "settled";
            } else {
                EXPECT_EQ(sent, std::vector<wire_frame>{cmd(M_FILE, r.answer)});
            }
        }
        EXPECT_EQ(e.s->send_empty_block, r.waits ? 1 : 0);
        EXPECT_EQ(e.s->waiting_for_got, r.waits ? 1 : 0);
        if (r.waits) {
            // The empty frame, then nothing more until the answer.
            ASSERT_TRUE(next_data_block(*e.s, *env_.config));
            EXPECT_EQ(e.s->olen, 2u);
            EXPECT_EQ(e.s->obuf[0], 0);
            EXPECT_EQ(e.s->obuf[1], 0);
            e.s->olen = 0;
            ASSERT_EQ(e.handle(M_GOT, "done.txt 10 " + t), 1);
            EXPECT_EQ(e.s->waiting_for_got, 0);
            // Outside ND mode no status is kept; in ND mode until the session
            // ends well.
            EXPECT_EQ(env_.tree.exists("outbound/139c0002.stc"), r.nd);
        }
        ASSERT_TRUE(ND_set_status(platform::system_env(), "", link, *env_.config));
    }
}

// Outside ND mode the remote renames what it confirms at once: an M_GOT
// for a file it already had leaves no link status (one left would be
// offered in every later batch and every later session).
TEST_F(ConfirmTest, RemoteAlreadyHasWritesNoStatusOutsideNdMode) {
    log_capture log;
    const std::string path = env_.tree.write("send/f.txt", std::string(100, 'f'));
    for (bool nd : {false, true}) {
        SCOPED_TRACE(nd ? "ND mode" : "no ND mode");
        session_env e(*env_.config);
        if (nd) e.s->nd_flags = 1;
        queue_item q;
        q.path = path;
        q.addr = env_.addr("2:5020/2@fidonet");
        ASSERT_TRUE(start_file_transfer(*e.s, &q, *env_.config));
        const std::string got = "f.txt 100 " + std::to_string(e.s->out_file.mtime);
        e.take_queued();
        ASSERT_EQ(e.handle(M_GOT, got), 1);
        EXPECT_FALSE(e.s->out_stream.is_open());
        EXPECT_EQ(env_.tree.exists("outbound/139c0002.stc"), nd);
        if (nd) {
            EXPECT_EQ(env_.tree.read("outbound/139c0002.stc"), got);
        }
    }
    EXPECT_EQ(log.count("remote already has f.txt"), 2);
}

}  // namespace
}  // namespace zorvik
