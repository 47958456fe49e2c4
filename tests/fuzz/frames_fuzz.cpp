// Hostile byte streams for the answering side of a session: whatever a peer
// sends (frames of any type and length, truncated headers, garbage), the
// receive state machine and the message handlers must not crash, and every
// busy flag and file the session took must be released by session_deinit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_reader.h"
#include "foundations/logging.h"
#include "outbound/busy_flags.h"
#include "protocol/file_args.h"
#include "protocol/frames.h"
#include "protocol/session.h"

namespace {

zorvik::config_set* config = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zorvik::log_configure(0, 0, nullptr, nullptr);
    char tmpl[] = "/tmp/zorvik-frames-fuzz.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    const std::filesystem::path root = dir;
    for (const char* d : {"outbound", "inbound", "temp-inbound"})
        std::filesystem::create_directories(root / d);
    std::ofstream(root / "zorvik.conf")
        << "sysname Fuzz\nsysop Fuzz\nlocation Fuzz\nnodeinfo Fuzz\n"
        << "domain fidonet " << (root / "outbound").string() << " 2\n"
        << "address 2:5020/1@fidonet\n"
        << "inbound " << (root / "inbound").string() << "\n"
        << "temp-inbound " << (root / "temp-inbound").string() << "\n"
        << "node 2:5020/2@fidonet - secret\n"
        << "node 2:5020/3@fidonet -\n";
    config = zorvik::config_read((root / "zorvik.conf").string());
    if (config == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    shutdown(sv[1], SHUT_WR);

    zorvik::session_state s;
    zorvik::session_params p;
    p.in = p.out = sv[0];
    zorvik::session_init(s, p, *config);
    for (int step = 0; step < 100000; ++step) {
        if (zorvik::recv_step(s, *config) == 0) break;
        // Keep the output moving; the peer end reads nothing, so drop what
        // arrives there.
        while (zorvik::have_output(s) && zorvik::send_step(s, *config) == 1 && s.olen > 0) {
            char sink[65536];
            (void)recv(sv[1], sink, sizeof sink, MSG_DONTWAIT);
        }
    }
    zorvik::session_deinit(s, *config);
    close(sv[0]);
    close(sv[1]);

    // The same bytes as the arguments of a file message.
    std::string text(reinterpret_cast<const char*>(data), size);
    zorvik::session_state t;
    zorvik::file_args a;
    (void)zorvik::parse_file_args(t, zorvik::M_FILE, text.c_str(), 4, a);
    return 0;
}
