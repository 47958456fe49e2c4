// Completion of received files: final names, counters, overwrite masks, the
// move into the inbound (never over another file, durable before confirmed);
// what the session does with the stored files (events, counters); and the
// "already have" lookup.
#include "inbound/complete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundations/timeutil.h"
#include "platform/fs.h"
#include "protocol/frames.h"
#include "protocol/receiving.h"
#include "support/fault_env.h"
#include "support/tosser.h"
#include "unit/inbound/inbound_fixture.h"

namespace zorvik::testing {
namespace {

using strings = std::vector<std::string>;

constexpr std::int64_t t0 = 1700000000;

class complete_test : public inbound_test {};

// ---- names ----

TEST(next_free_name, CounterStylesStepOnlyTheNamePart) {
    struct row {
        const char* what;
        int style;
        std::string start;
        int skip;  // steps taken before the ones checked
        strings want;
    };
    const row rows[] = {
        {"postfix", 0, "/in/readme.txt", 0, {"/in/readme.txt.1", "/in/readme.txt.2"}},
        {"postfix of a name ending in a number", 0, "/in/a.1", 0, {"/in/a.1.1", "/in/a.1.2"}},
        {"postfix last", 0, "/in/x", 9999, {"/in/x.10000", "/in/x.10001"}},
        {"extension", 1, "/in/readme.txt", 0, {"/in/readme.tx0", "/in/readme.tx1"}},
        {"extension letters", 1, "/in/readme.txt", 9, {"/in/readme.tx9", "/in/readme.txa"}},
        {"extension carry",
         1,
         "/in/readme.txt",
         35,
         {"/in/readme.txz", "/in/readme.t00", "/in/readme.t01"}},
        {"extension two-place carry",
         1,
         "/in/readme.txt",
         35 + 36,
         {"/in/readme.t0z", "/in/readme.t10"}},
        {"packet", 2, "/in/0000abcd.pkt", 0, {"/in/0000abc0.pkt", "/in/0000abc1.pkt"}},
        {"packet wrap joins the next character",
         2,
         "/in/0000abcd.pkt",
         15,
         {"/in/0000abcf.pkt", "/in/0000ab00.pkt", "/in/0000ab01.pkt"}},
        {"packet two-place carry",
         2,
         "/in/0000abcd.pkt",
         15 + 16,
         {"/in/0000ab0f.pkt", "/in/0000ab10.pkt"}},
        {"hex before a two-letter extension", 2, "/in/x1.bd", 0, {"/in/x0.bd", "/in/x1.bd"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = r.start;
        name_counter c(r.style);
        for (int i = 0; i < r.skip; ++i) ASSERT_TRUE(next_free_name(name, c)) << "step " << i;
        for (const std::string& want : r.want) {
            ASSERT_TRUE(next_free_name(name, c));
            EXPECT_EQ(name, want) << "got " << name << ", want " << want;
        }
    }
}

TEST(next_free_name, ChainsEndWithoutLeavingTheName) {
    struct row {
        const char* what;
        int style;
        std::string start;
        int steps;  // candidates before the end
    };
    const row rows[] = {
        {"postfix ends after 10001", 0, "/in/x", 10001},
        // Every width of the counter runs through all its values.
        {"extension counter stops at the dot", 1, "/in/a.txt", 36 + 36 * 36 + 36 * 36 * 36},
        {"extension name ending in a dot", 1, "/in/a.", 0},
        {"extension never crosses the directory", 1, "/i.n/ab", 36 + 36 * 36},
        {"packet counter stops at the start of the name", 2, "/x.y/ab.pkt", 16 + 16 * 16},
        {"packet name without a stem", 2, "/in/.pkt", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = r.start;
        name_counter c(r.style);
        int n = 0;
        std::string last;
        while (next_free_name(name, c) && n <= r.steps) {
            last = name;
            ++n;
        }
        EXPECT_EQ(n, r.steps) << "got " << n << " candidates, want " << r.steps << "; last "
                              << last;
        if (!last.empty()) {
            const std::string dir = r.start.substr(0, r.start.find_last_of('/') + 1);
            EXPECT_EQ(last.compare(0, dir.size(), dir), 0) << last;
        }
    }
}

TEST(make_inbound_name, HostileNetnamesStayOneEntryOfTheInbound) {
    struct row {
        std::string netname;
        int inboundcase;
        std::string want;  // name part
    };
    const std::string long_name(300, 'n');
    const row rows[] = {
        {"readme.txt", 0, "readme.txt"},
        {"hello_world.TXT", 3, "Hello_World.Txt"},
        {"MiXeD.Pkt", 2, "mixed.pkt"},
        {"a\\x20b.txt", 1, "A B.TXT"},
        {"..", 0, "_.."},
        {".", 0, "_."},
        {"", 0, "_"},
        {"\\x2e\\x2e", 0, "_.."},
        {"a\\x2fb", 0, "a_b"},
        {"\\x2e\\x2e\\x2fetc\\x2fpasswd", 0, ".._etc_passwd"},
        {"..\\x5c..\\x5cwin.ini", 0, ".._.._win.ini"},
        {"c:\\x2fboot", 0, "c__boot"},
        {"tab\\x09nl\\x0anul\\x00.txt", 0, "tab_nl_nul_.txt"},
        {"\\xc3\\xa9t\\xc3\\xa9.txt", 0, "\xc3\xa9t\xc3\xa9.txt"},
        {long_name, 0, std::string(240, 'n')},
        {long_name + ".pkt", 0, std::string(236, 'n') + ".pkt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.netname.substr(0, 40));
        const std::string got = make_inbound_name("/var/in", r.netname, r.inboundcase);
        EXPECT_EQ(got, "/var/in/" + r.want) << "got " << got;
    }
    // A long inbound path shortens the name to fit 260 characters.
    const std::string dir = "/" + std::string(200, 'd');
    EXPECT_EQ(make_inbound_name(dir, long_name + ".zip", 0),
              dir + "/" + std::string(54, 'n') + ".zip");
}

// Whatever the remote calls a file, it lands directly in the inbound; the
// rest of the tree is untouched.
TEST_F(complete_test, HostileNetnamesWriteNothingOutsideTheInbound) {
    load();
    const strings hostile = {
        "..",
        ".",
        "\\x2e\\x2e",
        "\\x2e\\x2e\\x2f\\x2e\\x2e\\x2fevil",
        "a\\x2fb",
        "\\x2fetc\\x2fpasswd",
        "..\\x5cwin",
        "ctl\\x01\\x7f\\x1b",
        std::string(300, 'L'),
        "\\xff\\xfe\\x80",
    };
    const std::vector<std::string> before = tree_.list("", true);
    int n = 0;
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_TRUE(receive(name, "payload " + std::to_string(n++), t0)) << log_text();
    }
    std::vector<std::string> after = tree_.list("", true);
    strings added;
    for (const std::string& p : after)
        if (std::find(before.begin(), before.end(), p) == before.end()) added.push_back(p);
    ASSERT_EQ(added.size(), hostile.size());
    for (const std::string& p : added) {
        EXPECT_EQ(p.rfind("inbound/", 0), 0u) << p;
        EXPECT_EQ(p.find('/', 8), std::string::npos) << "nested: " << p;
    }
    EXPECT_EQ(temp_files(), strings{});
}

// ---- naming styles through the whole completion ----

TEST_F(complete_test, TakenNamesGetCounterNamesInEachStyle) {
    struct row {
        const char* what;
        int rename_style;
        std::string netname;
        strings want;  // inbound after three different files of that name
    };
    const row rows[] = {
        {"postfix", 0, "readme.txt", {"readme.txt", "readme.txt.1", "readme.txt.2"}},
        {"extension", 1, "readme.txt", {"readme.tx0", "readme.tx1", "readme.txt"}},
        {"packets always hex", 1, "0000abcd.pkt", {"0000abc0.pkt", "0000abc1.pkt", "0000abcd.pkt"}},
        {"requests always hex",
         0,
         "00000001.req",
         {"00000000.req", "00000001.req", "00000002.req"}},
        {"tic files always hex", 0, "a.tic", {"0.tic", "1.tic", "a.tic"}},
        {"arcmail always hex", 0, "0000abcd.mo1", {"0000abc0.mo1", "0000abc1.mo1", "0000abcd.mo1"}},
    };
    load();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        config_->rename_style = r.rename_style;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(receive(r.netname, "version " + std::to_string(i), t0 + 10 * i))
                << log_text();
        EXPECT_EQ(inbound_files(), r.want);
        // Each file keeps its own bytes: the first under the plain name.
        EXPECT_EQ(tree_.read(in(r.netname)), "version 0");
        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
    }
}

TEST_F(complete_test, PacketCounterCarriesIntoTheNextCharacter) {
    load();
    tree_.write(in("0000abcd.pkt"), "taken");
    for (char c : std::string("0123456789abcdef"))
        tree_.write(in(std::string("0000abc") + c + ".pkt"), "taken");
    ASSERT_TRUE(receive("0000abcd.pkt", "newest", t0)) << log_text();
    EXPECT_EQ(tree_.read(in("0000ab00.pkt")), "newest");
    EXPECT_TRUE(logged("0000abcd.pkt -> " + tree_.path(in("0000ab00.pkt")))) << log_text();
}

TEST_F(complete_test, ExtensionStyleFallsBackToPostfixWhenTheCounterRunsOut) {
    load();
    config_->rename_style = 1;
    tree_.write(in("a."), "taken");
    ASSERT_TRUE(receive("a.", "new", t0)) << log_text();
    EXPECT_EQ(tree_.read(in("a..1")), "new");
}

// ---- fault: a rename must never replace another file ----

TEST_F(complete_test, RenameNeverReplacesAnExistingFile) {
    load();
    struct row {
        const char* netname;
        const char* taken;  // already in the inbound
        const char* lands;  // where the new file goes
    };
    const row rows[] = {
        {"report.txt", "report.txt", "report.txt.1"},
        {"0000abcd.pkt", "0000abcd.pkt", "0000abc0.pkt"},
        {"0000abcd.we0", "0000abcd.we0", "0000abc0.we0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.netname);
        mark_log();
        tree_.write(in(r.taken), "the file that was there first");
        ASSERT_TRUE(receive(r.netname, "new data", t0)) << log_text();
        EXPECT_EQ(tree_.read(in(r.taken)), "the file that was there first");
        EXPECT_EQ(tree_.read(in(r.lands)), "new data");
        EXPECT_TRUE(logged(std::string("error renaming `") + r.netname + "' to `" +
                           tree_.path(in(r.taken)) + "': " + std::strerror(EEXIST)))
            << log_text();
    }
}

TEST_F(complete_test, OverwriteMasksReplaceButNeverPacketsOrArcmail) {
    load({"overwrite *.txt *.pkt *.su0 *.REQ"});
    struct row {
        const char* netname;
        bool replaced;
        const char* lands;
    };
    const row rows[] = {
        {"list.txt", true, "list.txt"},
        {"fresh.txt", false, "fresh.txt"},  // nothing to replace
        {"0000abcd.pkt", false, "0000abc0.pkt"},
        {"0000abcd.su0", false, "0000abc0.su0"},
        {"00000001.req", true, "00000001.req"},
        {"other.zip", false, "other.zip.1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.netname);
        mark_log();
        if (std::string(r.netname) != "fresh.txt") tree_.write(in(r.netname), "old");
        ASSERT_TRUE(receive(r.netname, "new", t0)) << log_text();
        EXPECT_EQ(tree_.read(in(r.lands)), "new");
        if (std::string(r.netname) != "fresh.txt") {
            EXPECT_EQ(tree_.read(in(r.netname)), r.replaced ? "new" : "old");
        }
        const std::string overwrite_line =
            std::string(r.netname) + " -> " + tree_.path(in(r.lands)) + " (overwrited)";
        EXPECT_EQ(logged(overwrite_line), r.replaced) << log_text();
    }
    mark_ = 0;
    EXPECT_TRUE(logged("fresh.txt -> " + tree_.path(in("fresh.txt")))) << log_text();
}

// Received through the session, a file gets the time the sender announced
// (set while its data file is still open, or for a packet once its header was
// read at completion); one that may replace another keeps the time it got.
TEST_F(complete_test, FileReceivedInASessionGetsTheAnnouncedTime) {
    load({"overwrite *.txt"});
    struct row {
        const char* netname;
        bool announced_time;
    };
    const row rows[] = {
        {"mail.zip", true},
        {"0000abcd.pkt", true},
        {"list.txt", false},
    };
    const std::string payload = "some bytes";
    for (const row& r : rows) {
        SCOPED_TRACE(r.netname);
        std::string args = std::string(r.netname) + " " + std::to_string(payload.size()) + " " +
                           std::to_string(t0) + " 0";
        ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
        ASSERT_TRUE(s_.in_stream.is_open()) << log_text();
        ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size(), *config_));
        ASSERT_TRUE(commit_received_files(s_, *config_)) << log_text();
        EXPECT_EQ(tree_.read(in(r.netname)), payload);
        EXPECT_EQ(tree_.mtime(in(r.netname)) == t0, r.announced_time);
    }
    EXPECT_EQ(temp_files(), strings{});
}

// Another session may remove this session's waiting pairs (the removal
// after a session takes every pair of the addresses its remote presented):
// such a file is not confirmed; the sender keeps it and offers it again.
TEST_F(complete_test, WaitingPairRemovedByAnotherSessionIsNotConfirmed) {
    load();
    const std::string payload = "some bytes";
    std::string args =
        "gone.zip " + std::to_string(payload.size()) + " " + std::to_string(t0) + " 0";
    ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
    ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), *config_));
    ASSERT_EQ(temp_files().size(), 2u);
    for (const std::string& f : temp_files()) std::remove(tree_.path(tmp(f)).c_str());

