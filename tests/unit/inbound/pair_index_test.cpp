// Partial pairs: lookup for resumption, creation, removal of stale pairs,
// the session's index of its temporary inbound.
#include "inbound/pair_index.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "unit/inbound/pair_fixture.h"

namespace zorvik::testing {
namespace {

class pair_index_test : public pair_test {};

TEST_F(pair_index_test, ResumeLookupMatchesNetnameSizeTimeAndAddress) {
    struct row {
        const char* what;
        std::string header;
        int want;  // 1 the old pair is found, 2 a new pair is made beside it
    };
    const row rows[] = {
        {"same file", header("a.txt", 1000, t0, "2:5020/2@fidonet"), 1},
        {"time differs in bit 0 only", header("a.txt", 1000, t0 + 1, "2:5020/2@fidonet"), 1},
        {"quoted netname word", "\"a.txt\" 1000 " + std::to_string(t0) + " 2:5020/2@fidonet\n", 1},
        {"time differs in bit 1", header("a.txt", 1000, t0 + 2, "2:5020/2@fidonet"), 2},
        {"size differs", header("a.txt", 999, t0, "2:5020/2@fidonet"), 2},
        {"netname differs in case", header("A.txt", 1000, t0, "2:5020/2@fidonet"), 2},
        {"address of another link", header("a.txt", 1000, t0, "2:5020/9@fidonet"), 2},
        {"address unparsable", header("a.txt", 1000, t0, "nowhere"), 2},
    };
    load();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        const std::string data(400, 'd');
        write_pair("0000abcd", r.header, &data);
        offer("a.txt", 1000, t0);
        std::string path;
        const int got = find_tmp_name(env_, path, &s_.in_file, s_, *config_);
        EXPECT_EQ(got, r.want) << "got " << got << ", want " << r.want;
        if (r.want == 1) {
            EXPECT_EQ(path, tree_.path(tmp("0000abcd.dt")));
        } else {
            EXPECT_TRUE(is_data_name(path)) << "got " << path;
            EXPECT_NE(path, tree_.path(tmp("0000abcd.dt")));
            // kill-dup-partial-files is off: the other pair stays untouched.
            EXPECT_EQ(tree_.read(tmp("0000abcd.dt")), data);
        }
        clear_temp();
    }
}

TEST_F(pair_index_test, PairOfABusyAkaIsNotTakenAndNothingIsCreated) {
    load();
    const std::string data(10, 'x');
    write_pair("00000001", header("b.zip", 100, t0, "2:5020/3@fidonet"), &data);
    offer("b.zip", 100, t0);  // 2:5020/3 is presented but held by another session

    EXPECT_FALSE(open_partial(env_, s_, *config_));
    EXPECT_TRUE(logged("Skip partial file b.zip: aka 2:5020/3@fidonet busy")) << log_text();
    EXPECT_EQ(temp_files(), (strings{"00000001.dt", "00000001.hr"}));

    // Once this session holds that address too, the same pair is resumed.
    s_.n_remote_ok = 2;
    ASSERT_TRUE(open_partial(env_, s_, *config_));
    EXPECT_EQ(s_.in_stream.position(), 10u);
    EXPECT_EQ(s_.in_pos, 10u);
}

TEST_F(pair_index_test, NewPairHeaderRecordsTheOfferAndTheSender) {
    load();
    struct row {
        const char* what;
        std::vector<fido_addr> remote;
        const char* addr_word;
    };
    const row rows[] = {
        {"first presented address", {addr("2:5020/2.7@fidonet")}, "2:5020/2.7@fidonet"},
        {"no remote address", {}, "0:0/0.0@unknown"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        s_.remote_addrs = r.remote;
        s_.n_remote_ok = s_.n_remote_all = static_cast<int>(r.remote.size());
        offer("some\\x20name.txt", 123456789012ULL, t0);
        std::string path;
        ASSERT_EQ(find_tmp_name(env_, path, &s_.in_file, s_, *config_), 2);
        const std::string hr = path.substr(0, path.size() - 3) + ".hr";
        EXPECT_EQ(test::read_file(hr), std::string("some\\x20name.txt 123456789012 ") +
                                           std::to_string(t0) + " " + r.addr_word + "\n");
        EXPECT_FALSE(test::file_exists(path)) << "the data file is made when it is opened";
        std::remove(hr.c_str());
    }
}

// A double quote in a netname groups words when a header is read back; such
// a file could never be resumed or completed, and every session left one more
// pair behind. The longest netname of quotes alone still reads back whole.
TEST_F(pair_index_test, NetnameWithDoubleQuoteFindsItsOwnPair) {
    load();
    for (const std::string& netname : {std::string("say\"hi\".txt"), std::string(255, '"')}) {
        SCOPED_TRACE(netname.substr(0, 20));
        offer(netname, 5, t0);
        std::string first, again;
        ASSERT_EQ(find_tmp_name(env_, first, &s_.in_file, s_, *config_), 2);
        EXPECT_EQ(find_tmp_name(env_, again, &s_.in_file, s_, *config_), 1);
        EXPECT_EQ(again, first);
        EXPECT_TRUE(receive(netname, "hello", t0)) << log_text();
        const strings files = inbound_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].substr(0, 3), netname.substr(0, 3));
        EXPECT_EQ(tree_.read(in(files[0])), "hello");
        EXPECT_EQ(temp_files(), strings{});
        std::remove(tree_.path(in(files[0])).c_str());
    }
}

