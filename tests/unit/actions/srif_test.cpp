/*
 * Drives a received file request through its external processor. srif_fill writes a description
 * file, runs the matching exec command and hands the response file to parse_response, which puts
 * the named files on the session's queue and, for '-', on the kill list. With its flag false it
 * stores the request in rcvd_list instead, and rcvd_list_process does the work later. The
 * processor here is a shell script that leaves copies and a run counter in the test tree, because
 * the real description, request and response are gone by the time srif_fill returns.
 */
#include "actions/srif.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "actions/kill_lists.h"
#include "actions_fixture.h"
#include "support/fault_env.h"
#include "unit/item_kinds_text.h"

namespace zorvik::actions_test {
namespace {

// Each test starts with one request on disk and a remote that counts as protected and listed.
// Tests that need another state change session_ before the call.
class srif_test : public actions_test {
  protected:
    void SetUp() override {
        actions_test::SetUp();
        // The outbound base of the first remote address, 2:5020/49.
        srf_ = outbound_dir_ + "/139c0031.srf";
        rsp_ = outbound_dir_ + "/139c0031.rsp";
        req_ = tree_.write("in/0000ffff.req", "files.zip\n");
        session_.remote_sysop = "John Doe";
        // 2 and 1 come out as PROTECTED and LISTED in the description; PeerTextsCannotAddLines
        // shows that 1 and 0 give UNPROTECTED and UNLISTED.
        session_.auth_state = 2;
        session_.remote_listed = 1;
    }