    EXPECT_FALSE(commit_received_files(s_, *config_));
    for (const queued_msg& m : s_.msgs) EXPECT_NE(m.type, M_GOT);
    bool error_sent = false;
    for (const queued_msg& m : s_.msgs)
        error_sent = error_sent ||
                     (m.type == M_ERR &&
                      std::string(m.frame.begin() + 3, m.frame.end()) == "Local error saving file");
    EXPECT_TRUE(error_sent);
    EXPECT_EQ(inbound_files(), strings{});
    EXPECT_EQ(s_.files_rcvd, 0);
}

// A remote can write the dot of "x.pkt" as an escape ("x\x2epkt"): the file
// is still stored as a packet, so it is checked, never overwrites, and is
// found again by the lookup that follows the same naming.
TEST_F(complete_test, EscapedPacketNamesAreStillPackets) {
    load({"overwrite *", "check-pkthdr all bad"});
    test::pkt_header foreign_hdr;
    foreign_hdr.orig = {2, 5020, 9, 0};
    const std::string own = test::build_empty_packet(test::pkt_header{});
    const std::string foreign = test::build_empty_packet(foreign_hdr);
    struct row {
        const char* netname;
        const std::string& bytes;
        const char* taken;  // already in the inbound, or null
        const char* lands;
    };
    const row rows[] = {
        {"0000abcd\\x2epkt", own, "0000abcd.pkt", "0000abc0.pkt"},
        {"0000abcd.pk\\x74", own, "0000abcd.pkt", "0000abc0.pkt"},
        {"0000abcd\\x2epkt", foreign, nullptr, "0000abcd.bad"},
        {"0000abcd\\x2esu0", own, "0000abcd.su0", "0000abc0.su0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.netname);
        if (r.taken != nullptr) tree_.write(in(r.taken), "old");
        ASSERT_TRUE(receive(r.netname, r.bytes, t0)) << log_text();
        if (r.taken != nullptr) {
            EXPECT_EQ(tree_.read(in(r.taken)), "old");
        }
        EXPECT_EQ(tree_.read(in(r.lands)), r.bytes);
        std::string found;
        if (r.taken != nullptr) {
            EXPECT_TRUE(inbound_have_file(env_, r.netname, r.bytes.size(), t0, cfg_.inbound_path(),
                                          found, config_->rename_style, false, s_, *config_));
            EXPECT_EQ(found, tree_.path(in(r.lands)));
        }
        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
    }
}

// ---- fault: durable before confirmed ----

// The kinds and paths of the env's syncs and renames, in order.
strings durability_steps(const test::fault_env& faults) {
    strings steps;
    for (const test::fault_env::entry& e : faults.log())
        if (e.op == test::fault_op::sync || e.op == test::fault_op::sync_dir ||
            e.op == test::fault_op::rename)
            steps.push_back(std::string(test::fault_op_name(e.op)) + " " + e.path);
    return steps;
}

TEST_F(complete_test, DataIsSyncedBeforeTheRenameAndTheDirectoryAfterIt) {
    load();
    test::fault_env faults(env_);
    s_.env = &faults;
    const std::string final_path = tree_.path(in("mail.zip"));
    std::vector<bool> final_present;  // at the data sync, then at the directory sync
    const auto look = [&](const std::string&) {
        final_present.push_back(test::file_exists(final_path));
    };
    faults.observe(test::fault_op::sync, look);
    faults.observe(test::fault_op::sync_dir, look);

    ASSERT_TRUE(receive("mail.zip", "important", t0)) << log_text();
    const strings steps = durability_steps(faults);
    ASSERT_EQ(steps.size(), 3u) << ::testing::PrintToString(steps);
    EXPECT_EQ(steps[0].rfind("sync ", 0), 0u) << steps[0];
    EXPECT_EQ(steps[0].substr(steps[0].size() - 3), ".dt") << steps[0];
    EXPECT_EQ(steps[1], "rename " + steps[0].substr(5)) << "the synced data file is moved";
    EXPECT_EQ(steps[2], "sync_dir " + final_path);
    EXPECT_EQ(final_present, (std::vector<bool>{false, true}));
}

// A data file replaced by a symbolic link while the file came in (by
// whoever may write to the temporary inbound): completion neither touches
// nor syncs the file it names, never moves the link into the inbound, and
// never removes a file there for it; the link stays where it is.
TEST_F(complete_test, LinkInPlaceOfTheDataFileNeverReachesTheInbound) {
    struct row {
        const char* what;
        const char* netname;
        bool after_sync;  // the link replaces the file once its data is synced
        const char* log_line;
    };
    const row rows[] = {
        {"refused by the sync", "f.bin", false, "cannot sync f.bin: %E! (data stored in %D)"},
        {"refused by the move", "f.bin", true,
         "cannot rename f.bin to it's realname: %E! (data stored in %D)"},
        {"refused by the move over a file the mask lets it replace", "o.txt", true,
         "cannot rename o.txt to it's realname: %E! (data stored in %D)"},
    };
    load({"overwrite *.txt"});
    const std::string victim = tree_.path("elsewhere/victim");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        tree_.write("elsewhere/victim", "precious");
        tree_.set_mtime("elsewhere/victim", t0 - 5000);
        tree_.write(in("o.txt"), "the file that was there first");

        offer(r.netname, 8, t0);
        ASSERT_TRUE(open_partial(env_, s_, *config_)) << log_text();
        ASSERT_EQ(append("new data"), 0);
        ASSERT_EQ(s_.in_stream.close(), 0);
        const xfer_file done = s_.in_file;
        s_.in_file = xfer_file{};
        const auto plant_link = [&] {
            std::filesystem::remove(done.path);
            std::filesystem::create_symlink(victim, done.path);
        };
        test::fault_env faults(env_);
        if (r.after_sync)
            faults.observe(test::fault_op::sync, [&](const std::string&) { plant_link(); });
        else
            plant_link();

        EXPECT_TRUE(complete_received_files(faults, {done}, s_, *config_).empty()) << log_text();
        EXPECT_EQ(faults.count(test::fault_op::sync), r.after_sync ? 1u : 0u);
        std::string want = r.log_line;
        want.replace(want.find("%E"), 2, std::strerror(ELOOP));
        want.replace(want.find("%D"), 2, done.path);
        EXPECT_TRUE(logged(want)) << log_text();
        EXPECT_EQ(inbound_files(), strings{"o.txt"});
        EXPECT_EQ(tree_.read(in("o.txt")), "the file that was there first");
        EXPECT_EQ(std::filesystem::symlink_status(done.path).type(),
                  std::filesystem::file_type::symlink);
        EXPECT_EQ(tree_.read("elsewhere/victim"), "precious");
        EXPECT_EQ(tree_.mtime("elsewhere/victim"), t0 - 5000);
        clear_temp();
    }
}

TEST_F(complete_test, FailedSyncMeansNotCompletedAndNothingConfirmed) {
    struct row {
        const char* what;
        test::fault_op op;
        const char* log_line;
    };
    const row rows[] = {
        {"data file sync fails", test::fault_op::sync,
         "cannot sync mail.zip: %E! (data stored in %D)"},
        {"directory sync fails", test::fault_op::sync_dir,
         "cannot sync the directory of mail.zip: %E! (data stored in %F)"},
    };
    load();
    const std::string final_path = tree_.path(in("mail.zip"));
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mark_log();
        offer("mail.zip", 9, t0);
        ASSERT_TRUE(open_partial(env_, s_, *config_));
        ASSERT_EQ(append("important"), 0);
        ASSERT_EQ(s_.in_stream.close(), 0);
        std::string data;
        ASSERT_EQ(find_existing_pair(env_, data, s_.in_file, s_, *config_), 1);

        test::fault_env faults(env_);
        faults.fail_nth(r.op, 1, EIO);
        s_.env = &faults;
        EXPECT_EQ(store_received_files(s_, {s_.in_file}, *config_), 0u);
        s_.env = &env_;
        EXPECT_TRUE(faults.fired());
        EXPECT_EQ(s_.files_rcvd, 0);
        EXPECT_EQ(s_.bytes_rcvd, 0u);
        std::string want = r.log_line;
        want.replace(want.find("%E"), 2, std::strerror(EIO));
        if (want.find("%D") != std::string::npos) want.replace(want.find("%D"), 2, data);
        if (want.find("%F") != std::string::npos) want.replace(want.find("%F"), 2, final_path);
        EXPECT_TRUE(logged(want)) << "want " << want << "\n" << log_text();
        if (r.op == test::fault_op::sync) {
            // The data stays in the temporary inbound for the next attempt.
            EXPECT_EQ(inbound_files(), strings{});
            EXPECT_EQ(test::read_file(data), "important");
        }
        clear_temp();
        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
    }
}

