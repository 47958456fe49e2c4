// Helpers of the daemon tests: one zorvik daemon (or poller) in a tree of
// its own with a listening port, its outbound names, mail to put there, and
// the checks that everything arrived.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/tosser.h"
#include "support/wait.h"

namespace zorvik::test {

// Bounds of the daemon tests: start-up, delivery, the exit.
inline constexpr milliseconds daemon_start_limit{15000};
inline constexpr milliseconds delivery_limit{60000};
inline constexpr milliseconds exit_limit{15000};

// A Fidonet address of zone 2, net 5020.
struct fido_node {
    int node = 0;
    int point = 0;
    std::string text() const {
        return "2:5020/" + std::to_string(node) + (point ? "." + std::to_string(point) : "");
    }
    // The outbound base name of the default zone's outbound.
    std::string base() const {
        char buf[64];
        if (point == 0) {
            std::snprintf(buf, sizeof buf, "%04x%04x", 5020, node);
        } else {
            std::snprintf(buf, sizeof buf, "%04x%04x.pnt/%08x", 5020, node, point);
        }
        return buf;
    }
};

// One zorvik in a tree of its own, listening on a loopback port.
struct daemon_site {
    temp_tree tree;
    config_writer cfg{tree};
    std::string listen_host;
    int port = 0;
    std::unique_ptr<process> proc;

    // `fixed_port` 0: a free one.
    explicit daemon_site(std::vector<std::string> addresses, std::string host = "127.0.0.1",
                         int fixed_port = 0)
        : listen_host(std::move(host)),
          port(fixed_port != 0 ? fixed_port : free_tcp_port(listen_host)) {
        for (std::string& a : addresses)
            if (a.find('@') == std::string::npos) a += "@fidonet";
        cfg.addresses = std::move(addresses);
        cfg.loglevel = 7;
        cfg.line("listen " + host_entry());
        cfg.line("rescan-delay 1");
        cfg.line("call-delay 1");
        cfg.line("timeout 20");
        cfg.line("pid-file " + tree.path("zorvik.pid"));
    }

    // How another site names this one in its host list.
    std::string host_entry() const {
        const bool v6 = listen_host.find(':') != std::string::npos;
        return (v6 ? "[" + listen_host + "]" : listen_host) + ":" + std::to_string(port);
    }

    // Starts `zorvik <args...> <config>`; standard error captured.
    void start(std::vector<std::string> args = {}) {
        process_options o;
        o.args = std::move(args);
        o.args.push_back(cfg.write());
        o.stdio = stdio_mode::null;
        o.cwd = tree.root();
        proc = std::make_unique<process>(zorvik_binary(), o);
    }
    ::testing::AssertionResult listening() {
        return wait_for_listen(port, daemon_start_limit, proc.get());
    }
    exit_status stop(int sig = SIGTERM) {
        proc->signal(sig);
        return proc->wait(exit_limit);
    }
    log_watch log() const { return log_watch(cfg.log_path()); }

    // Puts `content` into files/<name> and names it in a FLO list of the
    // flavour for `to` ("^" prefix: deleted once sent).
    std::string queue_file(const fido_node& to, const std::string& name, const std::string& content,
                           char flavour = 'f') {
        const std::string path = tree.write("files/" + name, content);
        const std::string flo = "outbound/" + to.base() + "." + flavour + "lo";
        const std::string before = tree.exists(flo) ? tree.read(flo) : "";
        tree.write(flo, before + "^" + path + "\n");
        return path;
    }
};

// Success when every file of `want` (name -> content) is in `dir` of the
// tree with that content.
inline ::testing::AssertionResult has_files(const temp_tree& tree, const std::string& dir,
                                            const std::map<std::string, std::string>& want) {
    for (const auto& [name, content] : want) {
        const std::string rel = dir + "/" + name;
        if (!tree.exists(rel)) return ::testing::AssertionFailure() << "got no " << rel;
        if (sha256_hex(tree.read(rel)) != sha256_hex(content))
            return ::testing::AssertionFailure() << "got other bytes in " << rel;
    }
    return ::testing::AssertionSuccess();
}

// Waits until the files are all there.
inline ::testing::AssertionResult files_arrive(const temp_tree& tree, const std::string& dir,
                                               const std::map<std::string, std::string>& want,
                                               milliseconds limit = delivery_limit) {
    if (wait_for([&] { return static_cast<bool>(has_files(tree, dir, want)); }, limit))
        return ::testing::AssertionSuccess();
    return has_files(tree, dir, want);
}

// A caller's whole session: logs in as `me` (the session must be secure),
// sends one file, waits for its M_GOT and ends both batches: the one that
// carried the file, then an empty one.
inline ::testing::AssertionResult send_one_file_session(frame_peer& peer, const caller_script& me,
                                                        const std::string& name,
                                                        const std::string& content,
                                                        std::int64_t time) {
    handshake h;
    if (auto r = play_caller(peer, me, h); !r) return r;
    if (h.ok != "secure")
        return ::testing::AssertionFailure() << "got M_OK \"" << h.ok << "\", want secure";
    if (auto r = send_file(peer, name, content, time); !r) return r;
    if (auto r = peer.await(M_GOT, text_match::exact(got_text(name, content.size(), time))); !r)
        return r;
    if (auto r = peer.send_command(M_EOB, ""); !r) return r;
    if (auto r = peer.await(M_EOB, text_match::any()); !r) return r;
    if (auto r = peer.send_command(M_EOB, ""); !r) return r;
    return peer.read_until_close();
}

// Lines of the log whose text starts with `prefix`.
inline int count_lines(const log_watch& log, const std::string& prefix) {
    int n = 0;
    for (const log_entry& e : log.entries())
        if (e.text.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace zorvik::test