TEST_F(pair_index_test, StaleHeadersAreRemovedOnlyWhenOld) {
    struct row {
        const char* what;
        std::string header;
        std::optional<std::string> data;
        std::int64_t age;  // of the data file, or the header when there is none
        long kill_old;     // kill-old-partial-files
        bool removed;
        const char* log_line;  // logged when removed
    };
    const std::string full(50, 'f');
    const row rows[] = {
        {"empty header, old", "", std::nullopt, 7200, 3600, true,
         "old empty partial file 00000010.hr is removed"},
        {"empty header, young", "", std::nullopt, 60, 3600, false, nullptr},
        {"empty header, old data file", "", std::string("xy"), 7200, 3600, true,
         "old empty partial file 00000010.hr is removed"},
        {"garbage, old", "just two\n", std::nullopt, 7200, 3600, true,
         "old partial file 00000010.hr with garbage is removed"},
        {"garbage, ageing off", "just two\n", std::nullopt, 7200, 0, false, nullptr},
        {"other file, old", header("old.zip", 100, t0, "2:5020/9@fidonet"), std::string(10, 'o'),
         7200, 3600, true, "old partial file old.zip removed"},
        {"other file, young", header("old.zip", 100, t0, "2:5020/9@fidonet"), std::string(10, 'o'),
         60, 3600, false, nullptr},
        {"other file, data complete", header("old.zip", 50, t0, "2:5020/9@fidonet"), full, 7200,
         3600, false, nullptr},
    };
    load();
    const std::int64_t now = env_.wall_seconds();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        config_->kill_old_partial_files = r.kill_old;
        write_pair("00000010", r.header, r.data ? &*r.data : nullptr);
        tree_.set_mtime(tmp(r.data ? "00000010.dt" : "00000010.hr"), now - r.age);
        if (r.data) tree_.set_mtime(tmp("00000010.hr"), now);  // the data file's time counts

        offer("new.txt", 10, t0);
        std::string path;
        ASSERT_EQ(find_tmp_name(env_, path, &s_.in_file, s_, *config_), 2);
        std::remove(path.substr(0, path.size() - 3).append(".hr").c_str());

        EXPECT_EQ(tree_.exists(tmp("00000010.hr")), !r.removed);
        if (r.data) {
            EXPECT_EQ(tree_.exists(tmp("00000010.dt")), !r.removed);
        }
        if (r.removed) {
            EXPECT_TRUE(logged(r.log_line)) << log_text();
        }
        clear_temp();
    }
}