// In remote ND mode the M_GOT goes out before the file is moved: the next
// session finishes it from its pair, so the data file, the header and the
// directory entries of both are synced before the M_GOT is queued.
TEST_F(complete_test, RemoteNdModeMakesThePairDurableBeforeItsGot) {
    load();
    s_.nd_flags = 2;
    for (const bool fail_header : {false, true}) {
        SCOPED_TRACE(fail_header ? "the header's sync fails" : "all syncs succeed");
        test::fault_env faults(env_);
        s_.env = &faults;
        std::vector<std::size_t> queued_at;  // messages queued at each sync
        const auto count_queued = [&](const std::string&) { queued_at.push_back(s_.msgs.size()); };
        faults.observe(test::fault_op::sync, count_queued);
        faults.observe(test::fault_op::sync_dir, count_queued);
        s_.msgs.clear();
        std::string args = "nd.zip 9 " + std::to_string(t0) + " 0";
        ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
        const std::string data = s_.in_file.path;
        const std::string header = data.substr(0, data.size() - 3) + ".hr";
        if (fail_header) faults.fail_nth(test::fault_op::sync, 2, EIO);
        const std::string payload = "important";
        const bool ok = write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                         payload.size(), *config_);
        s_.env = &env_;
        if (fail_header) {
            EXPECT_TRUE(faults.fired());
            EXPECT_FALSE(ok);
            EXPECT_TRUE(s_.msgs.empty()) << "no M_GOT for a pair that may not survive";
            EXPECT_TRUE(logged("cannot sync nd.zip: " + std::string(std::strerror(EIO)) +
                               "! (data stored in " + header + ")"))
                << log_text();
            break;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(durability_steps(faults),
                  (strings{"sync " + data, "sync " + header, "sync_dir " + data}));
        EXPECT_EQ(queued_at, (std::vector<std::size_t>{0, 0, 0}));
        ASSERT_EQ(s_.msgs.size(), 1u);
        EXPECT_EQ(s_.msgs[0].type, M_GOT);
        EXPECT_EQ(s_.pending_rename.netname, "nd.zip");
        s_.pending_rename = xfer_file{};
        clear_temp();
    }
}

