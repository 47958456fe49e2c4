// Texts a remote chooses (its names, M_NUL texts, addresses, file names,
// error texts) and texts of files other programs write (pair headers in the
// temporary inbound, FLO lists) reach the log and the console of a daemon
// with their control bytes shown as "\xHH": a hostile peer can neither forge
// log lines nor drive the operator's terminal; and floods of such texts cost
// a bounded number of log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

// What a terminal or a reader of the log would take for more than text.
std::string hostile(const std::string& word) {
    return "\x1b[2J\x1b]0;" + word + "\x07\x7f\x08\x01";
}

// The first control byte of `text` other than those `allowed`, as
// "offset N: 0xHH" with the text around it, or empty.
std::string first_control_byte(const std::string& text, const std::string& allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c != 0x7f) || allowed.find(text[i]) != std::string::npos) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", c);
        const std::size_t from = i > 60 ? i - 60 : 0;
        return "offset " + std::to_string(i) + ": " + hex + " in \"" + text.substr(from, 120) +
               "\"";
    }
    return "";
}

TEST(RemoteText, NeverPutsAControlByteIntoTheLogOrTheConsole) {
    daemon_site site({"2:5020/1"});
    site.cfg.node("2:5020/2@fidonet - secret");
    site.cfg.loglevel = 12;
    site.cfg.conlog = 12;
    site.cfg.line("kill-old-partial-files 60");
    // A pair header another program left, old enough to be cleared, whose
    // words are the first a session reads back.
    const std::string header = site.tree.write("temp-inbound/0badf00d.hr",
                                               hostile("header") + "x 10 1 2:5020/2@fidonet\n");
    std::filesystem::last_write_time(
        header, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    // A FLO list naming a file that is not there.
    site.tree.write("outbound/139c0002.flo", "/nonexistent/" + hostile("flo") + "\n");
    site.start({"-s"});
    ASSERT_TRUE(site.listening());

    const auto connect = [&site] {
        std::string why;
        scoped_fd sock = connect_tcp("127.0.0.1", site.port, milliseconds(10000), &why);
        EXPECT_TRUE(sock.valid()) << why;
        frame_peer p(std::move(sock));
        p.set_timeout(milliseconds(20000));
        return p;
    };
    log_watch log = site.log();

    // Addresses that are none end the first session.
    {
        frame_peer peer = connect();
        peer_identity id;
        id.addresses = {"2:5020/2@fidonet", "2:5020/" + hostile("9"), hostile("addr")};
        ASSERT_TRUE(send_identity(peer, id));
        ASSERT_TRUE(peer.await(M_ERR, text_match::exact("Bad address")));
        (void)peer.read_until_close();
        ASSERT_TRUE(log.wait_for("^done \\(", milliseconds(20000))) << log.dump();
    }

    frame_peer peer = connect();

    ASSERT_TRUE(peer.send_command(M_NUL, "XYZ " + hostile("unknown option\n? 01 Jan forged")));
    ASSERT_TRUE(peer.send_command(M_NUL, "TRF " + hostile("1") + " 2"));
    ASSERT_TRUE(peer.send_command(M_NUL, "OPT NDA EXTCMD " + hostile("opt")));
    caller_script me;
    me.password = "secret";
    me.me.sysname = hostile("sysname\r\n+ 01 Jan 00:00:00 [1] forged line");
    me.me.sysop = hostile("sysop");
    me.me.location = hostile("location");
    me.me.version = hostile("version") + " vornp/1.1";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));

    // A file received whole, one interrupted by the next offer, answers to
    // files never offered.
    const std::string whole = hostile("whole") + ".txt";
    ASSERT_TRUE(send_file(peer, whole, "hello", 1700000000));
    ASSERT_TRUE(peer.await(M_GOT, text_match::prefix(whole + " ")));
    ASSERT_TRUE(peer.send_command(M_FILE, file_text(hostile("part") + ".zip", 100, 1700000000, 0)));
    ASSERT_TRUE(peer.send_raw(std::string("\x00\x0a", 2) + "0123456789"));
    ASSERT_TRUE(peer.send_command(M_GOT, got_text(hostile("ghost"), 1, 1)));
    ASSERT_TRUE(peer.send_command(M_SKIP, skip_text(hostile("ghost"), 1, 1)));
    ASSERT_TRUE(peer.send_command(M_FILE, file_text("last.txt", 3, 1700000000, 0)));
    ASSERT_TRUE(peer.send_raw(std::string("\x00\x03", 2) + "end"));
    ASSERT_TRUE(peer.await(M_GOT, text_match::prefix("last.txt ")));
    ASSERT_TRUE(peer.send_command(M_ERR, hostile("goodbye\n? forged")));
    (void)peer.read_until_close();

    ASSERT_TRUE(log.wait_for("^done \\(", milliseconds(20000))) << log.dump();
    EXPECT_TRUE(exited_with(site.stop(), 0));

    // The hostile texts were logged, shown escaped.
    EXPECT_TRUE(log.has("rcvd: \\\\x1b\\[2J\\\\x1b\\]0;whole\\\\x07\\\\x7f\\\\x08\\\\x01\\.txt"));
    EXPECT_TRUE(log.has("SYS \\\\x1b\\[2J\\\\x1b\\]0;sysname\\\\x0d\\\\x0a\\+ 01 Jan"));
    EXPECT_TRUE(log.has("old partial file \\\\x1b\\[2J\\\\x1b\\]0;header\\\\x07"));
    EXPECT_TRUE(log.has("rerror: \\\\x1b\\[2J\\\\x1b\\]0;goodbye\\\\x0a\\? forged"));
    EXPECT_TRUE(log.has("\\\\x1b\\]0;addr\\\\x07"));

    EXPECT_EQ(first_control_byte(read_file(site.cfg.log_path()), "\n"), "") << "in the log file";
    // The console erases a status line with a carriage return of its own.
    EXPECT_EQ(first_control_byte(site.proc->stderr_text(), "\n\r"), "") << "on the console";
}