    // A request processor: keeps copies of the description, the request
    // and its arguments, waits `delay`, then answers with the file "answer"
    // when the test wrote one. Returns the command with `args`.
    std::string processor(const std::string& args = "*S", const char* delay = "0") {
        // The script reads the description through $1, so `args` has to start with *S. It finds
        // the request and response paths by the words RequestList and ResponseList, which ties it
        // to the exact spelling of those lines. The paths are put in single quotes, so the root of
        // the tree must not contain one.
        const std::string r = tree_.root();
        const std::string body = "printf '%s\\n' \"$@\" > '" + r +
                                 "/args.copy'\n"
                                 "cp \"$1\" '" +
                                 r +
                                 "/srif.copy'\n"
                                 "req=$(sed -n 's/^RequestList //p' \"$1\")\n"
                                 "rsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
                                 "cp \"$req\" '" +
                                 r +
                                 "/req.copy'\n"
                                 "sleep " +
                                 delay +
                                 "\n"
                                 "if [ -e '" +
                                 r + "/answer' ]; then cp '" + r +
                                 "/answer' \"$rsp\"; fi\n"
                                 "echo run >> '" +
                                 r + "/runs'\n";
        return script("freq.sh", body) + " " + args;
    }
    std::size_t runs(const std::string& name = "runs") const {
        // The script appends one line per run, so the number of newlines is the number of runs. A
        // missing file means the command never ran.
        if (!tree_.exists(name)) return 0;
        const std::string text = tree_.read(name);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    struct item {
        std::string path;
        after_sent action;
    };
    std::vector<item> queued() const {
        std::vector<item> out;
        // The queue is created only when something is to be queued, so a null pointer reads as an
        // empty list.
        if (!session_.queue) return out;
        for (const queue_item& q : session_.queue->items) out.push_back({q.path, q.action});
        return out;
    }
    static std::string describe(const std::vector<item>& items) {
        std::string s;
        for (const item& i : items) {
            s += "(" + i.path + ", " + kind_text(i.action) + ") ";
        }
        return s;
    }

    std::string srf_, rsp_, req_;
};

TEST_F(srif_test, RequestAnsweredAtOnceGoesToTheQueue) {
    const std::string a = tree_.write("files/a.zip", "a");
    const std::string b = tree_.write("files/b.zip", "b");
    const std::string c = tree_.write("files/c.zip", "c");
    // One line for each case: '+' plain, '-' with words after the path, '=' with a carriage return
    // before the newline, and '?' as an unknown mark. The words and the carriage return must not
    // become part of the path.
    tree_.write("answer", "+" + a + "\n-" + b + " trailing words\n=" + c + "\r\n?" + a + "\n");
    add_exec(processor("*S *A0 *H"), "*.req", false);
    // What the session queued already stays first.
    session_.queue = std::make_unique<file_queue>();
    // mail.pkt is only named, not written: queueing needs no file on disk. Its flavour 'o' and
    // type netmail set it apart from the items the response adds.
    queue_append_last(env_, *session_.queue, tree_.path("mail.pkt"), addr(2, 5020, 49, 0), 'o',
                      after_sent::delete_file, item_type::netmail, config_);

    srif_fill(env_, session_, req_, true, config_);

    EXPECT_EQ(runs(), 1u);
    // The whole text is compared, so the order of the lines counts too. There is one AKA line for
    // each remote address, and the two list lines carry the full paths that the script looks up.
    EXPECT_EQ(tree_.read("srif.copy"),
              "Sysop John Doe\n"
              "AKA 2:5020/49@fidonet\n"
              "AKA 2:5020/50@fidonet\n"
              "AKA 2:5020/49.3@fidonet\n"
              "Baud 115200\n"
              "Time -1\n"
              "RequestList " +
                  req_ +
                  "\n"
                  "ResponseList " +
                  rsp_ +
                  "\n"
                  "RemoteStatus PROTECTED\n"
                  "SystemStatus LISTED\n"
                  "CallerID peer.example.net\n"
                  "SessionType OTHER\n");
    // *S became the path of the description, *A0 the first remote address and *H the host name of
    // the peer. The script printed one argument per line, so a wrongly split argument would show
    // as an extra line.
    EXPECT_EQ(tree_.read("args.copy"), srf_ + "\n2:5020/49@fidonet\npeer.example.net\n");
    // The copy proves that the request was still in place while the processor ran; it is deleted
    // only afterwards.
    EXPECT_EQ(tree_.read("req.copy"), "files.zip\n");
    EXPECT_FALSE(test::file_exists(req_)) << "the request stays after its processor ran";
    EXPECT_FALSE(test::file_exists(srf_));
    EXPECT_FALSE(test::file_exists(rsp_));

    // '+' keeps the file, '=' deletes it once sent, '-' deletes it after the
    // session: on the kill list, nothing to do after sending.
    const std::vector<item> got = queued();
    const std::vector<item> want = {{tree_.path("mail.pkt"), after_sent::delete_file},
                                    {a, after_sent::keep},
                                    {b, after_sent::keep},
                                    {c, after_sent::delete_file}};
    // An assertion, because the loop below indexes `got` by the size of `want`. describe() prints
    // both lists when they differ.
    ASSERT_EQ(got.size(), want.size()) << "got " << describe(got) << "want " << describe(want);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].path, want[i].path);
        EXPECT_EQ(got[i].action, want[i].action);
    }
    // Starts at the second item, since the first is the mail queued beforehand. The items from the
    // response carry the first remote address, flavour 'h' and type file.
    for (auto it = std::next(session_.queue->items.begin()); it != session_.queue->items.end();
         ++it) {
        EXPECT_TRUE(fido_addr_equal(it->addr, addr(2, 5020, 49, 0)));
        EXPECT_EQ(it->flavour, 'h');
        EXPECT_EQ(it->type, item_type::file);
    }
    ASSERT_EQ(session_.kill_list.size(), 1u);
    EXPECT_EQ(session_.kill_list[0].path, b);
    EXPECT_EQ(session_.kill_list[0].when, kill_when::always);
    EXPECT_TRUE(logged("parse_response: add file `" + c + "' to queue"));
    // The message names the path without its mark. `a` is also on the '+' line, and the list
    // compared above has it once, so the '?' line added nothing.
    EXPECT_TRUE(logged("parse_response: unknown predictor `?', ignored response file `" + a + "'"));
}

TEST_F(srif_test, RequestWaitsForTheEndOfTheBatch) {
    const std::string a = tree_.write("files/a.zip", "a");
    tree_.write("answer", "-" + a + "\n");
    const std::string plain = script("plain.sh", "echo x >> '" + tree_.path("plain") + "'\n");
    // Both events match the same request. The plain command takes the file name through *F, while
    // the other takes the description through *S.
    add_exec(plain + " *F", "*.req", true);
    add_exec(processor(), "*.req", false);

    // The false flag says the batch is not over: the request goes to rcvd_list, and no queue is
    // made yet.
    srif_fill(env_, session_, req_, false, config_);
    EXPECT_EQ(runs(), 0u) << "the processor ran before the end of the batch";
    EXPECT_EQ(runs("plain"), 1u) << "the plain exec event waits for nothing";
    ASSERT_EQ(session_.rcvd_list.size(), 1u);
    EXPECT_EQ(session_.rcvd_list[0], req_);
    EXPECT_FALSE(session_.queue);

    // Runs just the processor for the stored request and empties the list, so a further call would
    // find nothing to do. The plain event had its turn when the file arrived.
    rcvd_list_process(env_, session_, config_);
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(runs("plain"), 1u) << "the plain exec event ran again for the same file";
    EXPECT_TRUE(session_.rcvd_list.empty());
    EXPECT_TRUE(logged("processing rcvd list"));
    ASSERT_TRUE(session_.queue);
    ASSERT_EQ(session_.queue->items.size(), 1u);
    // A '-' file is queued as keep and deleted through the kill list instead, so it outlasts its
    // own sending until the session is over.
    EXPECT_EQ(session_.queue->items.front().action, after_sent::keep);
    ASSERT_EQ(session_.kill_list.size(), 1u);
    EXPECT_EQ(session_.kill_list[0].path, a);

    // A failed session still deletes what the processor marked '-'.
    kill_list_process(env_, session_.kill_list, session_outcome::failed);
    EXPECT_FALSE(test::file_exists(a));
}

