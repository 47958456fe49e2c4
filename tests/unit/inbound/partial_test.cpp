// Partial pairs: lookup for resumption, creation, removal of stale pairs,
// opening with the size and free-space checks, closing after interruption.
#include "inbound/partial.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "foundations/timeutil.h"
#include "platform/clock.h"
#include "protocol/frames.h"
#include "protocol/receiving.h"
#include "unit/inbound/inbound_fixture.h"

namespace zorvik::testing {
namespace {

using strings = std::vector<std::string>;

constexpr std::int64_t t0 = 1700000000;  // even, so bit 0 can be flipped

std::string header(const std::string& netname, std::uint64_t size, std::int64_t time,
                   const std::string& addr) {
    return netname + " " + std::to_string(size) + " " + std::to_string(time) + " " + addr + "\n";
}

// A data file of the temporary inbound: eight hexadecimal digits and ".dt".
bool is_data_name(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() != 11 || name.compare(8, 3, ".dt") != 0) return false;
    return name.find_first_not_of("0123456789abcdef") == 8;
}

class partial_test : public inbound_test {};

TEST_F(partial_test, ResumeLookupMatchesNetnameSizeTimeAndAddress) {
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
        const int got = find_tmp_name(path, &s_.in_file, s_, *config_);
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

TEST_F(partial_test, PairOfABusyAkaIsNotTakenAndNothingIsCreated) {
    load();
    const std::string data(10, 'x');
    write_pair("00000001", header("b.zip", 100, t0, "2:5020/3@fidonet"), &data);
    offer("b.zip", 100, t0);  // 2:5020/3 is presented but held by another session

    EXPECT_EQ(open_partial(s_, *config_), nullptr);
    EXPECT_TRUE(logged("Skip partial file b.zip: aka 2:5020/3@fidonet busy")) << log_text();
    EXPECT_EQ(temp_files(), (strings{"00000001.dt", "00000001.hr"}));

    // Once this session holds that address too, the same pair is resumed.
    s_.n_remote_ok = 2;
    FILE* f = open_partial(s_, *config_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::ftell(f), 10);
    std::fclose(f);
}

TEST_F(partial_test, NewPairHeaderRecordsTheOfferAndTheSender) {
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
        ASSERT_EQ(find_tmp_name(path, &s_.in_file, s_, *config_), 2);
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
TEST_F(partial_test, NetnameWithDoubleQuoteFindsItsOwnPair) {
    load();
    for (const std::string& netname : {std::string("say\"hi\".txt"), std::string(255, '"')}) {
        SCOPED_TRACE(netname.substr(0, 20));
        offer(netname, 5, t0);
        std::string first, again;
        ASSERT_EQ(find_tmp_name(first, &s_.in_file, s_, *config_), 2);
        EXPECT_EQ(find_tmp_name(again, &s_.in_file, s_, *config_), 1);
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

TEST_F(partial_test, StaleHeadersAreRemovedOnlyWhenOld) {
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
    const std::int64_t now = now_utc();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        config_->kill_old_partial_files = r.kill_old;
        write_pair("00000010", r.header, r.data ? &*r.data : nullptr);
        tree_.set_mtime(tmp(r.data ? "00000010.dt" : "00000010.hr"), now - r.age);
        if (r.data) tree_.set_mtime(tmp("00000010.hr"), now);  // the data file's time counts

        offer("new.txt", 10, t0);
        std::string path;
        ASSERT_EQ(find_tmp_name(path, &s_.in_file, s_, *config_), 2);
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
TEST_F(partial_test, VanishedOrForeignHeaderIsPassedOverAndNeverFollowed) {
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
        tree_.set_mtime(tmp("00000060.dt"), now_utc() - 7200);
        if (r.err == ENOENT) {
            // The session listed the header a moment ago; it is gone now.
            s_.pairs.dir = temp_inbound_dir(s_, *config_);
            s_.pairs.listed_ms = platform::monotonic_ms();
            pair_header_entry e;
            e.name = "00000060.hr";
            e.stem = 0x60;
            s_.pairs.entries = {e};
        }
        offer("j.txt", 10, t0);
        std::string path;
        EXPECT_EQ(find_tmp_name(path, &s_.in_file, s_, *config_), 2) << log_text();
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

TEST_F(partial_test, KillDupRemovesOtherVersionsOfTheSameFileFromPresentedAddresses) {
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
        ASSERT_EQ(find_tmp_name(path, &s_.in_file, s_, *config_), 2);
        EXPECT_EQ(tree_.exists(tmp("00000020.hr")), !r.removed);
        EXPECT_EQ(tree_.exists(tmp("00000020.dt")), !r.removed);
        EXPECT_EQ(logged("dup partial file c.arj removed"), r.removed) << log_text();
        clear_temp();
    }
}

// A pair whose data file holds the whole file is a received file waiting
// for its completion, never a leftover: it stays.
TEST_F(partial_test, KillPartialsOfRemoteRemovesUnfinishedPairsOfPresentedAddressesOnly) {
    load();
    const std::string data(5, 'z');
    write_pair("00000031", header("one.txt", 10, t0, "2:5020/2@fidonet"), &data);
    write_pair("00000032", header("two.txt", 10, t0, "2:5020/3@fidonet"), &data);
    write_pair("00000033", header("three.txt", 10, t0, "2:5020/9@fidonet"), &data);
    write_pair("00000034", header("four.txt", 5, t0, "2:5020/2@fidonet"), &data);
    tree_.write(tmp("notahdr.hr"), header("x", 1, t0, "2:5020/2@fidonet"));

    s_.skip_incoming = 1;  // the session refused files: nothing is removed
    kill_partials_of_remote(s_, *config_);
    EXPECT_EQ(temp_files().size(), 9u);

    s_.skip_incoming = 0;
    kill_partials_of_remote(s_, *config_);
    EXPECT_EQ(temp_files(),
              (strings{"00000033.dt", "00000033.hr", "00000034.dt", "00000034.hr", "notahdr.hr"}));
    EXPECT_TRUE(logged("partial file one.txt removed"));
    EXPECT_TRUE(logged("partial file two.txt removed"));
    EXPECT_TRUE(logged("partial file four.txt is complete, kept")) << log_text();
}

// A header planted beside a data file that is no regular file: the peer's
// data must never go through it (appending to, truncating or creating
// another file), and the entry stays as it is.
TEST_F(partial_test, DataFileThatIsNoRegularFileIsNeverWrittenThrough) {
    struct row {
        const char* what;
        const char* kind;  // "link", "dangling", "fifo", "dir"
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
        const std::string before = kind == "long link" ? std::string(9000, 'v') : "precious";
        tree_.write("elsewhere/victim", before);
        tree_.write(tmp("00000070.hr"), header("e.bin", 5000, t0, "2:5020/2@fidonet"));
        const std::string dt = tree_.path(tmp("00000070.dt"));
        if (kind == "link" || kind == "long link") {
            std::filesystem::create_symlink(victim, dt);
        } else if (kind == "dangling") {
            std::filesystem::create_symlink(tree_.path("elsewhere/new"), dt);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(dt.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(dt);
        }
        s_.pairs = pair_index{};
        offer("e.bin", 5000, t0);
        EXPECT_EQ(open_partial(s_, *config_), nullptr);
        EXPECT_TRUE(logged(dt + ": not a regular file, left alone (" + std::strerror(r.err) + ")"))
            << log_text();
        EXPECT_EQ(tree_.read("elsewhere/victim"), before);
        EXPECT_FALSE(tree_.exists("elsewhere/new"));
        const auto type = std::filesystem::symlink_status(dt).type();
        EXPECT_EQ(type, kind == "fifo"  ? std::filesystem::file_type::fifo
                        : kind == "dir" ? std::filesystem::file_type::directory
                                        : std::filesystem::file_type::symlink);
        EXPECT_TRUE(tree_.exists(tmp("00000070.hr")));
        std::filesystem::remove(dt);
        clear_temp();
    }
}

TEST_F(partial_test, OpenPartialPositionsAtTheEndAndResetsALongerDataFile) {
    load();
    const std::string have(1000, 'h');
    write_pair("00000040", header("d.bin", 5000, t0, "2:5020/2@fidonet"), &have);
    offer("d.bin", 5000, t0);
    FILE* f = open_partial(s_, *config_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::ftell(f), 1000);
    std::fputs("more", f);
    std::fclose(f);
    EXPECT_EQ(tree_.read(tmp("00000040.dt")), have + "more");

    const std::string longer(6000, 'L');
    write_pair("00000040", header("d.bin", 5000, t0, "2:5020/2@fidonet"), &longer);
    f = open_partial(s_, *config_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    EXPECT_EQ(tree_.size(tmp("00000040.dt")), 0u);
    EXPECT_TRUE(logged("Partial size 6000 > 5000 (file size), delete partial")) << log_text();
}

std::uint32_t g_inbound_free = 0, g_temp_free = 0;
std::string g_temp_dir;
std::uint32_t fake_free(const std::string& dir) {
    return dir == g_temp_dir ? g_temp_free : g_inbound_free;
}

TEST_F(partial_test, FreeSpaceCheckCountsTheMissingBytesAndTheReserve) {
    struct row {
        const char* what;
        int auth_state;
        std::uint32_t inbound_free, temp_free;
        std::uint64_t have;  // bytes of the 10240-byte file already received
        bool accepted;
        const char* refusal;
    };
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
    g_temp_dir = cfg_.temp_inbound_path();
    set_free_space_fn(fake_free);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        s_.auth_state = r.auth_state;
        g_inbound_free = r.inbound_free;
        g_temp_free = r.temp_free;
        const std::string have(r.have, 'p');
        write_pair("00000050", header("e.rar", 10240, t0, "2:5020/2@fidonet"), &have);
        offer("e.rar", 10240, t0);
        FILE* f = open_partial(s_, *config_);
        EXPECT_EQ(f != nullptr, r.accepted);
        if (f != nullptr) std::fclose(f);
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
    EXPECT_EQ(open_partial(s_, *config_), nullptr);
    bool found = false;
    for (const log_line& l : log_.lines())
        if (l.text.rfind("no enough free space in ", 0) == 0) found = true;
    EXPECT_TRUE(found) << log_text();

    config_->minfree = 0;
    FILE* f = open_partial(s_, *config_);
    EXPECT_NE(f, nullptr) << log_text();
    if (f != nullptr) std::fclose(f);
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
    set_free_space_fn([](const std::string&) -> std::uint32_t { return 200; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.config);
        s_.msgs.clear();
        clear_temp();
        mark_log();
        const auto offer_file = [&](const std::string& netname, std::uint64_t size) {
            std::string args =
                netname + " " + std::to_string(size) + " " + std::to_string(t0) + " 0";
            return process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_);
        };
        const std::string small(50 * 1024, 's');
        ASSERT_EQ(offer_file("big.zip", 300 * 1024), 1);
        EXPECT_FALSE(s_.in_file.is_open());
        EXPECT_EQ(temp_files(), strings{}) << "no pair for a refused file";
        ASSERT_EQ(offer_file("small.txt", small.size()), 1);
        ASSERT_TRUE(s_.in_file.is_open()) << log_text();
        ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(small.data()),
                                     small.size(), *config_));
        ASSERT_TRUE(commit_received_files(s_, *config_)) << log_text();
        ASSERT_EQ(offer_file("big.zip", 300 * 1024), 1);
        EXPECT_EQ(s_.skip_incoming, 0);

        strings answers;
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
        for (std::size_t i = mark_; i < lines.size(); ++i) refusals += lines[i].text == want;
        EXPECT_EQ(refusals, 2u) << log_text();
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
        offer(r.netname, 100, t0);
        s_.in_file.fp = open_partial(s_, *config_);
        ASSERT_NE(s_.in_file.fp, nullptr);
        std::fputs(r.bytes.c_str(), s_.in_file.fp);
        close_partial(s_, *config_);
        EXPECT_EQ(s_.in_file.fp, nullptr);
        EXPECT_TRUE(s_.in_file.netname.empty());
        EXPECT_TRUE(logged("receiving of " + std::string(r.netname) + " interrupted at " +
                           std::to_string(r.bytes.size())))
            << log_text();
        if (r.note != nullptr) {
            EXPECT_TRUE(logged(r.note)) << log_text();
        }
        EXPECT_EQ(temp_files().size(), r.kept ? 2u : 0u);
        clear_temp();
    }
}

// The session keeps what it lists of its temporary inbound for a second and
// what it changes there itself at once. What other programs change there is
// never taken for the session's own: a pair of this session removed by
// another is not reused; a pair another program leaves is resumed after the
// next listing; the removal after a session sees what is there now.
TEST_F(partial_test, SessionSeesChangesOfOtherProgramsInItsTemporaryInbound) {
    load();
    // Opens the offer's data file, appends `bytes` and closes it; the length
    // it had when opened (-1 when refused).
    auto open_and_add = [&](const char* netname, std::uint64_t size, const char* bytes) {
        offer(netname, size, t0);
        FILE* f = open_partial(s_, *config_);
        if (f == nullptr) return -1L;
        const long at = std::ftell(f);
        EXPECT_EQ(s_.in_pos, static_cast<std::uint64_t>(at));
        std::fputs(bytes, f);
        std::fclose(f);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(open_and_add("b.txt", 10, ""), 5);
    EXPECT_EQ(s_.in_file.path, tree_.path(tmp("000000b0.dt")));

    tree_.write(tmp("000000c0.hr"), header("c.txt", 10, t0, "2:5020/2@fidonet"));
    tree_.write(tmp("000000c0.dt"), data);
    kill_partials_of_remote(s_, *config_);
    EXPECT_EQ(temp_files(), strings{});
    EXPECT_TRUE(logged("partial file c.txt removed")) << log_text();
}

TEST_F(partial_test, RemovingAMissingPairLeavesNothingBehind) {
    load();
    offer("gone.txt", 10, t0);
    remove_partial_pair(s_, *config_);
    EXPECT_TRUE(logged("missing tmp file for gone.txt!")) << log_text();
    EXPECT_EQ(temp_files(), strings{});
}

TEST_F(partial_test, UnreadableTemporaryInboundRefusesTheFile) {
    load();
    config_->temp_inbound = tree_.path("no-such-dir");
    offer("h.txt", 10, t0);
    EXPECT_EQ(open_partial(s_, *config_), nullptr);
    EXPECT_TRUE(logged("cannot opendir " + tree_.path("no-such-dir") + ": " +
                       std::string(std::strerror(ENOENT))))
        << log_text();
}

TEST_F(partial_test, WithoutTempInboundPairsLiveInTheSessionInbound) {
    cfg_.temp_inbound.clear();
    load();
    offer("i.txt", 3, t0);
    EXPECT_EQ(temp_inbound_dir(s_, *config_), cfg_.inbound_path());
    EXPECT_TRUE(receive("i.txt", "abc", t0)) << log_text();
    EXPECT_EQ(inbound_files(), strings{"i.txt"});
}

}  // namespace
}  // namespace zorvik::testing
