// Helpers of the tunnel and pipe tests: two zorvik daemons in trees of their
// own. The answering site (2:5020/1) listens on a loopback port; the calling
// site (2:5020/2) has a file queued for it and calls it once (-p), directly,
// through a proxy or SOCKS server, or through a pipe command.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/config_writer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace zorvik::test {

inline constexpr milliseconds site_start_limit{15000};
inline constexpr milliseconds call_limit{60000};

// What the calling site sends.
inline constexpr char mail_name[] = "report.txt";
inline const std::string mail_text = "mail through the tunnel\n" + std::string(3000, 'm') + "\n";

struct answering_site {
    temp_tree tree;
    config_writer cfg{tree};
    std::string host;  // the loopback address it listens on
    int port;
    std::unique_ptr<process> proc;

    explicit answering_site(std::string listen_host = "127.0.0.1")
        : host(std::move(listen_host)), port(free_tcp_port(host)) {
        cfg.addresses = {"2:5020/1@fidonet"};
        cfg.node("2:5020/2@fidonet - secret");
        cfg.line("listen " + host_entry());
        cfg.line("timeout 20");
    }
    ~answering_site() {
        if (proc) {
            proc->signal(SIGTERM);
            proc->wait(milliseconds(15000));
        }
    }
    // Starts `zorvik -s` and waits until it listens.
    ::testing::AssertionResult start() {
        process_options o;
        o.args = {"-s", cfg.write()};
        o.stdio = stdio_mode::null;
        o.cwd = tree.root();
        proc = std::make_unique<process>(zorvik_binary(), o);
        return wait_for_listen(port, site_start_limit, proc.get());
    }
    // How a host list names it: an IPv6 address in brackets.
    std::string host_entry() const {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    log_watch log() const { return log_watch(cfg.log_path()); }
    // The queued file arrived whole.
    ::testing::AssertionResult has_mail() const {
        const std::string rel = std::string("inbound/") + mail_name;
        if (!tree.exists(rel))
            return ::testing::AssertionFailure()
                   << "got inbound " << ::testing::PrintToString(tree.list("inbound")) << ", want "
                   << mail_name;
        if (tree.read(rel) != mail_text)
            return ::testing::AssertionFailure() << "got other bytes in " << rel;
        return ::testing::AssertionSuccess();
    }
};

struct calling_site {
    temp_tree tree;
    config_writer cfg{tree};
    std::unique_ptr<process> proc;

    // `host_list` and `options` go into the node line of 2:5020/1; `lines`
    // are further configuration lines (proxy, socks).
    calling_site(const std::string& host_list, const std::string& options,
                 const std::vector<std::string>& lines) {
        cfg.addresses = {"2:5020/2@fidonet"};
        cfg.node("2:5020/1@fidonet " + config_quote(host_list) + " secret" +
                 (options.empty() ? "" : " " + options));
        cfg.line("timeout 20");
        cfg.line("try 5");
        for (const std::string& l : lines) cfg.line(l);
        // A file for 2:5020/1 (net 5020 = 0x139c, node 1), deleted once sent.
        const std::string path = tree.write(std::string("files/") + mail_name, mail_text);
        tree.write("outbound/139c0001.flo", "^" + path + "\n");
    }
    // Starts the daemon with `mode` ("-p": call what is queued and quit; "-c":
    // go on calling) and the configuration.
    void start(const std::string& mode) {
        process_options o;
        o.args = {mode, cfg.write()};
        o.stdio = stdio_mode::null;
        o.cwd = tree.root();
        proc = std::make_unique<process>(zorvik_binary(), o);
    }
    // Runs one poll-and-quit pass to its end.
    exit_status call_once() {
        start("-p");
        return proc->wait(call_limit);
    }
    log_watch log() const { return log_watch(cfg.log_path()); }
    bool sent() const { return !tree.exists(std::string("files/") + mail_name); }
    // The failed-try counter and reason of the ".try" file.
    ::testing::AssertionResult failed_tries(unsigned want, const std::string& reason) const {
        const std::string rel = "outbound/139c0001.try";
        if (!tree.exists(rel)) return ::testing::AssertionFailure() << "got no " << rel;
        const std::string t = tree.read(rel);
        if (t.size() < 5) return ::testing::AssertionFailure() << "got a short " << rel;
        const unsigned failures = static_cast<unsigned char>(t[2]) |
                                  static_cast<unsigned>(static_cast<unsigned char>(t[3])) << 8;
        const std::string why = t.substr(5, static_cast<unsigned char>(t[4]));
        if (failures != want || why != reason)
            return ::testing::AssertionFailure()
                   << "got " << failures << " failed tries (\"" << why << "\"), want " << want
                   << " (\"" << reason << "\")";
        return ::testing::AssertionSuccess();
    }
};

}  // namespace zorvik::test