// The receiver gathers the files it received whole and confirms them only
// after completion stored them: data synced, moved, the directory synced.
TEST_F(complete_test, ReceiverConfirmsABatchOnlyAfterItIsStoredDurably) {
    struct row {
        const char* what;
        test::fault_op op;       // the sync that fails
        int nth;                 // 0: none
        const char* data_of;     // or the sync of this file's data fails
        strings confirmed;       // M_GOT netnames, in order
        strings stored;          // in the inbound afterwards
        std::size_t pairs_left;  // complete pairs kept for the next session
        std::size_t dir_syncs;
    };
    const row rows[] = {
        {"all stored",
         test::fault_op::sync,
         0,
         nullptr,
         {"a.zip", "b.zip", "c.zip"},
         {"a.zip", "b.zip", "c.zip"},
         0,
         1},
        // The data of a group may be synced in any order: the file that
        // fails is named.
        {"second file's data sync fails",
         test::fault_op::sync,
         0,
         "b.zip",
         {"a.zip"},
         {"a.zip"},
         2,
         1},
        {"directory sync fails",
         test::fault_op::sync_dir,
         1,
         nullptr,
         {},
         {"a.zip", "b.zip", "c.zip"},
         0,
         1},
    };
    load();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test::fault_env faults(env_);
        s_.env = &faults;
        strings inbound_at_dir_sync;  // what the inbound held then
        faults.observe(test::fault_op::sync_dir, [&](const std::string&) {
            std::string joined;
            for (const std::string& n : inbound_files()) joined += n + " ";
            inbound_at_dir_sync.push_back(joined);
        });
        s_.msgs.clear();

        const std::string payload = "important";
        std::map<std::string, std::string> data_path;
        for (const char* name : {"a.zip", "b.zip", "c.zip"}) {
            std::string args = std::string(name) + " 9 " + std::to_string(t0) + " 0";
            ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
            ASSERT_TRUE(s_.in_stream.is_open()) << log_text();
            data_path[name] = s_.in_file.path;
            ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                         payload.size(), *config_));
        }
        EXPECT_TRUE(s_.msgs.empty()) << "nothing is confirmed before it is stored";
        EXPECT_EQ(inbound_files(), strings{});
        EXPECT_EQ(faults.count(test::fault_op::sync), 0u) << "nothing is synced before the commit";

        if (r.nth != 0) faults.fail_nth(r.op, static_cast<std::uint64_t>(r.nth), EIO);
        if (r.data_of != nullptr) faults.fail_path(r.op, data_path[r.data_of], EIO);
        EXPECT_EQ(commit_received_files(s_, *config_), r.confirmed.size() == 3);
        EXPECT_EQ(faults.fired(), r.nth != 0 || r.data_of != nullptr);
        s_.env = &env_;
        strings got, err;
        for (const queued_msg& m : s_.msgs) {
            const std::string text(m.frame.begin() + 3, m.frame.end());
            if (m.type == M_GOT) got.push_back(text);
            if (m.type == M_ERR) err.push_back(text);
        }
        strings want_got;
        for (const std::string& n : r.confirmed) want_got.push_back(n + " 9 " + std::to_string(t0));
        EXPECT_EQ(got, want_got);
        EXPECT_EQ(err, r.confirmed.size() == 3 ? strings{} : strings{"Local error saving file"});
        EXPECT_EQ(inbound_files(), r.stored);
        for (const std::string& n : r.stored) EXPECT_EQ(tree_.read(in(n)), payload) << n;
        // One directory sync, after every stored file was in place.
        ASSERT_EQ(inbound_at_dir_sync.size(), r.dir_syncs);
        std::string all;
        for (const std::string& n : r.stored) all += n + " ";
        EXPECT_EQ(inbound_at_dir_sync[0], all);
        // A file not stored keeps its whole pair for the next offer.
        std::size_t data_left = 0;
        for (const std::string& f : temp_files()) {
            if (f.size() < 3 || f.compare(f.size() - 3, 3, ".dt") != 0) continue;
            ++data_left;
            EXPECT_EQ(tree_.read(tmp(f)), payload);
            EXPECT_TRUE(tree_.exists(tmp(f.substr(0, f.size() - 3) + ".hr"))) << f;
        }
        EXPECT_EQ(data_left, r.pairs_left);
        EXPECT_TRUE(s_.unconfirmed.empty());

        clear_temp();
        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
    }
}

