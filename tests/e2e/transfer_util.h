// Helpers of the transfer tests: a `zorvik -i` with its tree, and the
// scripted caller's receiving loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/node_table.h"
#include "net/session_driver.h"
#include "protocol/session.h"
#include "support/config_writer.h"
#include "support/frame_peer.h"
#include "support/peer_script.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {

inline constexpr milliseconds transfer_exit_limit{30000};

// The words of an M_FILE / M_GET / M_GOT text.
struct offer {
    std::string netname;
    std::uint64_t size = 0;
    std::int64_t time = 0;
    std::string offset;  // as sent ("-1" asks for the offset)
    std::string extras;
};
inline offer parse_offer(const std::string& text) {
    offer o;
    std::istringstream in(text);
    in >> o.netname >> o.size >> o.time >> o.offset;
    std::getline(in, o.extras);
    if (!o.extras.empty() && o.extras[0] == ' ') o.extras.erase(0, 1);
    return o;
}

// One `zorvik -i` (2:5020/1) that knows the caller 2:5020/2 with `node`.
struct stdio_zorvik {
    temp_tree tree;
    config_writer cfg{tree};
    std::unique_ptr<process> zorvik;
    std::unique_ptr<frame_peer> peer;

    explicit stdio_zorvik(const std::string& node = "2:5020/2@fidonet - secret") {
        cfg.node(node);
        cfg.line("timeout 10");
    }
    void start(std::vector<std::string> extra = {}) {
        zorvik = std::make_unique<process>(zorvik_binary(),
                                           stdio_session(cfg.write(), std::move(extra)));
        peer = std::make_unique<frame_peer>(peer_for(*zorvik));
        peer->set_timeout(milliseconds(20000));
    }
    log_watch log() const { return log_watch(cfg.log_path()); }
    ::testing::AssertionResult login(std::vector<std::string> opt = {"NDA", "EXTCMD"}) {
        caller_script me;
        me.password = "secret";
        me.opt = std::move(opt);
        handshake h;
        return play_caller(*peer, me, h);
    }
    // A calling session of `config` (in this process) to this zorvik over
    // its standard streams, then the end of the zorvik.
    ::testing::AssertionResult called_by(const config_set& config) {
        fido_addr called;
        if (fido_addr_parse("2:5020/1@fidonet", called, config.domains) != 1)
            return ::testing::AssertionFailure() << "no domain for 2:5020/1@fidonet";
        session_params p;
        p.in = p.out = zorvik->stdio_fd();
        p.to = config.nodes.get(called);
        session_run(p, config);
        zorvik->close_stdio();
        return exited_with(zorvik->wait(transfer_exit_limit), 0);
    }
    ::testing::AssertionResult finished() {
        std::vector<frame> rest;
        if (auto r = peer->read_until_close(&rest); !r) return r;
        return exited_with(zorvik->wait(transfer_exit_limit), 0);
    }
};

// What the receiving loop does with a complete file: the answer to send.
enum class answer { got, skip, none };

struct received_file {
    offer o;
    std::string content;
};

// Receives offers and their data until the other side's M_EOB. An offer
// with offset -1 is answered with M_GET from 0. `decide` gives the answer
// to each complete file (M_GOT by default).
inline ::testing::AssertionResult receive_batch(
    frame_peer& peer, std::vector<received_file>& files,
    const std::function<answer(const received_file&)>& decide = {}) {
    for (;;) {
        frame f;
        if (auto r = peer.next(f); !r) return r;
        if (!f.command)
            return ::testing::AssertionFailure()
                   << "got " << f.describe() << ", want M_FILE or M_EOB";
        if (f.type == M_EOB) return ::testing::AssertionSuccess();
        if (f.type != M_FILE)
            return ::testing::AssertionFailure()
                   << "got " << f.describe() << ", want M_FILE or M_EOB";
        received_file rf;
        rf.o = parse_offer(f.data);
        if (rf.o.offset == "-1") {
            if (auto r = peer.send_command(M_GET, get_text(rf.o.netname, rf.o.size, rf.o.time, 0));
                !r)
                return r;
            if (auto r = peer.expect(M_FILE, text_match::prefix(rf.o.netname + " "), &f); !r)
                return r;
            rf.o = parse_offer(f.data);
        }
        if (rf.o.offset != "0")
            return ::testing::AssertionFailure() << "got offset " << rf.o.offset << ", want 0";
        do {
            frame d;
            if (auto r = peer.next(d); !r) return r;
            if (d.command)
                return ::testing::AssertionFailure()
                       << "got " << d.describe() << " inside the data";
            rf.content += d.data;
            if (d.data.empty()) break;
        } while (rf.content.size() < rf.o.size);
        const answer a = decide ? decide(rf) : answer::got;
        if (a == answer::got) {
            if (auto r = peer.send_command(M_GOT, got_text(rf.o.netname, rf.o.size, rf.o.time)); !r)
                return r;
        } else if (a == answer::skip) {
            if (auto r = peer.send_command(M_SKIP, skip_text(rf.o.netname, rf.o.size, rf.o.time));
                !r)
                return r;
        }
        files.push_back(std::move(rf));
    }
}

// Ends the session from the caller's side: our M_EOB for each batch the
// other side opens (an empty batch ends the session).
inline ::testing::AssertionResult end_batches(frame_peer& peer, int extra_batches) {
    if (auto r = peer.send_command(M_EOB, ""); !r) return r;
    for (int i = 0; i < extra_batches; ++i) {
        if (auto r = peer.await(M_EOB, text_match::any()); !r) return r;
        if (auto r = peer.send_command(M_EOB, ""); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zorvik::test
