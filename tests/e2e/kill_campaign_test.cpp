// The kill campaign. A sending zorvik (2:5020/1, `-p`) delivers rounds of
// files of mixed sizes to a receiving one (2:5020/2, `-s`), in plain, ND and
// compressed sessions, while one of the two is killed with SIGKILL: at a
// random moment, or at a chosen point of the receiver's work (the sync
// after a file's last byte, before and after its move into the inbound,
// just before its M_GOT goes out) or of the sender's (the removal of a
// confirmed file). Every session is followed by further ones until the
// round is done. After every session nothing has gone from the sender's
// outbound that is not stored at the receiver (in its inbound, or in ND
// mode as a whole pair waiting for its move), and nothing is stored twice
// or with other bytes; at the end of a round every file is in the inbound
// exactly once.
//
// The points are reached through a preloaded library (support/
// kill_preload.c), so the daemon carries no test code; the sanitizer
// runtimes do not allow one, so the campaign runs in the plain build. The
// suite runs 100 transfers; ZORVIK_KILL_TRANSFERS=n runs n by hand, and
// ZORVIK_KILL_SEED another sequence of choices.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "foundations/exit_status.h"

namespace zorvik::test {
namespace {

#ifdef ZORVIK_KILL_PRELOAD

constexpr const char* password = "killpw";
constexpr int round_files = 5;
constexpr int max_sessions_per_round = 40;
// The first sessions of a round are all killed somewhere; the later ones
// run undisturbed.
constexpr int killing_sessions = 8;
// A random kill comes this long after the sender starts, at most (a
// session of a round takes about as long on an idle machine).
constexpr int random_kill_max_ms = 150;
constexpr std::size_t sizes[] = {0, 1, 333, 4096, 30000, 65543, 250000, 1200000};

enum class mode { plain, nd, compressed };
const char* mode_name(mode m) {
    return m == mode::plain ? "plain" : m == mode::nd ? "ND" : "compressed";
}

// Where a session is stopped. The preloaded library reaches the chosen
// points; the random kills are a SIGKILL from here.
enum class kill_point {
    none,
    data_sync,
    before_rename,
    after_rename,
    before_got,
    receiver_random,
    sender_unlink,
    sender_random
};
struct point_row {
    kill_point point;
    const char* name;
    const char* preload;  // the library's name of the point; null: a random kill
    bool receiver;        // the receiver is killed, else the sender
};
constexpr point_row all_points[] = {
    {kill_point::data_sync, "receiver, after the last data byte", "data_sync", true},
    {kill_point::before_rename, "receiver, before the move into the inbound", "before_rename",
     true},
    {kill_point::after_rename, "receiver, after the move into the inbound", "after_rename", true},
    {kill_point::before_got, "receiver, just before its M_GOT", "before_got", true},
    {kill_point::receiver_random, "receiver, at a random moment", nullptr, true},
    {kill_point::sender_unlink, "sender, before it removes a confirmed file", "before_unlink",
     false},
    {kill_point::sender_random, "sender, at a random moment", nullptr, false},
};
constexpr point_row no_kill = {kill_point::none, "none", nullptr, false};

struct tally {
    int rounds = 0, transfers = 0, sessions = 0;
    std::map<kill_point, int> armed, fired;  // by point
    int max_sessions = 0;                    // the most a round needed
    // What the receivers logged of the ways a file interrupted there was
    // finished.
    int already_have = 0, whole_pair = 0, kept_whole = 0, status_without_file = 0;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

struct sent_file {
    std::string name, content;
};

// One round: a fresh sender and receiver.
class round_run {
  public:
    round_run(mode m, std::mt19937& rng, tally& t) : mode_(m), rng_(rng), t_(t) {
        const std::string options = m == mode::nd ? " -nd" : "";
        s_.cfg.node(two_.text() + " " + r_.host_entry() + " " + password + options);
        r_.cfg.node(one_.text() + " " + s_.host_entry() + " " + password + options);
        for (daemon_site* site : {&s_, &r_}) {
            site->cfg.line("timeout 10");
            site->cfg.line("hold-skipped 0");
            if (m == mode::compressed) site->cfg.line("zallow *");
            site->cfg.write();  // and the directories it names
        }
        std::vector<std::size_t> pick(std::begin(sizes), std::end(sizes));
        std::shuffle(pick.begin(), pick.end(), rng_);
        for (int i = 0; i < round_files; ++i) {
            sent_file f;
            f.name = "r" + std::to_string(t.rounds) + "f" + std::to_string(i) + ".bin";
            // Half of them compress well.
            f.content = i % 2 == 0 ? pattern_bytes(pick[static_cast<std::size_t>(i)],
                                                   static_cast<std::uint32_t>(rng_()))
                                   : std::string(pick[static_cast<std::size_t>(i)], 'm');
            s_.queue_file(two_, f.name, f.content);
            files_.push_back(std::move(f));
        }
    }