// A file offered again while its first copy waits for the batch is found in
// the inbound and confirmed once more, not received into the waiting pair.
TEST_F(complete_test, FileOfferedAgainWhileItWaitsIsAlreadyThere) {
    load();
    const std::string payload = "important";
    std::string args = "dup.zip 9 " + std::to_string(t0) + " 0";
    std::string again = args;
    ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
    ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), *config_));
    ASSERT_EQ(s_.unconfirmed.size(), 1u);
    ASSERT_EQ(process_m_file(s_, again.data(), static_cast<int>(again.size()), *config_), 1);
    EXPECT_FALSE(s_.in_stream.is_open());
    strings got;
    for (const queued_msg& m : s_.msgs)
        if (m.type == M_GOT) got.push_back(std::string(m.frame.begin() + 3, m.frame.end()));
    const std::string answer = "dup.zip 9 " + std::to_string(t0);
    EXPECT_EQ(got, (strings{answer, answer}));
    EXPECT_EQ(inbound_files(), strings{"dup.zip"});
    EXPECT_EQ(temp_files(), strings{});
}

// A session that breaks after a file's last byte, before the file is
// stored, leaves its pair whole. The next offer of that file is answered
// with M_GOT at once, with the file stored from the pair: an M_GET from its
// size on would make some senders drop it as delivered. A whole pair is
// never removed as stale either.
TEST_F(complete_test, FileWholeInItsPairIsStoredAndConfirmedAtItsNextOffer) {
    const std::string payload = "important";
    const std::string t = std::to_string(t0);
    struct row {
        const char* what;
        const char* offset;  // of the next offer
        bool remote_nd;
    } rows[] = {
        {"offer from 0", "0", false},
        {"offset asked for", "-1", false},
        {"remote in ND mode", "-1", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        load({"kill-old-partial-files 1"});
        s_.nd_flags = r.remote_nd ? 2 : 0;
        s_.msgs.clear();
        std::string args = "cut.zip 9 " + t + " 0";
        ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
        ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size(), *config_));
        // The link goes: nothing was stored; in ND mode it was confirmed.
        s_.unconfirmed.clear();
        s_.pending_rename = xfer_file{};
        s_.msgs.clear();
        EXPECT_EQ(inbound_files(), strings{});
        // Years later, a successful session with this link: the pair stays.
        tree_.set_mtime(tmp(temp_files().front()), t0);
        kill_partials_of_remote(env_, s_, *config_);
        ASSERT_EQ(temp_files().size(), 2u) << log_text();

        s_.pairs = pair_index{};
        std::string again = "cut.zip 9 " + t + " " + r.offset;
        ASSERT_EQ(process_m_file(s_, again.data(), static_cast<int>(again.size()), *config_), 1);
        EXPECT_FALSE(s_.in_stream.is_open());
        ASSERT_TRUE(commit_received_files(s_, *config_));
        ASSERT_EQ(s_.msgs.size(), 1u);
        EXPECT_EQ(s_.msgs[0].type, M_GOT);
        EXPECT_EQ(std::string(s_.msgs[0].frame.begin() + 3, s_.msgs[0].frame.end()),
                  "cut.zip 9 " + t);
        EXPECT_EQ(tree_.read(in("cut.zip")), payload);
        EXPECT_EQ(temp_files(), strings{});
        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
    }
}