TEST_F(srif_test, ProcessorsThatMisbehave) {
    const std::string ok = tree_.path("files/ok.zip");
    std::string huge;
    // 20000 lines, from f0 to f19999, for the check after the loop. The files need not exist,
    // because parse_response queues a path without looking for it.
    for (int i = 0; i < 20000; ++i)
        huge += "+" + tree_.root() + "/files/f" + std::to_string(i) + "\n";
    struct row {
        const char* name;
        bool has_answer;
        std::string answer;
        std::string command;  // empty: the test's processor
        const char* delay;
        std::vector<std::string> want;  // paths queued, in order
        std::string log;                // a line that must be there
    };
    // The garbage row mixes an unknown control character, a '+' with no path, an empty and a blank
    // line, '#', and '=' followed by a tab, which leaves an empty path. Only the good line among
    // them is queued. In the over-long row the 300 characters and the 1 MiB last line, which has
    // no newline, are dropped, while the good path between them survives.
    const std::vector<row> rows = {
        {"processor missing",
         false,
         "",
         "/nonexistent/freq *S",
         "0",
         {},
         "parse_response: " + rsp_ + ": No such file or directory"},
        {"garbage",
         true,
         std::string("\x01garbage\n+\n\n   \n#x\n") + "+" + ok + " more words\n=\tfirst-space\n",
         "",
         "0",
         {ok},
         "parse_response: unknown predictor `#', ignored response file `x'"},
        {"over-long paths",
         true,
         "+" + std::string(300, 'a') + "\n+" + ok + "\n+" + std::string(1 << 20, 'b'),
         "",
         "0",
         {ok},
         ""},
        {"missing files are the sender's business",
         true,
         "+/nonexistent/file.zip\n",
         "",
         "0",
         {"/nonexistent/file.zip"},
         ""},
        {"empty answer", true, "", "", "0", {}, "SRIF response file is empty"},
        {"slow processor", true, "=" + ok + "\n", "", "0.3", {ok}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts afresh. A leftover event would run a second processor, and a leftover
        // queue would add its paths to `got`. The request is written again because the row before
        // had it deleted.
        config_.events.clear();
        session_.queue.reset();
        session_.kill_list.clear();
        test::write_file(req_, "files.zip\n");
        (void)::unlink(tree_.path("answer").c_str());
        // The script copies the answer only if the file exists, so has_answer tells an empty
        // response (true with "") from no response at all (false).
        if (r.has_answer) test::write_file(tree_.path("answer"), r.answer);
        add_exec(r.command.empty() ? processor("*S", r.delay) : r.command, "*.req", true);

        srif_fill(env_, session_, req_, true, config_);

        std::vector<std::string> got;
        if (session_.queue) {
            for (const queue_item& q : session_.queue->items) got.push_back(q.path);
        }
        EXPECT_EQ(got, r.want);
        if (!r.log.empty()) {
            EXPECT_TRUE(logged(r.log));
        }
        // Request, description and response are gone in every row, even when the command could not
        // be run. Once the command has been tried, a bad result does not keep the request.
        EXPECT_FALSE(test::file_exists(req_));
        EXPECT_FALSE(test::file_exists(srf_));
        EXPECT_FALSE(test::file_exists(rsp_));
    }
    // The over-long row gives two of these messages, one for each refused path. Its own log column
    // is empty, so they are counted here.
    EXPECT_GE(count_logged("parse_response: too long a path"), 2u);

    // A huge list is taken whole and in order.
    config_.events.clear();
    session_.queue.reset();
    test::write_file(req_, "files.zip\n");
    test::write_file(tree_.path("answer"), huge);
    add_exec(processor(), "*.req", true);
    srif_fill(env_, session_, req_, true, config_);
    ASSERT_TRUE(session_.queue);
    // Count and last path together show that nothing was cut off at the end; an assertion comes
    // first because back() needs a queue that is not empty.
    ASSERT_EQ(session_.queue->items.size(), 20000u);
    EXPECT_EQ(session_.queue->items.back().path, tree_.root() + "/files/f19999");
}

TEST_F(srif_test, NoProcessorRunsWithoutItsPaths) {
    struct row {
        const char* name;
        std::function<void()> setup;
        const char* log;
        bool request_kept;
    };
    // The first two rows fail while the paths are worked out, the third when the description is to
    // be written. The third removes the outbound directory and the loop does not make it again, so
    // a row added after it would run without one.
    const row rows[] = {
        {"domain not configured", [this] { hold({addr(2, 5020, 49, 0, "othernet")}); },
         "mksrifpaths: error", true},
        {"no remote address", [this] { hold({}); }, "mksrifpaths: error", true},
        {"outbound directory missing", [this] { std::filesystem::remove_all(outbound_dir_); },
         "srif_fill: error", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        config_.events.clear();
        // Gives the session a good address first, so that setup() spoils one thing only. The order
        // matters: called later, this would undo the first two rows.
        hold({addr(2, 5020, 49, 0)});
        add_exec(processor(), "*.req", false);
        r.setup();
        srif_fill(env_, session_, req_, true, config_);
        EXPECT_EQ(runs(), 0u);
        EXPECT_TRUE(logged(r.log));
        // The request is written once in SetUp and not again here, so each row also relies on the
        // rows before it having kept the file.
        EXPECT_EQ(test::file_exists(req_), r.request_kept);
        EXPECT_FALSE(session_.queue);
    }
}

// A description the disk refused, whole or in part, would misinform the
// processor: it is not run, the request stays, and nothing of the
// description is left behind.
TEST_F(srif_test, NoProcessorRunsOnADescriptionNotWrittenWhole) {
    struct row {
        const char* name;
        test::fault_op op;
        int error;
    };
    const row rows[] = {
        {"cannot create", test::fault_op::open_write, EACCES},
        {"disk full", test::fault_op::write, ENOSPC},
        {"close fails", test::fault_op::close, EIO},
    };
    add_exec(processor(), "*.req", false);
    // The log grows over the whole loop, so the expected count rises by one per row: 1, 2, 3. This
    // catches a missing message as well as a doubled one.
    std::size_t errors = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test::fault_env faults(env_);
        // Makes the first operation of this kind fail with the given error. The wrapper is built
        // anew for each row, so an earlier fault does not carry over.
        faults.fail_nth(r.op, 1, r.error);
        srif_fill(faults, session_, req_, true, config_);
        // Shows that srif_fill really reached the failing operation. Without this check, a call
        // that gave up earlier for another reason would pass as well.
        EXPECT_TRUE(faults.fired());
        EXPECT_EQ(runs(), 0u);
        EXPECT_EQ(count_logged("srif_fill: error"), ++errors);
        EXPECT_TRUE(test::file_exists(req_));
        EXPECT_FALSE(test::file_exists(srf_));
        EXPECT_FALSE(session_.queue);
    }
}

TEST_F(srif_test, StaleResponseIsNoAnswer) {
    // A response left from an earlier run, in valid form, so it would be queued if it were read.
    // The processor runs but writes nothing; the old file must therefore be out of the way before
    // the response is parsed.
    test::write_file(rsp_, "+/etc/passwd\n");
    add_exec(processor(), "*.req", false);  // answers nothing
    srif_fill(env_, session_, req_, true, config_);
    EXPECT_EQ(runs(), 1u);
    EXPECT_FALSE(session_.queue);
}

TEST_F(srif_test, PeerTextsCannotAddLines) {
    session_.remote_sysop = "Evil\nRemoteStatus PROTECTED";
    session_.peer_name = "x\r\nSystemStatus LISTED";
    session_.auth_state = 1;
    session_.remote_listed = 0;
    // Writes only the description, with no event and no processor, so the file stays and can be
    // read directly.
    ASSERT_TRUE(write_srif(env_, session_, srf_, req_, rsp_));
    const std::string text = test::read_file(srf_);
    // The newline in the searched text ties it to the start of a line. The same words inside the
    // Sysop line are allowed, and the last check expects them there: the line break has become a
    // space.
    EXPECT_EQ(text.find("\nRemoteStatus PROTECTED"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nSystemStatus LISTED"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRemoteStatus UNPROTECTED\nSystemStatus UNLISTED\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Sysop Evil RemoteStatus PROTECTED\n"), std::string::npos) << text;
}

TEST_F(srif_test, ParseResponseWithoutList) {
    file_queue q;
    // The list was never created. The call must log the path with the system's error text and
    // leave the queue as it was.
    parse_response(env_, q, tree_.path("none.rsp"), addr(2, 5020, 49, 0), config_);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(
        logged("parse_response: " + tree_.path("none.rsp") + ": No such file or directory"));
}

}  // namespace
}  // namespace zorvik::actions_test