    // Sessions until every file is stored once; checks after each one.
    ::testing::AssertionResult run() {
        for (int n = 0; n < max_sessions_per_round; ++n) {
            if (done()) {
                t_.max_sessions = std::max(t_.max_sessions, n);
                t_.transfers += round_files;
                count_outcomes();
                return ::testing::AssertionSuccess();
            }
            const point_row& p = n < killing_sessions ? choose() : no_kill;
            if (auto r = session(p); !r) return r;
            if (auto r = check(); !r)
                return r << " (" << mode_name(mode_) << " round, after session " << n + 1
                         << ", killed: " << p.name << ")";
        }
        return ::testing::AssertionFailure()
               << "the round did not end in " << max_sessions_per_round << " sessions";
    }

  private:
    const point_row& choose() {
        const auto i =
            std::uniform_int_distribution<std::size_t>(0, std::size(all_points) - 1)(rng_);
        return all_points[i];
    }

    // Files the sender still has to send.
    int left() const {
        int n = 0;
        for (const sent_file& f : files_) n += queued_at_sender(f) ? 1 : 0;
        return n;
    }

    process_options options(daemon_site& site, std::vector<std::string> args, const point_row& p,
                            bool victim) {
        process_options o;
        o.args = std::move(args);
        o.args.push_back("-r");  // no cipher: the library reads the frames
        o.args.push_back(site.cfg.write());
        o.stdio = stdio_mode::null;
        o.cwd = site.tree.root();
        if (victim && p.preload != nullptr) {
            o.env.emplace_back("LD_PRELOAD", ZORVIK_KILL_PRELOAD);
            o.env.emplace_back("ZORVIK_KILL_AT", p.preload);
            // At one of the files still to come.
            o.env.emplace_back(
                "ZORVIK_KILL_AFTER",
                std::to_string(std::uniform_int_distribution<int>(1, std::max(1, left()))(rng_)));
            o.env.emplace_back("ZORVIK_KILL_PATH", s_.tree.path("files/"));
        }
        return o;
    }