// The end of the remote's batch stores and confirms what waits.
TEST_F(complete_test, EndOfBatchConfirmsWaitingFiles) {
    load();
    const std::string payload = "important";
    std::string args = "eob.zip 9 " + std::to_string(t0) + " 0";
    ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
    ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), *config_));
    EXPECT_TRUE(s_.msgs.empty());
    char none[] = "";
    ASSERT_EQ(process_m_eob(s_, none, 0, *config_), 1);
    ASSERT_EQ(s_.msgs.size(), 1u);
    EXPECT_EQ(s_.msgs[0].type, M_GOT);
    EXPECT_EQ(inbound_files(), strings{"eob.zip"});
}

// ---- the rest of the completion ----

TEST_F(complete_test, CompletionSetsTheTimeCountsAndLogs) {
    load();
    s_.in_file.start = 0;
    ASSERT_TRUE(receive("news.zip", std::string(2048, 'z'), t0 + 1)) << log_text();
    EXPECT_EQ(tree_.mtime(in("news.zip")), t0 + 1);
    EXPECT_EQ(s_.files_rcvd, 1);
    EXPECT_EQ(s_.bytes_rcvd, 2048u);
    EXPECT_EQ(temp_files(), strings{}) << "the header is deleted too";
    bool rcvd = false;
    for (const log_line& l : log_.lines())
        if (l.text.rfind("rcvd: news.zip (2048, ", 0) == 0 &&
            l.text.find(" CPS, 2:5020/2@fidonet)") != std::string::npos)
            rcvd = true;
    EXPECT_TRUE(rcvd) << log_text();
}

// The speed of a received file is counted on the session's clock, from its
// offer to its completion.
TEST_F(complete_test, SpeedOfAReceivedFileIsCountedOnTheSessionsClock) {
    load();
    env_.set_wall(1000000000);  // far from the system's clock
    const std::string payload(9000, 'p');
    std::string args = "slow.zip 9000 " + std::to_string(t0) + " 0";
    ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
    env_.advance_ms(4000);
    ASSERT_TRUE(write_data_block(s_, reinterpret_cast<const unsigned char*>(payload.data()),
                                 payload.size(), *config_));
    char none[] = "";
    ASSERT_EQ(process_m_eob(s_, none, 0, *config_), 1);
    EXPECT_TRUE(logged("rcvd: slow.zip (9000, 2250.00 CPS, 2:5020/2@fidonet)")) << log_text();
}

TEST_F(complete_test, CompletionWithoutItsPairFails) {
    load();
    offer("never.txt", 3, t0);
    EXPECT_TRUE(complete_received_files(env_, {s_.in_file}, s_, *config_).empty());
    EXPECT_TRUE(logged("missing tmp file for never.txt!")) << log_text();
    EXPECT_EQ(temp_files(), strings{}) << "no new pair is left behind";
}

// Completion stores and reports; the header's removal, the events, the
// request count, the counters and the "rcvd:" line are left to the session.
TEST_F(complete_test, CompletionReturnsWhatItStoredAndLeavesTheRestToTheSession) {
    const std::string flag = tree_.path("flags/got-any");
    tree_.mkdir("flags");
    load({"flag !" + flag + " *"});
    struct row {
        const char* netname;
        const char* bytes;
        bool request;
    };
    const row rows[] = {{"a.txt", "x", false}, {"00000001.req", "file.zip\n", true}};
    std::vector<xfer_file> files;
    for (const row& r : rows) files.push_back(received_whole(r.netname, r.bytes, t0 + 7));
    s_.remote_freqs = 2;
    mark_log();

    const std::vector<stored_file> stored = complete_received_files(env_, files, s_, *config_);
    ASSERT_EQ(stored.size(), std::size(rows)) << log_text();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.netname);
        const stored_file& f = stored[i];
        EXPECT_EQ(f.file.netname, r.netname);
        EXPECT_EQ(f.file.size, std::string(r.bytes).size());
        EXPECT_EQ(f.file.mtime, t0 + 7);
        EXPECT_EQ(f.final_name, tree_.path(in(r.netname)));
        EXPECT_EQ(tree_.read(in(r.netname)), r.bytes);
        EXPECT_EQ(f.request, r.request);
        const std::string& data = files[i].path;
        EXPECT_EQ(f.header, data.substr(0, data.size() - 3) + ".hr");
        EXPECT_TRUE(test::file_exists(f.header)) << "the header stays for the session to remove";
    }
    EXPECT_FALSE(test::file_exists(flag)) << "no event ran";
    EXPECT_EQ(s_.remote_freqs, 2);
    EXPECT_EQ(s_.files_rcvd, 0);
    EXPECT_EQ(s_.bytes_rcvd, 0u);
    const std::vector<log_line> lines = log_.lines();
    for (std::size_t i = mark_; i < lines.size(); ++i)
        EXPECT_NE(lines[i].text.rfind("rcvd:", 0), 0u) << lines[i].text;
}

// The session finishes the stored files one after the other: each file's
// event runs and its "rcvd:" line is logged before the next file's event.
TEST_F(complete_test, SessionFinishesEachStoredFileInOrder) {
    const std::string flag_a = tree_.path("flags/got-a");
    const std::string flag_b = tree_.path("flags/got-b");
    tree_.mkdir("flags");
    load({"flag !" + flag_a + " *a.zip", "flag !" + flag_b + " *b.zip"});
    std::vector<xfer_file> files;
    for (const char* name : {"a.zip", "b.zip"}) files.push_back(received_whole(name, "data", t0));
    mark_log();

    ASSERT_EQ(store_received_files(s_, files, *config_), 2u) << log_text();
    strings order;
    const std::vector<log_line> lines = log_.lines();
    for (std::size_t i = mark_; i < lines.size(); ++i) {
        const std::string& l = lines[i].text;
        if (l.rfind("got ", 0) == 0 || l.rfind("rcvd: ", 0) == 0)
            order.push_back(l.substr(0, l.find(l[0] == 'g' ? ',' : ' ', 6)));
    }
    EXPECT_EQ(order, (strings{"got *a.zip", "rcvd: a.zip", "got *b.zip", "rcvd: b.zip"}))
        << log_text();
    EXPECT_TRUE(test::file_exists(flag_a));
    EXPECT_TRUE(test::file_exists(flag_b));
    EXPECT_EQ(s_.files_rcvd, 2);
    EXPECT_EQ(s_.bytes_rcvd, 8u);
    EXPECT_EQ(temp_files(), strings{}) << "both headers are removed";
}

