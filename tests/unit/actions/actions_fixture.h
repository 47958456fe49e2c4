// Shared set-up of the post-session action tests: a temporary tree with an
// outbound and an inbound, a configuration and a session record filled the
// way a session leaves them, a fake env over the real files, the log in a
// file, and small shell scripts.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "foundations/fido_addr.h"
#include "foundations/logging.h"
#include "protocol/session_state.h"
#include "support/addresses.h"
#include "support/fake_env.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::actions_test {

using namespace std::chrono_literals;

inline fido_addr addr(int zone, int net, int node, int point, const char* domain = "fidonet") {
    return test::make_addr(zone, net, node, point, domain);
}

// Pids of this process's children that have ended but were not reaped.
inline std::vector<int> zombie_children() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    const int self = static_cast<int>(::getpid());
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == self && state == 'Z') out.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}

class actions_test : public ::testing::Test {
  protected:
    void SetUp() override {
        log_set_stdio_session(false);
        log_path_ = tree_.path("zorvik.log");
        log_configure(12, -1000, &log_path_, nullptr);
        outbound_dir_ = tree_.mkdir("out");
        inbound_dir_ = tree_.mkdir("in");

        auto d = std::make_unique<domain_rec>();
        d->name = "fidonet";
        d->path = tree_.root();
        d->base = "out";
        d->zone = 2;
        config_.domains.push_back(std::move(d));
        config_.own_addrs.push_back(addr(2, 5020, 1, 0));

        session_.config = &config_;
        session_.env = &env_;
        session_.peer_name = "peer.example.net";
        session_.peer_ip = "192.0.2.7";
        hold({addr(2, 5020, 49, 0), addr(2, 5020, 50, 0), addr(2, 5020, 49, 3)});
    }
    void TearDown() override {
        log_configure(1, 1, nullptr, nullptr);
        log_set_stdio_session(false);
    }

    // The remote presented `addrs` and the session holds all of them.
    void hold(const std::vector<fido_addr>& addrs) {
        session_.remote_addrs = addrs;
        session_.n_remote_ok = static_cast<int>(addrs.size());
        session_.n_remote_all = session_.n_remote_ok;
    }

    event_rule& add_exec(const std::string& command, const std::string& mask, bool immediate) {
        event_rule e;
        e.command = command;
        e.has_command = true;
        e.mask = mask;
        e.immediate = immediate;
        config_.events.push_back(e);
        return config_.events.back();
    }
    event_rule& add_flag(const std::string& flag, const std::string& mask, bool immediate) {
        event_rule e;
        e.flag_path = flag;
        e.has_flag = true;
        e.mask = mask;
        e.immediate = immediate;
        config_.events.push_back(e);
        return config_.events.back();
    }

    // An executable /bin/sh script under the tree; returns its path.
    std::string script(const std::string& name, const std::string& body) {
        const std::string p = tree_.write(name, "#!/bin/sh\n" + body);
        EXPECT_EQ(::chmod(p.c_str(), 0755), 0) << p;
        return p;
    }
    // A script that writes each of its arguments on a line of `out` (the
    // file is replaced on each run).
    std::string args_script(const std::string& out) {
        return script("args.sh",
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\n");
    }

    // The message texts of the log so far.
    std::vector<std::string> log_texts() const {
        std::vector<std::string> out;
        for (const auto& e : test::log_watch(log_path_).entries()) out.push_back(e.text);
        return out;
    }
    // Some log line has exactly this text.
    ::testing::AssertionResult logged(const std::string& text) const {
        for (const std::string& t : log_texts()) {
            if (t == text) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no log line \"" << text << "\"; log:\n"
                                             << test::log_watch(log_path_).dump();
    }
    ::testing::AssertionResult not_logged(const std::string& text) const {
        for (const std::string& t : log_texts()) {
            if (t == text) {
                return ::testing::AssertionFailure() << "unexpected log line \"" << text << '"';
            }
        }
        return ::testing::AssertionSuccess();
    }
    // Lines whose text starts with `prefix`.
    std::size_t count_logged(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& t : log_texts()) n += t.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    test::temp_tree tree_;
    // Real files, a clock the test sets, sleeps that never wait.
    test::fake_env env_;
    std::string log_path_;
    std::string outbound_dir_;
    std::string inbound_dir_;
    config_set config_;
    session_state session_;
};

}  // namespace zorvik::actions_test