    ::testing::AssertionResult session(const point_row& p) {
        const bool killing = p.point != kill_point::none;
        ++t_.sessions;
        if (killing) ++t_.armed[p.point];
        const log_watch rlog = r_.log();
        const int closed_before = count_lines(rlog, "session closed, quitting");
        const int opened_before = count_lines(rlog, "incoming session with");
        r_.proc = std::make_unique<process>(zorvik_binary(),
                                            options(r_, {"-s"}, p, killing && p.receiver));
        if (auto r = r_.listening(); !r) return r;
        s_.proc = std::make_unique<process>(zorvik_binary(),
                                            options(s_, {"-p"}, p, killing && !p.receiver));
        if (killing && p.preload == nullptr) {
            const milliseconds when(
                std::uniform_int_distribution<int>(0, random_kill_max_ms)(rng_));
            process& victim = p.receiver ? *r_.proc : *s_.proc;
            if (!wait_for([&] { return !s_.proc->running(); }, when) && victim.running()) {
                victim.signal(SIGKILL);
                ++t_.fired[p.point];
            }
        }
        const exit_status sender = s_.proc->wait(delivery_limit);
        if (sender.timed_out)
            return ::testing::AssertionFailure() << "the sender hung: " << sender.describe();
        if (killing && !p.receiver && p.preload != nullptr && sender.signaled &&
            sender.signal == SIGKILL)
            ++t_.fired[p.point];
        // A killed receiver fails the sender's call or session: -p says so in
        // its exit status, and the next session calls again. Without a kill
        // every call succeeds.
        const bool sender_done =
            sender.exited &&
            (sender.code == exit_ok ||
             (killing && (sender.code == exit_call_failed || sender.code == exit_session_failed)));
        if (!sender.signaled && !sender_done)
            return ::testing::AssertionFailure() << "the sender ended with " << sender.describe();
        // The receiver's session logs its end before the receiver is stopped.
        if (r_.proc->running()) {
            (void)wait_for(
                [&] {
                    const log_watch l = r_.log();
                    return count_lines(l, "session closed, quitting") - closed_before >=
                               count_lines(l, "incoming session with") - opened_before ||
                           !r_.proc->running();
                },
                milliseconds(15000));
        }
        exit_status receiver;
        if (r_.proc->running()) {
            receiver = r_.stop();
        } else {
            receiver = r_.proc->wait(exit_limit);
            if (killing && p.receiver && p.preload != nullptr && receiver.signaled &&
                receiver.signal == SIGKILL)
                ++t_.fired[p.point];
        }
        if (!receiver.signaled && !(receiver.exited && receiver.code == 0))
            return ::testing::AssertionFailure()
                   << "the receiver ended with " << receiver.describe();
        // What a killed process leaves: its busy flags and hold files (a
        // sysop's tools clear those), and a poll so that the link is called
        // again while something is left for it.
        for (daemon_site* site : {&s_, &r_})
            for (const std::string& f : site->tree.list("outbound"))
                if (ends_with(f, ".bsy") || ends_with(f, ".csy") || ends_with(f, ".hld"))
                    std::remove(site->tree.path("outbound/" + f).c_str());
        if (!done() && !has_call_for_receiver())
            s_.tree.write("outbound/" + two_.base() + ".dlo", "");
        return ::testing::AssertionSuccess();
    }

    static bool ends_with(const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    bool has_call_for_receiver() const {
        for (const char* ext : {".flo", ".dlo", ".clo", ".ilo", ".out"})
            if (s_.tree.exists("outbound/" + two_.base() + ext)) return true;
        return false;
    }

    // Whether the sender still means to send `f`: the file is there and a
    // FLO list names it on a line not marked as sent. (A sender killed
    // between marking the line and removing the file leaves the file
    // behind, out of its queue.)
    bool queued_at_sender(const sent_file& f) const {
        const std::string path = s_.tree.path("files/" + f.name);
        if (!s_.tree.exists("files/" + f.name)) return false;
        for (const std::string& list : s_.tree.list("outbound")) {
            if (!ends_with(list, "lo")) continue;
            std::size_t at = 0;
            const std::string text = s_.tree.read("outbound/" + list);
            while (at < text.size()) {
                std::size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(at, end - at);
                if (line == path || line == "^" + path || line == "#" + path) return true;
                at = end + 1;
            }
        }
        return false;
    }

    // The inbound entries that hold `f`: its name or a counter variant.
    std::vector<std::string> copies(const sent_file& f) const {
        std::vector<std::string> out;
        for (const std::string& name : r_.tree.list("inbound")) {
            if (name == f.name) {
                out.push_back(name);
                continue;
            }
            if (name.rfind(f.name + ".", 0) != 0) continue;
            const std::string rest = name.substr(f.name.size() + 1);
            if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos)
                out.push_back(name);
        }
        return out;
    }

    // A whole pair of `f` in the receiver's temporary inbound, waiting for
    // its move (remote ND mode confirms before the move).
    bool whole_pair(const sent_file& f) const {
        for (const std::string& name : r_.tree.list("temp-inbound")) {
            if (!ends_with(name, ".hr")) continue;
            const std::string header = r_.tree.read("temp-inbound/" + name);
            if (header.rfind(f.name + " " + std::to_string(f.content.size()) + " ", 0) != 0)
                continue;
            const std::string data = "temp-inbound/" + name.substr(0, 8) + ".dt";
            if (r_.tree.exists(data) && r_.tree.read(data) == f.content) return true;
        }
        return false;
    }