TEST_F(complete_test, FlagEventsRunAndRequestsAreCounted) {
    const std::string flag = tree_.path("flags/got-txt");
    tree_.mkdir("flags");
    load({"flag !" + flag + " *.txt"});
    ASSERT_TRUE(receive("a.txt", "x", t0)) << log_text();
    EXPECT_TRUE(test::file_exists(flag));

    s_.remote_freqs = 2;
    ASSERT_TRUE(receive("00000001.req", "file.zip\n", t0)) << log_text();
    EXPECT_EQ(s_.remote_freqs, 1);
    ASSERT_TRUE(receive("b.zip", "y", t0)) << log_text();
    EXPECT_EQ(s_.remote_freqs, 1);
}

TEST_F(complete_test, ExecEventHandsTheFileToTheRequestProcessor) {
    const std::string mark = tree_.path("ran");
    load({"exec \"!touch " + mark + "\" *.req"});
    s_.remote_freqs = 1;
    ASSERT_TRUE(receive("00000002.req", "file.zip\n", t0)) << log_text();
    EXPECT_TRUE(test::file_exists(mark)) << log_text();
    EXPECT_EQ(s_.remote_freqs, 0);
}

// ---- pair-like names ----

// Without a temp-inbound the pairs live in the inbound itself: a received
// file named like a pair file would be read as a header there and removed as
// old garbage. It is stored under a '_' name instead, and found there again.
TEST_F(complete_test, ReceivedFileWithAPairNameSurvivesWherePairsShareTheInbound) {
    struct row {
        const char* what;
        bool shared;  // no temp-inbound
        const char* netname;
        const char* stored;
    };
    const row rows[] = {
        {"header name", true, "0000abcd.hr", "_0000abcd.hr"},
        {"data name, upper case", true, "DEADBEEF.DT", "_DEADBEEF.DT"},
        {"separate temporary inbound", false, "0000abcd.hr", "0000abcd.hr"},
        {"not hexadecimal", true, "0000abcg.hr", "0000abcg.hr"},
        {"longer extension", true, "0000abcd.hrx", "0000abcd.hrx"},
    };
    const std::string mail = "a tosser's file\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cfg_.temp_inbound = r.shared ? "" : "temp-inbound";
        load({"kill-old-partial-files 3600"});
        mark_log();
        ASSERT_TRUE(receive(r.netname, mail, t0)) << log_text();
        EXPECT_EQ(inbound_files(), strings{r.stored});
        const bool renamed = std::string(r.netname) != r.stored;
        EXPECT_EQ(logged(std::string(r.netname) + " has the name of a partial file, stored as " +
                         tree_.path(in(r.stored))),
                  renamed)
            << log_text();

        // The next session's pair lookup walks the inbound (the file is
        // years old, and ageing is on): the received file stays.
        offer("next.txt", 1, t0);
        std::string pair;
        ASSERT_EQ(find_tmp_name(env_, pair, &s_.in_file, s_, *config_), 2);
        EXPECT_EQ(tree_.read(in(r.stored)), mail) << log_text();

        std::string found;
        EXPECT_TRUE(inbound_have_file(env_, r.netname, mail.size(), t0, cfg_.inbound_path(), found,
                                      config_->rename_style, r.shared, s_, *config_));
        EXPECT_EQ(found, tree_.path(in(r.stored)));

        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
        if (!r.shared) clear_temp();
    }
}

// A taken name is stepped through counter variants; one of them can be a
// pair name ("0000abcd.hx" in extension style reaches "0000abcd.hr"). Where
// pairs share the inbound that variant is passed over, by the completion and
// by the lookup alike.
TEST_F(complete_test, CounterVariantsPassOverPairNamesWherePairsShareTheInbound) {
    cfg_.temp_inbound.clear();
    load({"rename-style extenstion"});
    ASSERT_TRUE(receive("0000abcd.hx", "first", t0)) << log_text();
    // "0000abcd.h0" to "0000abcd.hq": 27 names before ".hr", all taken.
    for (char c : std::string("0123456789abcdefghijklmnopq"))
        tree_.write(in(std::string("0000abcd.h") + c), "taken");
    ASSERT_TRUE(receive("0000abcd.hx", "second", t0)) << log_text();
    EXPECT_FALSE(tree_.exists(in("0000abcd.hr")));
    EXPECT_EQ(tree_.read(in("0000abcd.hs")), "second");

    std::string found;
    EXPECT_TRUE(inbound_have_file(env_, "0000abcd.hx", 6, t0, cfg_.inbound_path(), found,
                                  config_->rename_style, true, s_, *config_));
    EXPECT_EQ(found, tree_.path(in("0000abcd.hs")));
}

