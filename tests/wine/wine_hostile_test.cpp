// A hostile peer against a Windows zorvik under Wine: what it names and
// says reaches the Windows log and console with its control bytes shown as
// "\xHH", and a directory or a FIFO planted as the data file of a pair in
// the temporary inbound is never written to or moved. (Wine shows a Unix
// symbolic link as the file it names, so a planted link cannot be shown
// here; the Windows unit tests skip theirs where no link can be made.)
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/ports.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "wine_site.h"

namespace zorvik::test::wine {
namespace {

constexpr std::int64_t mtime = 1700000000;

// Bytes a terminal or a reader of the log would take for more than text.
std::string hostile(const std::string& word) {
    return "\x1b[2J\x1b]0;" + word + "\x07\x08\x7f";
}

// Each control byte of `text` but those `allowed`, as "0xHH at N" (the
// first few).
std::string control_bytes_in(const std::string& text, const std::string& allowed) {
    std::string found;
    for (std::size_t i = 0; i < text.size() && found.size() < 200; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c != 0x7f) || allowed.find(text[i]) != std::string::npos) continue;
        char one[40];
        std::snprintf(one, sizeof one, "0x%02x at %zu; ", c, i);
        found += one;
    }
    return found;
}

// A pair header another program left in the temporary inbound, for a file
// `netname` of 5000 bytes from the peer; the test makes its data entry.
void plant_pair(win_site& w, const std::string& base, const std::string& netname) {
    w.tree.write("temp-inbound/" + base + ".hr",
                 netname + " 5000 " + std::to_string(mtime) + " 2:5020/2@fidonet\n");
}

TEST(WineHostilePeer, TextsAreShownEscapedAndPlantedEntriesLeftAlone) {
    ZORVIK_SKIP_WITHOUT_WINE();
    win_site w("2:5020/1");
    w.lines.push_back("node 2:5020/2@fidonet - secret");
    w.lines.push_back("loglevel 12");
    w.lines.push_back("conlog 12");
    plant_pair(w, "0badcafe", "dir.zip");
    w.tree.mkdir("temp-inbound/0badcafe.dt");
    plant_pair(w, "0badf00d", "fifo.zip");
    const std::string fifo = w.tree.path("temp-inbound/0badf00d.dt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    w.start({"-s"});
    ASSERT_TRUE(wait_for_listen(w.port, start_limit, w.proc.get()));
    const auto connect = [&w] {
        std::string why;
        scoped_fd sock = connect_tcp("127.0.0.1", w.port, milliseconds(10000), &why);
        EXPECT_TRUE(sock.valid()) << why;
        frame_peer p(std::move(sock));
        p.set_timeout(milliseconds(60000));
        return p;
    };
    log_watch log = w.log();
    const std::string data(5000, 'r');
    // Offers the planted file; a session receives nothing after a file it
    // could not open, so each planted entry has a session of its own.
    const auto offer_planted = [&](frame_peer& peer, const char* name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(peer.send_command(M_FILE, file_text(name, data.size(), mtime, 0)));
        ASSERT_TRUE(peer.send_raw(std::string("\x13\x88", 2) + data));  // one frame of 5000
        ASSERT_TRUE(peer.await(M_SKIP, text_match::exact(skip_text(name, data.size(), mtime))))
            << log.dump();
    };

    {
        frame_peer peer = connect();
        ASSERT_TRUE(peer.send_command(M_NUL, "XYZ " + hostile("unknown\n? 01 Jan forged")));
        caller_script me;
        me.password = "secret";
        me.me.sysname = hostile("sysname\r\n+ 01 Jan 00:00:00 [1] forged line");
        me.me.location = hostile("location");
        handshake h;
        ASSERT_TRUE(play_caller(peer, me, h)) << log.dump();
        const std::string whole = hostile("whole") + ".txt";
        ASSERT_TRUE(send_file(peer, whole, "hello", mtime));
        ASSERT_TRUE(peer.await(M_GOT, text_match::prefix(whole + " "))) << log.dump();
        offer_planted(peer, "dir.zip");
        ASSERT_TRUE(peer.send_command(M_ERR, hostile("goodbye\n? forged")));
        (void)peer.read_until_close();
        ASSERT_TRUE(log.wait_for("^done \\(", delivery_limit)) << log.dump();
    }
    {
        frame_peer peer = connect();
        caller_script me;
        me.password = "secret";
        handshake h;
        ASSERT_TRUE(play_caller(peer, me, h)) << log.dump();
        offer_planted(peer, "fifo.zip");
        ASSERT_TRUE(peer.send_command(M_ERR, "done"));
        (void)peer.read_until_close();
        ASSERT_TRUE(log.wait_for("^done \\(", delivery_limit)) << log.dump();
    }
    interrupt_windows_program(*w.proc);
    EXPECT_TRUE(exited_with(w.proc->wait(start_limit), 0)) << w.proc->stderr_text();

    // The planted entries stay as they were, and nothing reached the inbound
    // but the file received whole.
    EXPECT_TRUE(log.has("0badcafe\\.dt: not a regular file, left alone \\(\\{W32 API error 336\\}"))
        << log.dump();
    EXPECT_TRUE(log.has("0badf00d\\.dt: not a regular file, left alone \\(\\{W32 API error 222\\}"))
        << log.dump();
    EXPECT_TRUE(std::filesystem::is_directory(w.tree.path("temp-inbound/0badcafe.dt")));
    EXPECT_EQ(w.tree.list("temp-inbound/0badcafe.dt"), std::vector<std::string>{});
    struct stat st {};
    EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_EQ(w.tree.list("inbound").size(), 1u);

    // The hostile texts were logged, shown escaped, and no control byte
    // reached the log file or the console but their line ends.
    EXPECT_TRUE(log.has("rcvd: \\\\x1b\\[2J\\\\x1b\\]0;whole\\\\x07\\\\x08\\\\x7f\\.txt"));
    EXPECT_TRUE(log.has("SYS \\\\x1b\\[2J\\\\x1b\\]0;sysname\\\\x0d\\\\x0a\\+ 01 Jan"));
    EXPECT_TRUE(log.has("rerror: \\\\x1b\\[2J\\\\x1b\\]0;goodbye\\\\x0a\\? forged"));
    EXPECT_EQ(control_bytes_in(w.tree.read("zorvik.log"), "\n"), "") << "in the log file";
    const std::string console = w.proc->stderr_text();
    EXPECT_NE(console.find("\\x1b[2J"), std::string::npos) << console;
    EXPECT_EQ(control_bytes_in(console, "\r\n"), "") << "on the console";
}

}  // namespace
}  // namespace zorvik::test::wine