    ::testing::AssertionResult check() const {
        for (const sent_file& f : files_) {
            const std::vector<std::string> c = copies(f);
            if (c.size() > 1)
                return ::testing::AssertionFailure() << f.name << " is stored " << c.size()
                                                     << " times (" << c[0] << ", " << c[1] << ")";
            if (c.size() == 1 && r_.tree.read("inbound/" + c[0]) != f.content)
                return ::testing::AssertionFailure()
                       << f.name << " is stored with other bytes as " << c[0];
            const bool removed = !queued_at_sender(f);
            if (removed && c.empty() && !(mode_ == mode::nd && whole_pair(f)))
                return ::testing::AssertionFailure()
                       << f.name << " (" << f.content.size()
                       << " bytes) left the sender's outbound but is not stored at the receiver";
        }
        return ::testing::AssertionSuccess();
    }

    bool done() const {
        for (const sent_file& f : files_) {
            const std::vector<std::string> c = copies(f);
            if (c.size() != 1 || queued_at_sender(f)) return false;
        }
        for (const char* ext : {".flo", ".dlo", ".stc"})
            if (s_.tree.exists("outbound/" + two_.base() + ext)) return false;
        return true;
    }

    void count_outcomes() {
        const log_watch l = r_.log();
        t_.already_have += count_lines(l, "already have ");
        t_.whole_pair += count_lines(l, "have all ");
        t_.status_without_file += count_lines(s_.log(), "remote has ");
        for (const log_entry& e : l.entries())
            if (e.text.find(" is complete, kept") != std::string::npos) ++t_.kept_whole;
    }

    mode mode_;
    std::mt19937& rng_;
    tally& t_;
    fido_node one_{1}, two_{2};
    daemon_site s_{{one_.text()}}, r_{{two_.text()}};
    std::vector<sent_file> files_;
};

TEST(KillCampaign, EveryFileArrivesOnceWhateverIsKilledWhen) {
    const std::uint64_t transfers = env_number("ZORVIK_KILL_TRANSFERS", 100);
    const auto seed = static_cast<std::uint32_t>(env_number("ZORVIK_KILL_SEED", 20261225));
    std::mt19937 rng(seed);
    tally t;
    for (int round = 0; static_cast<std::uint64_t>(t.transfers) < transfers; ++round) {
        const mode m = static_cast<mode>(round % 3);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + " (" +
                     mode_name(m) + ")");
        round_run r(m, rng, t);
        ASSERT_TRUE(r.run());
        ++t.rounds;
    }
    int killed = 0;
    for (const auto& [point, n] : t.fired) killed += n;
    std::printf(
        "kill campaign, seed %u: %d transfers in %d rounds, %d sessions, %d of them "
        "killed, at most %d sessions for a round\n",
        seed, t.transfers, t.rounds, t.sessions, killed, t.max_sessions);
    for (const point_row& p : all_points)
        std::printf("  %-46s armed %4d  killed %4d\n", p.name, t.armed[p.point], t.fired[p.point]);
    std::printf(
        "  receivers: %d already have, %d stored from a whole pair, %d whole pairs kept; "
        "senders: %d statuses of files no longer held\n",
        t.already_have, t.whole_pair, t.kept_whole, t.status_without_file);
    // The chosen points are reached (a random kill may come after its
    // session ended).
    for (const point_row& p : all_points) {
        if (p.preload != nullptr) {
            EXPECT_GT(t.fired[p.point], 0) << p.name << " never reached";
        }
    }
}

#else

TEST(KillCampaign, EveryFileArrivesOnceWhateverIsKilledWhen) {
    GTEST_SKIP() << "the kill campaign preloads a library into zorvik, which the sanitizer "
                    "runtimes do not allow: it runs in the plain build";
}

#endif

}  // namespace
}  // namespace zorvik::test
