// File requests end to end: a scripted caller sends a request file to
// `zorvik -i`; an external request processor answers it through SRIF, and
// the answered files go out in the same session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

// Each test waits for the process only once its peer has seen the connection close, so this bounds
// the program's own winding up, not the transfer.
constexpr milliseconds exit_limit{15000};

// Name and content as they came over the wire, kept in order of arrival: the tests look at the
// first and second entry.
struct received_file {
    std::string name;
    std::string content;
};

// Takes the files the program offers, confirming each one, until its M_EOB.
::testing::AssertionResult receive_until_eob(frame_peer& peer, std::vector<received_file>& files) {
    for (;;) {
        frame f;
        if (auto r = peer.next(f); !r) return r;
        // The inner loop below takes the data frames of an offered file, so one seen here belongs
        // to no offer or comes after the announced size was reached.
        if (!f.command) return ::testing::AssertionFailure() << "got data outside a file";
        if (f.type == M_EOB) return ::testing::AssertionSuccess();
        if (f.type != M_FILE) continue;  // M_NUL, M_GOT of our request
        std::istringstream words(f.data);
        std::string name;
        std::uint64_t size = 0;
        std::int64_t time = 0;
        std::uint64_t offset = 0;
        // The fields are split at white space, so a name with a space in it would shift the size,
        // time and offset.
        words >> name >> size >> time >> offset;
        // A non-zero offset would continue a file from the middle, and no earlier part is held
        // here to join it to.
        if (offset != 0) return ::testing::AssertionFailure() << "got " << f.describe();
        std::string content;
        // The announced size alone ends a file. With size 0 no data frame is awaited and the file
        // is confirmed at once.
        while (content.size() < size) {
            frame d;
            if (auto r = peer.next(d); !r) return r;
            if (d.command) continue;  // commands may come between data frames
            content += d.data;
        }
        if (auto r = peer.send_command(M_GOT, got_text(name, size, time)); !r) return r;
        // Appended without clearing the list, so calls for successive batches can share one
        // vector.
        files.push_back({name, content});
    }
}

class freq_test : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string root = tree_.root();
        answer_ = tree_.write("files/answer.zip", pattern_bytes(10000, 7));
        gone_ = tree_.write("files/gone.zip", "delete me after the session");
        // Answers every name it finds under files/ ('+': keep), and one
        // more file to delete after the session ('-').
        const std::string proc =
            tree_.write("freq.sh",
                        "#!/bin/sh\n"
                        "rsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
                        "req=$(sed -n 's/^RequestList //p' \"$1\")\n"
                        "cp \"$1\" '" +
                            root +
                            "/srif.copy'\n"
                            "while read name; do\n"
                            "  if [ -e '" +
                            root + "/files/'\"$name\" ]; then echo \"+" + root +
                            "/files/$name\" >> \"$rsp\"; fi\n"
                            "done < \"$req\"\n"
                            "echo '-" +
                            gone_ + "' >> \"$rsp\"\n");
        // The script is run by its path and needs the execute bit. A failed ASSERT in SetUp also
        // keeps the test body from running.
        ASSERT_EQ(::chmod(proc.c_str(), 0755), 0);
        cfg_.node("2:5020/2@fidonet - secret");
        // The quotes keep the script's path and *S together as the command, apart from the *.req
        // mask. In place of *S the script gets the path of the SRIF file, which it reads as $1.
        cfg_.line("exec " + config_quote(proc + " *S") + " *.req");
        conf_ = cfg_.write();
    }

    // Declared before cfg_, which is built from it; members are initialised in order of
    // declaration.
    temp_tree tree_;
    config_writer cfg_{tree_};
    std::string conf_, answer_, gone_;
};

// A version 1.0 caller has one batch only: it announces its request, and
// the program holds its M_EOB back until the request has been answered.
// The session is secure (password "secret").
::testing::AssertionResult open_as_announcing_caller(frame_peer& peer) {
    // Sent ahead of the login, so the program knows of the request before the first batch begins.
    if (auto r = peer.send_command(M_NUL, "FREQ"); !r) return r;
    caller_script me;
    me.password = "secret";
    me.me.version = "testpeer/1.0 vornp/1.0";
    handshake h;
    if (auto r = play_caller(peer, me, h); !r) return r;
    if (h.ok != "secure") return ::testing::AssertionFailure() << "got " << h.ok << ", want secure";
    return ::testing::AssertionSuccess();
}