// Lines of the log whose text matches `pattern`.
int lines_matching(const log_watch& log, const std::string& pattern) {
    const std::regex re(pattern);
    int n = 0;
    for (const log_entry& e : log.entries())
        if (std::regex_search(e.text, re)) ++n;
    return n;
}

// A peer floods the session with frames that move nothing; the session
// goes on as the protocol says (the file after them arrives and is
// confirmed), and each kind of flood costs at most a bounded number of log
// lines, then one line that says further ones are not logged.
TEST(RemoteText, FloodsCostABoundedNumberOfLogLinesEach) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.node("2:5020/2@fidonet - secret");
    cfg.loglevel = 5;
    cfg.line("timeout 20");
    process zorvik(zorvik_binary(), stdio_session(cfg.write()));
    frame_peer peer = peer_for(zorvik);
    peer.set_timeout(milliseconds(30000));

    constexpr int flood = 1000;
    std::string repeated_nr = "OPT";
    for (int i = 0; i < 3000; ++i) repeated_nr += " NR";
    ASSERT_TRUE(peer.send_command(M_NUL, repeated_nr));
    for (int i = 0; i < flood; ++i) {
        ASSERT_TRUE(peer.send_command(M_NUL, "XYZ flood " + std::to_string(i)));
        ASSERT_TRUE(peer.send_raw(std::string("\x80\x02\x0bx", 4)));  // unknown type 11
        ASSERT_TRUE(peer.send_raw(std::string("\x80\x00", 2)));       // zero length
    }
    caller_script me;
    me.password = "secret";
    me.use_cram = false;
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    for (int i = 0; i < flood; ++i) {
        ASSERT_TRUE(peer.send_command(M_PWD, "secret"));
        ASSERT_TRUE(peer.send_command(M_GOT, got_text("ghost" + std::to_string(i), 1, 1)));
    }
    std::string options;
    for (int i = 0; i < flood; ++i) options += " X" + std::to_string(i);
    ASSERT_TRUE(
        peer.send_command(M_FILE, file_text("in.txt", 4, 1700000000, 0, options.substr(1))));
    ASSERT_TRUE(peer.send_raw(std::string("\x00\x04", 2) + "data"));
    ASSERT_TRUE(peer.await(M_GOT, text_match::exact(got_text("in.txt", 4, 1700000000))));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.await(M_EOB, text_match::any()));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(milliseconds(30000)), 0));
    EXPECT_EQ(tree.read("inbound/in.txt"), "data");

    const log_watch log(cfg.log_path());
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, S/R: 0/1 ")) << log.dump();
    struct kind {
        const char* lines;   // what the flood would log
        const char* notice;  // how the notice names the kind
        int most;            // lines of the kind at most
    } kinds[] = {
        {"^rcvd msg NUL XYZ flood", "M_NUL frames", 100},
        {"^XYZ flood", "M_NUL frames", 100},
        {"^Remote requests NR mode$", nullptr, 1},
        {"^(unknown msg type from remote|zero length command)", "malformed frames", 100},
        {"^Double M_PWD from remote", "M_PWD frames", 100},
        {"^rcvd msg GOT ghost", "answers for files not in flight", 100},
        {"^Unknown option X[0-9]+ for in\\.txt ignored$",
         "unknown options or times in file commands", 100},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.lines);
        const int n = lines_matching(log, k.lines);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, k.most);
        if (k.notice != nullptr) {
            EXPECT_EQ(lines_matching(log, std::string("^more than 100 ") + k.notice +
                                              " from the remote: further ones are not logged$"),
                      1);
        }
    }
}

}  // namespace
}  // namespace zorvik::test