// Sessions sharing one temporary inbound remove each other's pairs between
// the listing and the open; that header is passed over without an error
// line, while other open failures stay errors. A dangling link stands for the
// header that vanished, a link to itself for a header that cannot be opened,
// a link to a directory for one that opens but cannot be read. Nothing is
// deleted for such a header, not even an old data file beside it.
TEST_F(pair_index_test, VanishedOrForeignHeaderIsPassedOverAndNeverFollowed) {
    struct row {
        const char* what;
        int err;
        char want_letter;  // of the "find_tmp_name: ..." line; ' ' for debug
    };
    const row rows[] = {
        {"removed by another session since the listing", ENOENT, ' '},
        // It would name the offered file: read through, its pair would be
        // taken and its data file written.
        {"a symbolic link to a header elsewhere", ELOOP, '?'},
        {"a directory", EISDIR, '?'},
    };
    load({"kill-old-partial-files 3600"});
    tree_.write("elsewhere/00000060.hr", header("j.txt", 10, t0, "2:5020/2@fidonet"));
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        const std::string hr = tree_.path(tmp("00000060.hr"));
        if (r.err == ELOOP) {
            std::filesystem::create_symlink(tree_.path("elsewhere/00000060.hr"), hr);
        } else if (r.err == EISDIR) {
            std::filesystem::create_directory(hr);
        }
        tree_.write(tmp("00000060.dt"), "resumable");
        tree_.set_mtime(tmp("00000060.dt"), env_.wall_seconds() - 7200);
        if (r.err == ENOENT) {
            // The session listed the header a moment ago; it is gone now.
            s_.pairs.dir = temp_inbound_dir(s_, *config_);
            s_.pairs.listed_ms = env_.monotonic_ms();
            pair_header_entry e;
            e.name = "00000060.hr";
            e.stem = 0x60;
            s_.pairs.entries = {e};
        }
        offer("j.txt", 10, t0);
        std::string path;
        EXPECT_EQ(find_tmp_name(env_, path, &s_.in_file, s_, *config_), 2) << log_text();
        const std::string want = "find_tmp_name: 00000060.hr: " + std::string(std::strerror(r.err));
        int seen = 0;
        const std::vector<log_line> lines = log_.lines();
        for (std::size_t i = mark_; i < lines.size(); ++i) {
            if (lines[i].text != want) continue;
            ++seen;
            EXPECT_EQ(lines[i].letter, r.want_letter)
                << "got '" << lines[i].letter << "', want '" << r.want_letter << "'";
        }
        EXPECT_EQ(seen, 1) << "want one line \"" << want << "\"\n" << log_text();
        EXPECT_TRUE(tree_.exists(tmp("00000060.dt"))) << log_text();
        EXPECT_EQ(tree_.read(tmp("00000060.dt")), "resumable");
        if (r.err == EISDIR) std::filesystem::remove(hr);
        clear_temp();
    }
    EXPECT_EQ(tree_.read("elsewhere/00000060.hr"), header("j.txt", 10, t0, "2:5020/2@fidonet"));
}

TEST_F(pair_index_test, KillDupRemovesOtherVersionsOfTheSameFileFromPresentedAddresses) {
    struct row {
        const char* what;
        int kill_dup;
        const char* addr;
        std::size_t have;  // bytes in the data file, of 900
        bool removed;
    };
    const row rows[] = {
        {"on, held address", 1, "2:5020/2@fidonet", 30, true},
        {"on, presented but busy address", 1, "2:5020/3@fidonet", 30, true},
        {"on, address of another link", 1, "2:5020/9@fidonet", 30, false},
        {"off", 0, "2:5020/2@fidonet", 30, false},
        {"on, but that version arrived whole", 1, "2:5020/2@fidonet", 900, false},
    };
    load();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        config_->kill_dup_partial_files = r.kill_dup;
        const std::string data(r.have, 'v');
        write_pair("00000020", header("c.arj", 900, t0, r.addr), &data);
        offer("c.arj", 1000, t0);
        std::string path;
        ASSERT_EQ(find_tmp_name(env_, path, &s_.in_file, s_, *config_), 2);
        EXPECT_EQ(tree_.exists(tmp("00000020.hr")), !r.removed);
        EXPECT_EQ(tree_.exists(tmp("00000020.dt")), !r.removed);
        EXPECT_EQ(logged("dup partial file c.arj removed"), r.removed) << log_text();
        clear_temp();
    }
}