TEST_F(freq_test, AnnouncedRequestIsAnsweredInTheSameBatch) {
    process zorvik(zorvik_binary(), stdio_session(conf_));
    frame_peer peer = peer_for(zorvik);
    ASSERT_TRUE(open_as_announcing_caller(peer));
    // The script's "while read" loop would drop a last line without a newline. missing.zip is not
    // under files/ and gets no response line, so two answers remain: answer.zip from the loop,
    // then gone.zip added after it.
    ASSERT_TRUE(send_file(peer, "00000002.req", "answer.zip\nmissing.zip\n", 1700000000));

    std::vector<received_file> got;
    // The caller has not sent its own M_EOB yet, so the answers have to come on the strength of
    // the announcement alone.
    ASSERT_TRUE(receive_until_eob(peer, got));
    ASSERT_EQ(got.size(), 2u) << "the answers did not come before the program's M_EOB";
    EXPECT_EQ(got[0].name, "answer.zip");
    EXPECT_EQ(got[0].content, read_file(answer_));
    EXPECT_EQ(got[1].name, "gone.zip");
    // Compared with the literal text, not with the file as for answer.zip, because the program is
    // to delete this one.
    EXPECT_EQ(got[1].content, "delete me after the session");
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));

    log_watch log(cfg_.log_path());
    // Two files sent (answer.zip and gone.zip) and one received, the request itself.
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, S/R: 2/1 ")) << log.dump();
    // The script's own copy is read, as the SRIF file itself must be gone by the end of the
    // session.
    const std::string srif = read_file(tree_.path("srif.copy"));
    EXPECT_NE(srif.find("RequestList " + cfg_.inbound_path() + "/00000002.req\n"),
              std::string::npos)
        << srif;
    EXPECT_NE(srif.find("RemoteStatus PROTECTED\n"), std::string::npos) << srif;
    EXPECT_TRUE(file_exists(answer_)) << "a '+' answer was deleted";
    EXPECT_FALSE(file_exists(gone_)) << "a '-' answer outlived the session";
    EXPECT_FALSE(file_exists(cfg_.inbound_path() + "/00000002.req"));
    EXPECT_EQ(tree_.list("outbound"), std::vector<std::string>{}) << "SRIF files left behind";
}

// No FREQ is sent and the version stays at the script's default, so the request shows itself only
// by its file name and the session may run to several batches.
TEST_F(freq_test, UnannouncedRequestIsAnsweredInTheNextBatch) {
    process zorvik(zorvik_binary(), stdio_session(conf_));
    frame_peer peer = peer_for(zorvik);
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    ASSERT_EQ(h.ok, "secure");
    ASSERT_TRUE(send_file(peer, "00000002.req", "answer.zip\n", 1700000000));

    // First batch: the request waits for its end, nothing is offered.
    std::vector<received_file> got;
    ASSERT_TRUE(receive_until_eob(peer, got));
    EXPECT_TRUE(got.empty()) << "the request was answered before the end of the batch";
    // This ends the caller's batch, and only then is the request processed.
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    // Second batch: the answers.
    ASSERT_TRUE(receive_until_eob(peer, got));
    // The first batch left the list empty, so both entries come from the second.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "answer.zip");
    EXPECT_EQ(got[0].content, read_file(answer_));
    EXPECT_EQ(got[1].name, "gone.zip");
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    // Third batch, empty: the session ends.
    std::vector<received_file> none;
    ASSERT_TRUE(receive_until_eob(peer, none));
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));

    log_watch log(cfg_.log_path());
    EXPECT_TRUE(log.has("^processing rcvd list$")) << log.dump();
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, S/R: 2/1 ")) << log.dump();
    EXPECT_TRUE(file_exists(answer_));
    EXPECT_FALSE(file_exists(gone_));
    EXPECT_EQ(tree_.list("outbound"), std::vector<std::string>{});
}

// The request processor shipped in examples/: names and masks answered
// from its directory, and nothing from anywhere else.
TEST(ExampleRequestProcessor, AnswersFromItsDirectoryOnly) {
    temp_tree tree;
    const std::string dir = tree.mkdir("public");
    // Stored in upper case but requested as nodelist.z42: the match must ignore case, and the
    // answer must carry the name as stored.
    tree.write("public/NODELIST.Z42", pattern_bytes(5000, 1));
    tree.write("public/readme.txt", "read me\n");
    tree.write("public/news.txt", "news\n");
    // Must stay back both when *.txt is asked for and when it is requested by its exact name.
    tree.write("public/.hidden.txt", "not for callers\n");
    tree.write("public/with space.txt", "cannot be named on the wire\n");
    tree.write("secret.txt", "outside the directory\n");
    tree.mkdir("public/sub");
    tree.write("public/sub/deep.txt", "below the directory\n");
    config_writer cfg(tree);
    cfg.node("2:5020/2@fidonet - secret");
    cfg.line("exec " +
             config_quote(std::string(ZORVIK_SOURCE_DIR) + "/examples/srif-request.sh *S " + dir) +
             " *.req");
    process zorvik(zorvik_binary(), stdio_session(cfg.write()));
    frame_peer peer = peer_for(zorvik);
    ASSERT_TRUE(open_as_announcing_caller(peer));
    // Lines end in CR LF here, unlike in the tests above, and the first has a second word that
    // must not spoil the match. secret.txt is tried by a relative and by an absolute path,
    // deep.txt through a subdirectory.
    ASSERT_TRUE(send_file(peer, "00000002.req",
                          "nodelist.z42 !pw\r\n*.txt\r\n../secret.txt\r\n" +
                              tree.path("secret.txt") +
                              "\r\nsub/deep.txt\r\n.hidden.txt\r\nmissing.zip\r\n",
                          1700000000));
    std::vector<received_file> got;
    ASSERT_TRUE(receive_until_eob(peer, got));
    std::vector<std::string> names;
    for (const received_file& f : got) names.push_back(f.name);
    // The order in which the processor answers is left open. Sorting by byte value puts the
    // upper-case NODELIST.Z42 first.
    std::sort(names.begin(), names.end());
    // Comparing the whole list also catches a file sent twice or one that should have stayed back.
    EXPECT_EQ(names, (std::vector<std::string>{"NODELIST.Z42", "news.txt", "readme.txt"}));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
    EXPECT_TRUE(file_exists(dir + "/readme.txt")) << "an answered file was deleted";
}

}  // namespace
}  // namespace zorvik::test
