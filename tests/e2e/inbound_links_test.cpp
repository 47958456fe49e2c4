// Symbolic links planted in the temporary inbound: a pair header that names
// a file a peer is going to send, beside a data file that is a link to some
// other file the daemon may write. The peer's data never goes into that
// file, the link never reaches the inbound, and the entry stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

constexpr std::int64_t mtime = 1700000000;

TEST(InboundLinks, PlantedLinkInPlaceOfADataFileIsNeverWrittenThroughOrMoved) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.node("2:5020/2@fidonet - secret");
    cfg.line("timeout 10");
    const std::string victim = tree.write("elsewhere/victim", "precious\n");
    const std::string data = std::string(5000, 'r');
    tree.write("temp-inbound/0badcafe.hr", "news.zip " + std::to_string(data.size()) + " " +
                                               std::to_string(mtime) + " 2:5020/2@fidonet\n");
    const std::string link = tree.path("temp-inbound/0badcafe.dt");
    std::filesystem::create_symlink(victim, link);

    process zorvik(zorvik_binary(), stdio_session(cfg.write()));
    frame_peer peer = peer_for(zorvik);
    peer.set_timeout(milliseconds(20000));
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    ASSERT_TRUE(peer.send_command(M_FILE, file_text("news.zip", data.size(), mtime, 0)));
    ASSERT_TRUE(peer.send_raw(std::string("\x13\x88", 2) + data));  // one data frame of 5000
    ASSERT_TRUE(peer.await(M_SKIP, text_match::exact(skip_text("news.zip", data.size(), mtime))));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(milliseconds(20000)), 0));

    EXPECT_EQ(tree.read("elsewhere/victim"), "precious\n");
    EXPECT_EQ(tree.list("inbound"), std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::symlink_status(link).type(), std::filesystem::file_type::symlink);
    EXPECT_TRUE(tree.exists("temp-inbound/0badcafe.hr"));
    EXPECT_TRUE(log_watch(cfg.log_path())
                    .has("0badcafe\\.dt: not a regular file, left alone \\(Too many levels of "
                         "symbolic links\\)$"));
}

}  // namespace
}  // namespace zorvik::test
