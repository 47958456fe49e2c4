// zorvik -i: one answering session on standard input and output, driven by
// the scripted frame-level peer.
#include <gtest/gtest.h>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {
namespace {

constexpr milliseconds exit_limit{15000};

TEST(StdioSession, EmptySessionEndsOk) {
    temp_tree tree;
    config_writer cfg(tree);
    cfg.node("2:5020/2@fidonet - secret");
    const std::string conf = cfg.write();
    process zorvik(zorvik_binary(), stdio_session(conf));
    frame_peer peer = peer_for(zorvik);
    caller_script me;
    me.password = "secret";
    handshake h;
    ASSERT_TRUE(play_caller(peer, me, h));
    EXPECT_EQ(h.ok, "secure");
    ASSERT_TRUE(peer.await(M_EOB, text_match::any()));
    ASSERT_TRUE(peer.send_command(M_EOB, ""));
    ASSERT_TRUE(peer.read_until_close());
    EXPECT_TRUE(exited_with(zorvik.wait(exit_limit), 0));
    log_watch log(cfg.log_path());
    EXPECT_TRUE(log.has("^done \\(from 2:5020/2@fidonet, OK, S/R: 0/0 \\(0/0 bytes\\)\\)$")) << log.dump();
}

}  // namespace
}  // namespace zorvik::test
