/*
 * Checks how a command line is built from a received file's path and a session record, and how
 * commands and flag files are then carried out at once or from a delayed list. The expansion tests
 * queue a command on a fresh list and read its text back, so nothing runs. Other tests let small
 * shell commands write into the temporary tree and compare those files and the log afterwards.
 * Delayed work must first be queued and is then carried out by run_delayed_actions, which leaves
 * the list empty. The last tests cover the processes themselves: exit codes, detached children,
 * inherited descriptors and the standard streams.
 */
#include "actions/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "actions_fixture.h"

namespace zorvik::actions_test {
namespace {

class events_test : public actions_test {
  protected:
    // The text the command expands to, read from the delayed list (nothing
    // runs); empty when the expansion was refused.
    std::string expanded(const std::string& command, const std::string& path) {
        // A new list for each call, because a command equal to one already queued is not added
        // again and would look like a refused expansion.
        std::vector<delayed_action> delayed;
        expand_exec_command(delayed, command, path, session_, false);
        if (delayed.empty()) return {};
        EXPECT_EQ(delayed.size(), 1u);
        EXPECT_EQ(delayed.front().kind, delayed_action::kind_of::command);
        return delayed.front().text;
    }
};

TEST_F(events_test, MacrosExpandAsWritten) {
    const std::string p = inbound_dir_ + "/0000ffff.req";
    // The addresses that SetUp holds, in the same order, so *A0 is a0 and *A2 is a2. The point is
    // written only when it is not zero: 2:5020/49 but 2:5020/49.3.
    const std::string a0 = "2:5020/49@fidonet", a1 = "2:5020/50@fidonet",
                      a2 = "2:5020/49.3@fidonet";
    struct row {
        const char* command;
        std::function<void(session_state&)> setup;
        std::string want;
    };
    auto none = [](session_state&) {};
    // The number after *A counts from 0 and is checked against n_remote_ok, not the size of the
    // address list: with n_remote_ok = 2 the third address is still stored, yet *A2 gives "-". *A@
    // joins the held addresses with single spaces and gives nothing when there are none, which
    // leaves just the "." of its row.
    const row rows[] = {
        {"proc *F", none, "proc " + p},
        {"proc *f and *F", none, "proc " + p + " and " + p},
        {"proc *N", none, "proc " + p},
        {"proc *A@", none, "proc " + a0 + " " + a1 + " " + a2},
        {"proc *a*", none, "proc " + a0 + " " + a1 + " " + a2},
        {"proc *A@", [](session_state& s) { s.n_remote_ok = 1; }, "proc " + a0},
        {"proc *A@.", [](session_state& s) { s.n_remote_ok = 0; }, "proc ."},
        {"proc *A0 *A2 *A3 *A9", none, "proc " + a0 + " " + a2 + " - -"},
        {"proc *A2", [](session_state& s) { s.n_remote_ok = 2; }, "proc -"},
        {"proc *Ax", none, "proc " + a0 + "x"},
        {"proc *A", none, "proc " + a0},
        {"proc *H", none, "proc peer.example.net"},
        {"proc *h", [](session_state& s) { s.peer_name = "evil;reboot"; }, "proc 192.0.2.7"},
        {"proc *H", [](session_state& s) { s.peer_name.clear(); }, "proc 192.0.2.7"},
        {"proc *H",
         [](session_state& s) {
             // Neither text is accepted here. The name falls back to the IP text, as in the *h row
             // above, and when that is refused too the macro becomes "-".
             s.peer_name = "$(id)";
             s.peer_ip = "fe80::1%eth0 x";
         },
         "proc -"},
        {"proc *L *P", [](session_state& s) { s.auth_state = 1; }, "proc 0 0"},
        {"proc *l *p",
         [](session_state& s) {
             // *L follows remote_listed, while *P gives 1 for auth_state 2 but 0 for auth_state 1,
             // as the row before shows.
             s.remote_listed = 1;
             s.auth_state = 2;
         },
         "proc 1 1"},
        // Unknown letters stay; a '*' before a macro is kept.
        {"proc '*X' **F *", none, "proc '*X' *" + p + " *"},
        // *S belongs to request processors, which replace it beforehand.
        {"proc *S", none, "proc *S"},
        // Every occurrence of a token goes at once, then the scan goes on one
        // character after the '*': the *F inside "*A*F" is taken by the
        // first *F, and what is left reads as *A followed by '/'.
        {"*F *A*F", none, p + " " + a0 + p},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        // The rows share session_, so each field a setup may change is put back first. Without
        // this the "$(id)" name of one row would still be there for the next ones. The count of 3
        // matches the addresses held by SetUp.
        session_.peer_name = "peer.example.net";
        session_.peer_ip = "192.0.2.7";
        session_.n_remote_ok = 3;
        session_.remote_listed = 0;
        session_.auth_state = 0;
        r.setup(session_);
        const std::string got = expanded(r.command, p);
        EXPECT_EQ(got, r.want) << "got \"" << got << "\", want \"" << r.want << '"';
    }
}

TEST_F(events_test, UnsafeFileNameBlocksFileMacros) {
    struct row {
        const char* name;
        const char* logged_as;  // control characters and backslashes escaped
    };
    // In the log a control character or a backslash becomes \x and two hex digits, so a newline
    // reads \x0a and the message stays on one line. The other refused characters are logged as
    // they are.
    const row names[] = {
        {"a b.req", "a b.req"},      {"a;b.req", "a;b.req"}, {"$(touch x).req", "$(touch x).req"},
        {"`id`.req", "`id`.req"},    {"a'b.req", "a'b.req"}, {"a\\b.req", "a\\x5cb.req"},
        {"a\nb.req", "a\\x0ab.req"}, {"a|b.req", "a|b.req"}, {"a*b.req", "a*b.req"},
    };
    for (const row& n : names) {
        SCOPED_TRACE(n.logged_as);
        const std::string p = inbound_dir_ + "/" + n.name;
        // Three forms of the file macro. In the last one *A0 could be expanded by itself, but one
        // refused macro drops the whole command, not just its own part.
        for (const char* command : {"proc *F", "proc *n", "proc *A0 *F"}) {
            SCOPED_TRACE(command);
            const std::string got = expanded(command, p);
            EXPECT_EQ(got, "") << "got \"" << got << "\", want nothing run";
        }
        // A command that carries no file macro still runs.
        EXPECT_EQ(expanded("proc *A0 *H", p), "proc 2:5020/49@fidonet peer.example.net");
        EXPECT_TRUE(
            logged("Invalid filename (" + inbound_dir_ + "/" + n.logged_as + ") received!"));
    }
    // Nine names with three file commands each give 27 lines: one per refused command, and none
    // from the *A0 *H command.
    EXPECT_EQ(count_logged("Security problem. Execution aborted..."), std::size(names) * 3);
}

TEST_F(events_test, UnsafeAddressTextIsNeverExpanded) {
    // The parser never makes such a domain; a record filled some other way
    // must not smuggle it into a command either.
    fido_addr bad = addr(2, 5020, 49, 0);
    bad.set_domain("x;reboot");
    // The bad address comes second, so *A@ and *A1 reach it and *A0 does not.
    hold({addr(2, 5020, 50, 0), bad});
    const std::string p = inbound_dir_ + "/file.req";
    EXPECT_EQ(expanded("proc *A@", p), "");
    EXPECT_EQ(expanded("proc *A1", p), "");
    EXPECT_TRUE(logged("Security problem. Execution aborted..."));
    // The good address and the file still serve.
    EXPECT_EQ(expanded("proc *A0 *F", p), "proc 2:5020/50@fidonet " + p);
}

TEST_F(events_test, ImmediateAndDelayedCommandsRunTheExpandedLine) {
    const std::string out = tree_.path("args.txt");
    const std::string command = args_script(out) + " *F *A@ *H *L *P";
    const std::string p = inbound_dir_ + "/00010002.req";
    session_.auth_state = 2;
    // The script prints one argument per line, so these seven lines also show that the shell
    // splits the expanded text at its spaces. The final 1 is *P with auth_state 2.
    const std::string want = p + "\n2:5020/49@fidonet\n2:5020/50@fidonet\n2:5020/49.3@fidonet\n" +
                             "peer.example.net\n0\n1\n";

    // With `true` as the last argument the command has ended when the call returns, so its output
    // can be read straight away and nothing is queued.
    expand_exec_command(session_.delayed_actions, command, p, session_, true);
    EXPECT_EQ(test::read_file(out), want);
    EXPECT_TRUE(session_.delayed_actions.empty());

    // The file left by the immediate run has to go, or the check that the delayed command has not
    // run yet would find it.
    ASSERT_EQ(::unlink(out.c_str()), 0);
    expand_exec_command(session_.delayed_actions, command, p, session_, false);
    expand_exec_command(session_.delayed_actions, command, p, session_, false);
    EXPECT_FALSE(test::file_exists(out)) << "a delayed command ran at once";
    ASSERT_EQ(session_.delayed_actions.size(), 1u) << "the same command was queued twice";
    run_delayed_actions(env_, session_.delayed_actions, 0);
    EXPECT_EQ(test::read_file(out), want);
    EXPECT_TRUE(session_.delayed_actions.empty());
    // The one line comes from the delayed run. The immediate run logs no such line, and the
    // second, equal request left no entry to run.
    EXPECT_EQ(count_logged("Running "), 1u);
}

TEST_F(events_test, BlockedCommandDoesNotRun) {
    const std::string marker = tree_.path("marker");
    // The file name holds a command substitution. If a shell ever got this text, it would create
    // the marker.
    const std::string p = inbound_dir_ + "/$(touch " + marker + ").req";
    expand_exec_command(session_.delayed_actions, "echo *F", p, session_, true);
    EXPECT_TRUE(logged("Security problem. Execution aborted..."));
    // run_command logs an "executing" line for what it starts, so a count of zero shows that no
    // command was started.
    EXPECT_EQ(count_logged("executing "), 0u);
    EXPECT_FALSE(test::file_exists(marker));
}

TEST_F(events_test, FlagEventsAtOnceOrDelayedOncePerFlag) {
    const std::string now_flag = tree_.path("now.flg");
    const std::string later_flag = tree_.path("later.flg");
    add_flag(now_flag, "*.pkt", true);
    // The files below end in lower case .pkt, so this mask matches only because letter case is
    // ignored.
    add_flag(later_flag, "*.PKT", false);
    add_flag(tree_.path("never.flg"), "*.tic", false);

    std::vector<delayed_action> delayed;
    // A matching flag event does not make the result true; a matching exec event does, as
    // EventMasksMatchTheWholePath shows.
    EXPECT_FALSE(receive_events(env_, delayed, inbound_dir_ + "/a.pkt", config_));
    EXPECT_FALSE(receive_events(env_, delayed, inbound_dir_ + "/b.pkt", config_));
    EXPECT_TRUE(test::file_exists(now_flag));
    EXPECT_FALSE(test::file_exists(later_flag));
    ASSERT_EQ(delayed.size(), 1u) << "two files raising one flag made two entries";
    EXPECT_EQ(delayed.front().kind, delayed_action::kind_of::flag);
    EXPECT_EQ(delayed.front().text, later_flag);
    EXPECT_TRUE(logged("got *.pkt, creating " + now_flag));
    EXPECT_TRUE(logged("got *.PKT, delayed creating " + later_flag));

    run_delayed_actions(env_, delayed, 0);
    EXPECT_TRUE(test::file_exists(later_flag));
    EXPECT_FALSE(test::file_exists(tree_.path("never.flg")));
    EXPECT_TRUE(delayed.empty());
    EXPECT_TRUE(logged("Creating " + later_flag));
}

TEST_F(events_test, ExistingFlagGetsTouchedToTheEnvsNow) {
    const std::string flag = tree_.write("old.flg", "keep");
    // An old time makes the change visible. The new one is taken from the fake env, so the test
    // can compare with an exact second, and the content must survive because the flag is touched,
    // not rewritten.
    tree_.set_mtime("old.flg", 1000);
    env_.set_wall(1700001234, 500000);
    create_flag(env_, flag);
    EXPECT_EQ(tree_.mtime("old.flg"), 1700001234);
    EXPECT_EQ(test::read_file(flag), "keep");
}

TEST_F(events_test, EventMasksMatchTheWholePath) {
    struct row {
        const char* mask;
        const char* name;
        bool match;
    };
    const row rows[] = {
        {"*.req", "0000FFFF.REQ", true}, {"*/in/*.req", "x.req", true},
        {"in/*.req", "x.req", false},  // the directory is part of the path
        {"*.req", "x.req.bak", false},   {"*", "anything", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mask);
        config_.events.clear();
        add_exec("proc *F", r.mask, false);
        std::vector<delayed_action> delayed;
        const bool got = receive_events(env_, delayed, inbound_dir_ + "/" + r.name, config_);
        EXPECT_EQ(got, r.match) << "got " << got << ", want " << r.match;
        EXPECT_TRUE(delayed.empty()) << "an exec event is carried out by the request processing";
    }
}

TEST_F(events_test, DelayedActionsRunNewestFirst) {
    const std::string out = tree_.path("order.txt");
    const std::string append = script("append.sh", "echo \"$1\" >> '" + out + "'\n");
    std::vector<delayed_action> delayed;
    expand_exec_command(delayed, append + " one", "", session_, false);
    expand_exec_command(delayed, append + " two", "", session_, false);
    // This repeats the first command, with another one queued between them. The first entry keeps
    // its place: the list is one, two and runs as two, one. Had the repeat moved to the end, the
    // file would read one, two.
    expand_exec_command(delayed, append + " one", "", session_, false);
    ASSERT_EQ(delayed.size(), 2u);
    run_delayed_actions(env_, delayed, 0);
    EXPECT_EQ(test::read_file(out), "two\none\n");
}

TEST_F(events_test, RunCommandReturnsTheExitCode) {
    struct row {
        const char* command;
        int code;
    };
    // A command ended by a signal gives 128 plus the signal number, so signal 9 gives 137. `$$` is
    // the shell's own pid, so the shell itself is killed. 127 is the shell's code for a program it
    // cannot find.
    const row rows[] = {
        {"true", 0},
        {"exit 3", 3},
        {"kill -9 $$", 128 + 9},
        {"/nonexistent/program", 127},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        const int got = run_command(r.command, 0);
        EXPECT_EQ(got, r.code) << "got " << got << ", want " << r.code;
        EXPECT_TRUE(logged(std::string("executing `") + r.command + "'"));
        EXPECT_TRUE(logged("rc=" + std::to_string(r.code)));
    }
}

TEST_F(events_test, DetachedCommandsReturnAtOnceAndLeaveNoZombie) {
    for (const char* prefix : {"@", "@@"}) {
        SCOPED_TRACE(prefix);
        // The prefix is part of both names. Otherwise the second round would find the files of the
        // first, and its child would not wait.
        const std::string go = tree_.path(std::string("go") + prefix);
        const std::string done = tree_.path(std::string("done") + prefix);
        // The child cannot end before the test lets it: run_command must
        // come back while it still runs.
        const std::string command = std::string(prefix) + "while [ ! -e '" + go +
                                    "' ]; do sleep 0.01; done; echo out; touch '" + done + "'";
        const std::size_t rc_lines = count_logged("rc=");
        EXPECT_EQ(run_command(command, 0), -1);
        EXPECT_TRUE(logged("executing `" + command + "'"));
        EXPECT_EQ(count_logged("rc="), rc_lines) << "an exit code was logged";
        EXPECT_FALSE(test::file_exists(done));

        test::write_file(go, "");
        EXPECT_TRUE(test::wait_until([&] { return test::file_exists(done); }, 10000ms,
                                     "the detached command's file"));
        // The file appears before the shell has exited, so the check has to poll. An ended child
        // that nobody reaped would stay in state Z and keep the list from becoming empty.
        EXPECT_TRUE(
            test::wait_until([] { return zombie_children().empty(); }, 10000ms, "no zombie child"));
    }
}

TEST_F(events_test, CommandsGetNoDescriptorsAndNoInput) {
    // A descriptor some library opened without close-on-exec.
    const std::string held = tree_.write("held", "");
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 clears close-on-exec on the new descriptor, so 100 would pass to a child unless it is
    // closed on purpose. The fixed number lets the script look for it under /proc/self/fd.
    ASSERT_EQ(::dup2(fd, 100), 100);
    ::close(fd);

    const std::string out = tree_.path("fds.txt");
    // `read` fails at the end of input, so "eof" shows that the command's standard input had
    // nothing to give. The return value 0 is that of the last echo.
    EXPECT_EQ(run_command("{ if [ -e /proc/self/fd/100 ]; then echo leaked; else echo clean; fi; "
                          "if read x; then echo input; else echo eof; fi; } > '" +
                              out + "'",
                          0),
              0);
    ::close(100);
    EXPECT_EQ(test::read_file(out), "clean\neof\n");
}

TEST_F(events_test, StdioSessionStreamsStayClean) {
    // In a stdio session our standard output is the session: a command's
    // output must not land in it.
    log_set_stdio_session(true);
    const std::string captured = tree_.path("stdout.txt");
    // The copies are needed to bring the streams back, because the test program's own reports go
    // there too.
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    ASSERT_GE(saved_out, 0);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ::close(file);

    const std::string done = tree_.path("done");
    // Results are just stored until the streams are restored. A failure reported in between would
    // land in the captured file, and an ASSERT would leave the test with the streams still
    // redirected.
    const int waited = run_command("echo to-stdout; echo to-stderr >&2", 0);
    const int detached = run_command("@echo detached; echo detached >&2; touch '" + done + "'", 0);
    // The detached command touches `done` as its last step, so its two echoes are over by the time
    // the captured file is read.
    const bool finished = test::wait_for([&] { return test::file_exists(done); }, 10000ms);

    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(detached, -1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(test::read_file(captured), "");
}

}  // namespace
}  // namespace zorvik::actions_test
