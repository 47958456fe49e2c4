// Partial pairs: opening with the size and free-space checks, closing after
// interruption, removal.
#include "inbound/partial.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "foundations/timeutil.h"
#include "protocol/frames.h"
#include "protocol/receiving.h"
#include "unit/inbound/pair_fixture.h"

namespace zorvik::testing {
namespace {

// Exercises open_partial, close_partial and remove_partial_pair on real files in a temporary tree,
// with the clock and free space under the test's control. Most tests plant a header and data file
// in the temporary inbound, describe the incoming file with offer(), open it, then check the
// stream position, the files left and the log. One test enters higher up, through process_m_file,
// write_data_block and commit_received_files. Whoever changes the temporary inbound directly must
// also reset s_.pairs, since the session may reuse a listing for up to a second. Tests that loop
// over rows share one session, so each row cleans up after itself.
class partial_test : public pair_test {};

// A header planted beside a data file that is no regular file: the peer's
// data must never go through it (appending to, truncating or creating
// another file), and the entry stays as it is.
TEST_F(partial_test, DataFileThatIsNoRegularFileIsNeverWrittenThrough) {
    struct row {
        const char* what;
        // Selects what is created under the data file's name; "long link" is a further value, a
        // link whose target is longer than the offer.
        const char* kind;  // "link", "dangling", "fifo", "dir"
        // The errno whose strerror text must close the "left alone" log line.
        int err;
    };
    const row rows[] = {
        {"a symbolic link to another file", "link", ELOOP},
        {"a symbolic link to a file longer than the offer", "long link", ELOOP},
        {"a symbolic link to nothing yet", "dangling", ELOOP},
        {"a FIFO", "fifo", EINVAL},
        {"a directory", "dir", EISDIR},
    };
    load();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        const std::string kind = r.kind;
        const std::string victim = tree_.path("elsewhere/victim");
        // The two lengths lie on either side of the offered 5000 bytes. Followed through the link,
        // the 8 bytes of "precious" would look like a partial to append to, while 9000 bytes would
        // look like an overlong partial to cut.
        const std::string before = kind == "long link" ? std::string(9000, 'v') : "precious";
        tree_.write("elsewhere/victim", before);
        tree_.write(tmp("00000070.hr"), header("e.bin", 5000, t0, "2:5020/2@fidonet"));
        const std::string dt = tree_.path(tmp("00000070.dt"));
        if (kind == "link" || kind == "long link") {
            std::filesystem::create_symlink(victim, dt);
        } else if (kind == "dangling") {
            // The target does not exist, so an open that followed the link with permission to
            // create would make elsewhere/new; its absence is checked below.
            std::filesystem::create_symlink(tree_.path("elsewhere/new"), dt);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(dt.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(dt);
        }
        // These files were not planted through write_pair, so the listing it would have dropped is
        // dropped here; the lookup has to see the new header.
        s_.pairs = pair_index{};
        offer("e.bin", 5000, t0);
        EXPECT_FALSE(open_partial(env_, s_, *config_));
        EXPECT_TRUE(logged(dt + ": not a regular file, left alone (" + std::strerror(r.err) + ")"))
            << log_text();
        EXPECT_EQ(tree_.read("elsewhere/victim"), before);
        EXPECT_FALSE(tree_.exists("elsewhere/new"));
        // symlink_status looks at the entry itself. A status call that follows links would report
        // the victim's type, or not found for the dangling link.
        const auto type = std::filesystem::symlink_status(dt).type();
        EXPECT_EQ(type, kind == "fifo"  ? std::filesystem::file_type::fifo
                        : kind == "dir" ? std::filesystem::file_type::directory
                                        : std::filesystem::file_type::symlink);
        EXPECT_TRUE(tree_.exists(tmp("00000070.hr")));
        // Deletes a link rather than its target, and an empty directory as well. The name must be
        // free again, because the next row creates its own entry there and creating a link or FIFO
        // over an existing name fails.
        std::filesystem::remove(dt);
        clear_temp();
    }
}

// 1000 of 5000 bytes can be the start of the offered file, so reception goes on from there. 6000
// bytes cannot, so the same pair is used again from position 0.
TEST_F(partial_test, OpenPartialPositionsAtTheEndAndResetsALongerDataFile) {
    load();
    const std::string have(1000, 'h');
    write_pair("00000040", header("d.bin", 5000, t0, "2:5020/2@fidonet"), &have);
    offer("d.bin", 5000, t0);
    ASSERT_TRUE(open_partial(env_, s_, *config_));
    EXPECT_EQ(s_.in_stream.position(), 1000u);
    EXPECT_EQ(s_.in_pos, 1000u);
    ASSERT_EQ(append("more"), 0);
    ASSERT_EQ(s_.in_stream.close(), 0);
    EXPECT_EQ(tree_.read(tmp("00000040.dt")), have + "more");

    const std::string longer(6000, 'L');
    // Only the files change here: the offer made above still stands in s_.in_file and is opened a
    // second time.
    write_pair("00000040", header("d.bin", 5000, t0, "2:5020/2@fidonet"), &longer);
    ASSERT_TRUE(open_partial(env_, s_, *config_));
    EXPECT_EQ(s_.in_stream.position(), 0u);
    EXPECT_EQ(s_.in_pos, 0u);
    // Three bytes are enough to prove the cut: if only the position had gone back to 0, 5997 old
    // bytes would still follow "new".
    ASSERT_EQ(append("new"), 0);
    ASSERT_EQ(s_.in_stream.close(), 0);
    EXPECT_EQ(tree_.read(tmp("00000040.dt")), "new") << "the longer data was not cut";
    EXPECT_TRUE(logged("Partial size 6000 > 5000 (file size), delete partial")) << log_text();
    EXPECT_TRUE(logged("truncated " + tree_.path(tmp("00000040.dt")))) << log_text();
}

TEST_F(partial_test, FreeSpaceCheckCountsTheMissingBytesAndTheReserve) {
    struct row {
        const char* what;
        int auth_state;
        // In kilobytes; multiplied by 1024 when handed to the fake env.
        std::uint32_t inbound_free, temp_free;
        std::uint64_t have;  // bytes of the 10240-byte file already received
        bool accepted;
        const char* refusal;
    };
    // The need is the missing bytes rounded up to whole kilobytes, plus the reserve. With 4096
    // bytes present, 6144 are missing: 6K + 100K = 106K. With 9215 present, 1025 are missing,
    // which rounds up to 2K and gives 102K.
    const row rows[] = {
        // 10 KiB missing + minfree 100 = 110 KiB needed.
        {"secure, exactly enough", 2, 110, 500, 0, true, nullptr},
        {"secure, one short", 2, 109, 500, 0, false,
         "no enough free space in %I (109K, req-d 110K)"},
        {"partial data counts", 2, 106, 500, 4096, true, nullptr},
        // A byte short of a kilobyte still needs a whole one.
        {"one whole kilobyte missing", 2, 101, 500, 9216, true, nullptr},
        {"a byte more needs another kilobyte", 2, 101, 500, 9215, false,
         "no enough free space in %I (101K, req-d 102K)"},
        // The smaller of the two directories decides and is named.
        {"temp inbound smaller", 2, 500, 109, 0, false,
         "no enough free space in %T (109K, req-d 110K)"},
        // minfree-nonsecure is -1: no reserve for an unsecure session, but
        // the file must still fit.
        {"unsecure, no reserve, exactly enough", 1, 10, 500, 0, true, nullptr},
        {"unsecure, no reserve, one short", 1, 9, 500, 0, false,
         "no enough free space in %I (9K, req-d 10K)"},
    };
    load({"minfree 100"});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        // Replaces the secure state 2 set by load(), which runs once before the loop; 1 makes the
        // session unsecure.
        s_.auth_state = r.auth_state;
        env_.set_free_space(cfg_.inbound_path(), std::uint64_t{r.inbound_free} * 1024);
        env_.set_free_space(cfg_.temp_inbound_path(), std::uint64_t{r.temp_free} * 1024);
        const std::string have(r.have, 'p');
        // With no bytes received this still writes an empty data file, so the size check at the
        // end of the row has a file to measure.
        write_pair("00000050", header("e.rar", 10240, t0, "2:5020/2@fidonet"), &have);
        offer("e.rar", 10240, t0);
        EXPECT_EQ(open_partial(env_, s_, *config_), r.accepted);
        (void)s_.in_stream.close();
        if (r.refusal != nullptr) {
            std::string want = r.refusal;
            if (want.find("%I") != std::string::npos)
                want.replace(want.find("%I"), 2, cfg_.inbound_path());
            if (want.find("%T") != std::string::npos)
                want.replace(want.find("%T"), 2, cfg_.temp_inbound_path());
            EXPECT_TRUE(logged(want)) << "want " << want << "\n" << log_text();
        }
        // A refusal keeps what was received.
        EXPECT_EQ(tree_.size(tmp("00000050.dt")), r.have);
    }
}

// The real free-space query of the file system: a reserve no disk has
// refuses the file.
TEST_F(partial_test, FreeSpaceRefusalOnTheRealFileSystem) {
    load();
    // More kilobytes than any disk reports (getfree tops out at 2^32 - 1).
    config_->minfree = std::numeric_limits<long>::max() / 2;
    offer("big.iso", 1, t0);
    EXPECT_FALSE(open_partial(env_, s_, *config_));
    // Only the start of the line is compared, since the directory and the figures after it depend
    // on the machine.
    bool found = false;
    for (const log_line& l : log_.lines())
        if (l.text.rfind("no enough free space in ", 0) == 0) found = true;
    EXPECT_TRUE(found) << log_text();

    // The same one-byte offer now passes, which shows that the reserve alone caused the refusal.
    config_->minfree = 0;
    EXPECT_TRUE(open_partial(env_, s_, *config_)) << log_text();
}

// A file that does not fit into the free space is refused alone, with and
// without a reserve: the sender keeps it (M_SKIP), no pair is left for it,
// the next file that fits is received, and the big one is refused again
// the next time it comes.
TEST_F(partial_test, AFileThatDoesNotFitIsSkippedAndTheNextIsReceived) {
    const struct {
        const char* what;
        std::vector<std::string> config;
        const char* refusal;
    } cases[] = {
        {"minfree", {"minfree 100"}, "no enough free space in %I (200K, req-d 400K)"},
        {"no minfree", {}, "no enough free space in %I (200K, req-d 300K)"},
    };
    env_.set_free_space(cfg_.inbound_path(), 200 * 1024);
    env_.set_free_space(cfg_.temp_inbound_path(), 200 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.config);
        // load() does not empty the message queue, and the answers below are compared from its
        // beginning.
        s_.msgs.clear();
        clear_temp();
        mark_log();
        // Builds the arguments of an M_FILE command: name, size, time and the offset 0.
        const auto offer_file = [&](const std::string& netname, std::uint64_t size) {
            std::string args =
                netname + " " + std::to_string(size) + " " + std::to_string(t0) + " 0";
            return process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_);
        };
        // 50K fits in both cases: with the reserve it needs 150K of the 200K free.
        const std::string small(50 * 1024, 's');
        // The result is 1 for refused and accepted offers alike, so the open stream and the queued
        // answers tell them apart.
        ASSERT_EQ(offer_file("big.zip", 300 * 1024), 1);
        EXPECT_FALSE(s_.in_stream.is_open());
        EXPECT_EQ(temp_files(), strings{}) << "no pair for a refused file";
        ASSERT_EQ(offer_file("small.txt", small.size()), 1);
        ASSERT_TRUE(s_.in_stream.is_open()) << log_text();
        // One block carries all 51200 bytes, so the file is whole before it is committed.
        ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(small.data()),
                                     small.size(), *config_));
        ASSERT_TRUE(commit_received_files(s_, *config_)) << log_text();
        ASSERT_EQ(offer_file("big.zip", 300 * 1024), 1);
        // The refusals concern single files; the session as a whole must not turn to skipping what
        // comes in.
        EXPECT_EQ(s_.skip_incoming, 0);

        strings answers;
        // A binkp frame starts with a two-byte block header and the command byte; the text after
        // these three bytes is compared.
        for (const queued_msg& m : s_.msgs)
            answers.push_back(std::string(msg_name(m.type)) + " " +
                              std::string(m.frame.begin() + 3, m.frame.end()));
        const std::string time = " " + std::to_string(t0);
        EXPECT_EQ(answers, (strings{"SKIP big.zip 307200" + time, "GOT small.txt 51200" + time,
                                    "SKIP big.zip 307200" + time}));
        EXPECT_EQ(tree_.read(in("small.txt")), small);
        std::string want = c.refusal;
        want.replace(want.find("%I"), 2, cfg_.inbound_path());
        std::size_t refusals = 0;
        const std::vector<log_line> lines = log_.lines();
        // Each match adds 1, and both offers of big.zip must have logged the refusal since this
        // case's mark.
        for (std::size_t i = mark_; i < lines.size(); ++i) refusals += lines[i].text == want;
        EXPECT_EQ(refusals, 2u) << log_text();
        // The second case sends the same name, size and time, and must not meet the copy stored by
        // the first.
        std::remove(tree_.path(in("small.txt")).c_str());
    }
}