// A '_' name stands for a pair-like netname only where completion stores
// such names under it; elsewhere it is another file, and taking it for this
// one would confirm a file that was never stored. The receiver tells the
// lookup which case it is in.
TEST_F(complete_test, UnderscoreNameIsTheFileOnlyWherePairsShareTheInbound) {
    struct row {
        const char* what;
        bool shared;  // no temp-inbound
        bool already_have;
    };
    const row rows[] = {
        {"pairs share the inbound", true, true},
        {"separate temporary inbound", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cfg_.temp_inbound = r.shared ? "" : "temp-inbound";
        load();
        tree_.write(in("_0000abcd.hr"), "other");
        tree_.set_mtime(in("_0000abcd.hr"), t0);
        stored_by(in("_0000abcd.hr"), "0000abcd.hr", t0, "2:5020/2@fidonet");
        std::string found;
        EXPECT_EQ(
            inbound_have_file(env_, "0000abcd.hr", 5, t0, cfg_.inbound_path(), found,
                              config_->rename_style, pairs_in_inbound(s_, *config_), s_, *config_),
            r.already_have);

        s_.msgs.clear();
        std::string args = "0000abcd.hr 5 " + std::to_string(t0) + " 0";
        ASSERT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
        // Already there: confirmed at once; else received.
        EXPECT_EQ(s_.in_stream.is_open(), !r.already_have) << log_text();
        EXPECT_EQ(!s_.msgs.empty() && s_.msgs[0].type == M_GOT, r.already_have);
        (void)s_.in_stream.close();
        s_.in_file = xfer_file{};
        if (!r.shared) clear_temp();
        for (const std::string& f : inbound_files()) std::remove(tree_.path(in(f)).c_str());
    }
}

// ---- "already have" ----

// Only a file this link stored counts: the same name, size and time from
// another link, or a file another program put there, is another file.
TEST_F(complete_test, InboundHaveFileLooksAtTheNameItsCounterVariantsAndTheSender) {
    load();
    if (!notes_supported()) GTEST_SKIP() << "the temporary tree's file system keeps no notes";
    const std::string inbound = cfg_.inbound_path();
    struct stored {
        const char* name;
        const char* bytes;
        const char* netname;  // as offered
        const char* sender;   // null: put there by another program
    } files[] = {
        {"have.txt", "12345", "have.txt", "2:5020/2@fidonet"},
        {"have.txt.1", "1234567", "have.txt", "2:5020/3@fidonet"},
        {"0000abcd.pkt", "pkt", "0000abcd.pkt", "2:5020/2@fidonet"},
        {"0000abc0.pkt", "pkt!", "0000abcd.pkt", "2:5020/2@fidonet"},
        {"other.txt", "12345", "other.txt", "2:5020/9@fidonet"},
        {"other.txt.1", "1234", "other.txt", "2:5020/2@fidonet"},
        {"tossed.txt", "12345", "tossed.txt", nullptr},
    };
    for (const stored& f : files) {
        tree_.write(in(f.name), f.bytes);
        if (f.sender != nullptr) stored_by(in(f.name), f.netname, t0, f.sender);
        tree_.set_mtime(in(f.name), t0);
    }
    tree_.mkdir(in("dir.txt"));
    tree_.set_mtime(in("dir.txt"), t0);
    platform::file_info dir_info;
    ASSERT_EQ(platform::stat_path(tree_.path(in("dir.txt")), dir_info), 0);
    struct row {
        const char* what;
        std::string netname;
        std::uint64_t size;
        std::int64_t time;
        int style;
        const char* found;  // null: not there
    };
    const row rows[] = {
        {"same name, size and time", "have.txt", 5, t0, 0, "have.txt"},
        {"time differs in bit 0", "have.txt", 5, t0 + 1, 0, "have.txt"},
        {"time differs more", "have.txt", 5, t0 + 2, 0, nullptr},
        {"postfix variant, from the other presented address", "have.txt", 7, t0, 0, "have.txt.1"},
        {"postfix chain ends", "have.txt", 9, t0, 0, nullptr},
        {"extension style looks elsewhere", "have.txt", 7, t0, 1, nullptr},
        {"packet variant", "0000abcd.pkt", 4, t0, 0, "0000abc0.pkt"},
        {"escaped netname", "have\\x2etxt", 5, t0, 0, "have.txt"},
        {"no such file", "none.txt", 5, t0, 0, nullptr},
        {"a directory is no file", "dir.txt", dir_info.size, t0, 0, nullptr},
        {"the same from another link", "other.txt", 5, t0, 0, nullptr},
        {"past another link's file, this link's", "other.txt", 4, t0, 0, "other.txt.1"},
        {"put there by another program", "tossed.txt", 5, t0, 0, nullptr},
        {"stored under another netname", "have.txt.1", 7, t0, 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string found;
        const bool got = inbound_have_file(env_, r.netname, r.size, r.time, inbound, found, r.style,
                                           false, s_, *config_);
        EXPECT_EQ(got, r.found != nullptr);
        if (r.found != nullptr) {
            EXPECT_EQ(found, tree_.path(in(r.found)));
        }
    }
}

// Two links send different files under one name, size and time: both are
// stored, the second under the next counter name, and only the link that
// stored a file is told it is there when it offers it again.
TEST_F(complete_test, SameNameSizeAndTimeFromAnotherLinkIsReceivedNotConfirmed) {
    load();
    if (!notes_supported()) GTEST_SKIP() << "the temporary tree's file system keeps no notes";
    const std::string offer_text = "readme.txt 5 " + std::to_string(t0) + " 0";
    // Offers readme.txt from the session's remote; the answer queued first.
    auto offer_from = [&](const char* remote, const char* bytes) {
        s_.remote_addrs = {addr(remote)};
        s_.n_remote_ok = s_.n_remote_all = 1;
        s_.pairs = pair_index{};
        s_.msgs.clear();
        std::string args = offer_text;
        EXPECT_EQ(process_m_file(s_, args.data(), static_cast<int>(args.size()), *config_), 1);
        if (s_.in_stream.is_open()) {
            EXPECT_TRUE(
                write_data_block(s_, reinterpret_cast<const unsigned char*>(bytes), 5, *config_));
            EXPECT_TRUE(commit_received_files(s_, *config_));
        }
        return s_.msgs.empty() ? -1 : static_cast<int>(s_.msgs[0].type);
    };
    EXPECT_EQ(offer_from("2:5020/2@fidonet", "AAAAA"), M_GOT);
    EXPECT_EQ(offer_from("2:5020/3@fidonet", "BBBBB"), M_GOT);
    EXPECT_EQ(inbound_files(), (strings{"readme.txt", "readme.txt.1"}));
    EXPECT_EQ(tree_.read(in("readme.txt")), "AAAAA");
    EXPECT_EQ(tree_.read(in("readme.txt.1")), "BBBBB");
    // Each link's M_GOT was lost: offered again, each is already there.
    mark_log();
    EXPECT_EQ(offer_from("2:5020/3@fidonet", "CCCCC"), M_GOT);
    EXPECT_TRUE(
        logged("already have readme.txt (" + tree_.path(in("readme.txt.1")) + ", 5 byte(s))"))
        << log_text();
    EXPECT_FALSE(s_.in_stream.is_open());
    EXPECT_EQ(offer_from("2:5020/2@fidonet", "DDDDD"), M_GOT);
    EXPECT_FALSE(s_.in_stream.is_open());
    EXPECT_EQ(inbound_files(), (strings{"readme.txt", "readme.txt.1"}));
}

}  // namespace
}  // namespace zorvik::testing
