// Hostile byte streams for the answering side of a session: whatever a peer
// sends (frames of any type and length, truncated headers, garbage), the
// receive state machine and the message handlers must not crash, and every
// busy flag and file the session took must be released by session_deinit.
// Every input starts from empty directories; the log lines go to a file
// that is checked for control bytes (the remote's text is escaped) and
// emptied for the next input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundations/logging.h"
#include "fuzz_tree.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "support/fake_env.h"
#include "support/session_steps.h"

namespace {

zorvik_fuzz::node_site* site = nullptr;
zorvik::config_set* config = nullptr;
const zorvik_fuzz::scratch_tree* tree = nullptr;
std::string log_path;
// The session's files; its clocks stand still, which the run never waits on.
zorvik::test::fake_env files;

// The busy flags the session created are gone with it.
void check_no_busy_flags() {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(tree->path("outbound"), ec)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".bsy" || ext == ".csy") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvik_fuzz::node_site node("zorvik-frames-fuzz",
                                       "node 2:5020/2@fidonet - secret\n"
                                       "node 2:5020/3@fidonet -\n");
    site = &node;
    tree = &site->tree;
    config = site->config;
    log_path = tree->path("session.log");
    // The levels that carry what the remote sent reach the file (the
    // frame-by-frame lines below would only slow every run down); nothing
    // goes to the console.
    zorvik::log_configure(6, -100, &log_path, nullptr);
    // Nothing here outlives the run: received files need not reach the disk.
    files.skip_syncs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tree->clear();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    shutdown(sv[1], SHUT_WR);

    {
        zorvik::session_state s;
        zorvik::session_params p;
        p.in = p.out = sv[0];
        p.env = &files;
        zorvik::session_init(s, p, *config);
        for (int step = 0; step < 100000; ++step) {
            if (zorvik::test::recv_step(s, *config) == 0) break;
            // Keep the output moving; the peer end reads nothing, so drop
            // what arrives there.
            while (zorvik::have_output(s) && zorvik::test::send_step(s, *config) == 1 &&
                   s.olen > 0) {
                char sink[65536];
                (void)recv(sv[1], sink, sizeof sink, MSG_DONTWAIT);
            }
        }
        zorvik::session_deinit(s, *config);
    }
    close(sv[0]);
    close(sv[1]);
    // Whatever the session took is given back.
    check_no_busy_flags();
    zorvik_fuzz::check_and_clear_log(log_path);
    return 0;
}