// A pair whose data file holds the whole file is a received file waiting
// for its completion, never a leftover: it stays.
TEST_F(pair_index_test, KillPartialsOfRemoteRemovesUnfinishedPairsOfPresentedAddressesOnly) {
    load();
    const std::string data(5, 'z');
    write_pair("00000031", header("one.txt", 10, t0, "2:5020/2@fidonet"), &data);
    write_pair("00000032", header("two.txt", 10, t0, "2:5020/3@fidonet"), &data);
    write_pair("00000033", header("three.txt", 10, t0, "2:5020/9@fidonet"), &data);
    write_pair("00000034", header("four.txt", 5, t0, "2:5020/2@fidonet"), &data);
    tree_.write(tmp("notahdr.hr"), header("x", 1, t0, "2:5020/2@fidonet"));

    s_.skip_incoming = 1;  // the session refused files: nothing is removed
    kill_partials_of_remote(env_, s_, *config_);
    EXPECT_EQ(temp_files().size(), 9u);

    s_.skip_incoming = 0;
    kill_partials_of_remote(env_, s_, *config_);
    EXPECT_EQ(temp_files(),
              (strings{"00000033.dt", "00000033.hr", "00000034.dt", "00000034.hr", "notahdr.hr"}));
    EXPECT_TRUE(logged("partial file one.txt removed"));
    EXPECT_TRUE(logged("partial file two.txt removed"));
    EXPECT_TRUE(logged("partial file four.txt is complete, kept")) << log_text();
}

// The session keeps what it lists of its temporary inbound for a second and
// what it changes there itself at once. What other programs change there is
// never taken for the session's own: a pair of this session removed by
// another is not reused; a pair another program leaves is resumed after the
// next listing; the removal after a session sees what is there now.
TEST_F(pair_index_test, SessionSeesChangesOfOtherProgramsInItsTemporaryInbound) {
    load();
    // Opens the offer's data file, appends `bytes` and closes it; the length
    // it had when opened (-1 when refused).
    auto open_and_add = [&](const char* netname, std::uint64_t size, const char* bytes) {
        offer(netname, size, t0);
        if (!open_partial(env_, s_, *config_)) return -1L;
        const auto at = static_cast<long>(s_.in_stream.position());
        EXPECT_EQ(s_.in_pos, static_cast<std::uint64_t>(at));
        EXPECT_EQ(append(bytes), 0);
        EXPECT_EQ(s_.in_stream.close(), 0);
        return at;
    };
    EXPECT_EQ(open_and_add("a.txt", 100, "abc"), 0);
    const std::string first = s_.in_file.path;
    ASSERT_EQ(temp_files().size(), 2u);
    for (const std::string& name : temp_files()) std::remove(tree_.path(tmp(name)).c_str());

    EXPECT_EQ(open_and_add("a.txt", 100, ""), 0);
    EXPECT_NE(s_.in_file.path, first);
    EXPECT_EQ(temp_files().size(), 2u) << "one pair, no data file without its header";

    const std::string data = "12345";
    tree_.write(tmp("000000b0.hr"), header("b.txt", 10, t0, "2:5020/2@fidonet"));
    tree_.write(tmp("000000b0.dt"), data);
    xfer_file b;
    b.netname = "b.txt";
    b.size = 10;
    b.mtime = t0;
    std::string found;
    env_.advance_ms(999);
    EXPECT_EQ(find_existing_pair(env_, found, b, s_, *config_), 0)
        << "the temporary inbound was listed again within the second";
    env_.advance_ms(1);
    EXPECT_EQ(open_and_add("b.txt", 10, ""), 5);
    EXPECT_EQ(s_.in_file.path, tree_.path(tmp("000000b0.dt")));

    tree_.write(tmp("000000c0.hr"), header("c.txt", 10, t0, "2:5020/2@fidonet"));
    tree_.write(tmp("000000c0.dt"), data);
    kill_partials_of_remote(env_, s_, *config_);
    EXPECT_EQ(temp_files(), strings{});
    EXPECT_TRUE(logged("partial file c.txt removed")) << log_text();
}

TEST_F(pair_index_test, UnreadableTemporaryInboundRefusesTheFile) {
    load();
    config_->temp_inbound = tree_.path("no-such-dir");
    offer("h.txt", 10, t0);
    EXPECT_FALSE(open_partial(env_, s_, *config_));
    EXPECT_TRUE(logged("cannot opendir " + tree_.path("no-such-dir") + ": " +
                       std::string(std::strerror(ENOENT))))
        << log_text();
}

TEST_F(pair_index_test, WithoutTempInboundPairsLiveInTheSessionInbound) {
    cfg_.temp_inbound.clear();
    load();
    offer("i.txt", 3, t0);
    EXPECT_EQ(temp_inbound_dir(s_, *config_), cfg_.inbound_path());
    EXPECT_TRUE(receive("i.txt", "abc", t0)) << log_text();
    EXPECT_EQ(inbound_files(), strings{"i.txt"});
}

}  // namespace
}  // namespace zorvik::testing