TEST_F(partial_test, ClosePartialKeepsResumableDataAndDropsEmptyAndPacketPieces) {
    struct row {
        const char* netname;
        std::string bytes;
        bool kept;
        const char* note;
    };
    // The two packet rows hold as many bytes as the kept f.zip, so the name alone decides, in
    // either letter case.
    const row rows[] = {
        {"f.zip", "12345", true, nullptr},
        {"f.zip", "", false, "f.zip: empty partial"},
        {"0000abcd.pkt", "12345", false, "0000abcd.pkt: partial .pkt"},
        {"0000ABCD.PKT", "12345", false, "0000ABCD.PKT: partial .pkt"},
    };
    load();
    for (const row& r : rows) {
        SCOPED_TRACE(r.netname + std::string(" with ") + std::to_string(r.bytes.size()));
        mark_log();
        // The offered 100 bytes exceed what any row appends, so each file is still unfinished when
        // it is closed.
        offer(r.netname, 100, t0);
        ASSERT_TRUE(open_partial(env_, s_, *config_));
        ASSERT_EQ(append(r.bytes), 0);
        close_partial(env_, s_, *config_);
        EXPECT_FALSE(s_.in_stream.is_open());
        EXPECT_TRUE(s_.in_file.netname.empty());
        EXPECT_TRUE(logged("receiving of " + std::string(r.netname) + " interrupted at " +
                           std::to_string(r.bytes.size())))
            << log_text();
        if (r.note != nullptr) {
            EXPECT_TRUE(logged(r.note)) << log_text();
        }
        // A kept partial is two files, header and data; a dropped one must lose both.
        EXPECT_EQ(temp_files().size(), r.kept ? 2u : 0u);
        clear_temp();
    }
}

// Nothing was opened for this offer, so no pair exists. find_tmp_name would create a header when
// it finds no match, so the empty listing also shows that the removal leaves no new one.
TEST_F(partial_test, RemovingAMissingPairLeavesNothingBehind) {
    load();
    offer("gone.txt", 10, t0);
    remove_partial_pair(env_, s_, *config_);
    EXPECT_TRUE(logged("missing tmp file for gone.txt!")) << log_text();
    EXPECT_EQ(temp_files(), strings{});
}

}  // namespace
}  // namespace zorvik::testing
