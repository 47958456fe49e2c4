// Shared set-up of the inbound tests: a temporary tree with an inbound and a
// temporary inbound, a configuration read from a real file, a session whose
// remote presented 2:5020/2 and 2:5020/3 and that reaches the files through a
// fake env, and the log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "foundations/fido_addr.h"
#include "foundations/timeutil.h"
#include "inbound/complete.h"
#include "inbound/pair_index.h"
#include "inbound/partial.h"
#include "platform/fs.h"
#include "protocol/receiving.h"
#include "protocol/session_state.h"
#include "support/config_writer.h"
#include "support/fake_env.h"
#include "support/temp_tree.h"
#include "unit/foundations/log_capture.h"

namespace zorvik::testing {

class inbound_test : public ::testing::Test {
  protected:
    inbound_test() : cfg_(tree_) {
        cfg_.log.clear();
        cfg_.loglevel = -1;
        // The files are real and get the system's times: the fake clock
        // starts at the real now, so that their ages mean what they say.
        env_.set_wall(now_utc());
        s_.env = &env_;
    }
    ~inbound_test() override { (void)s_.in_stream.close(); }

    // Reads the configuration (cfg_ plus the extra lines; a later call
    // replaces the set) and prepares the session: both remote addresses
    // presented, the first held (busy flag ours), a secure session.
    void load(const std::vector<std::string>& lines = {}) {
        test::config_writer w = cfg_;
        for (const std::string& l : lines) w.line(l);
        config_ = config_read(w.write());
        ASSERT_NE(config_, nullptr) << "configuration not read:\n" << w.text();
        s_.config = config_.get();
        s_.inbound_dir = cfg_.inbound_path();
        s_.remote_addrs = {addr("2:5020/2@fidonet"), addr("2:5020/3@fidonet")};
        s_.n_remote_ok = 1;
        s_.n_remote_all = 2;
        s_.auth_state = 2;
    }

    fido_addr addr(const char* text) const {
        fido_addr a;
        const domain_list none;
        EXPECT_EQ(fido_addr_parse(text, a, config_ != nullptr ? config_->domains : none), 1)
            << text;
        return a;
    }

    // Paths relative to the tree: "in" is the inbound, "tmp" the temporary one.
    std::string in(const std::string& name) const { return "inbound/" + name; }
    std::string tmp(const std::string& name) const { return "temp-inbound/" + name; }
    std::vector<std::string> inbound_files() const { return tree_.list("inbound"); }
    std::vector<std::string> temp_files() const { return tree_.list("temp-inbound"); }
    // These change the temporary inbound behind the session's back; the
    // session would see that at its next listing, a second later at most.
    // The tests make it list again at once.
    void clear_temp() {
        for (const std::string& f : temp_files()) std::remove(tree_.path(tmp(f)).c_str());
        s_.pairs = pair_index{};
    }

    // A partial pair in the temporary inbound, as an earlier session left it.
    void write_pair(const std::string& hex, const std::string& header, const std::string* data) {
        tree_.write(tmp(hex + ".hr"), header);
        if (data != nullptr) tree_.write(tmp(hex + ".dt"), *data);
        s_.pairs = pair_index{};
    }

    // The offer the receiver is handling.
    void offer(const std::string& netname, std::uint64_t size, std::int64_t mtime) {
        (void)s_.in_stream.close();
        s_.in_file = xfer_file{};
        s_.in_file.netname = netname;
        s_.in_file.size = size;
        s_.in_file.mtime = mtime;
        s_.in_file.start = 0;
    }

    // Appends `bytes` to the data file being received.
    int append(const std::string& bytes) { return s_.in_stream.write(bytes.data(), bytes.size()); }

    // Receives a whole file into its pair the way the receiver does,
    // through the session's env: open the partial, append the bytes, close.
    // The file as completion gets it (netname empty when the partial was
    // refused).
    xfer_file received_whole(const std::string& netname, const std::string& bytes,
                             std::int64_t mtime) {
        offer(netname, bytes.size(), mtime);
        if (!open_partial(*s_.env, s_, *config_)) {
            ADD_FAILURE() << "open_partial refused " << netname;
            return xfer_file{};
        }
        EXPECT_EQ(append(bytes), 0);
        EXPECT_EQ(s_.in_stream.close(), 0);
        const xfer_file done = s_.in_file;
        s_.in_file = xfer_file{};
        return done;
    }
    // Receives a whole file and stores it as the session does (with events,
    // counters and the "rcvd:" line). Whether it was stored.
    bool receive(const std::string& netname, const std::string& bytes, std::int64_t mtime) {
        const xfer_file done = received_whole(netname, bytes, mtime);
        if (done.netname.empty()) return false;
        return store_received_files(s_, std::vector<xfer_file>{done}, *config_) == 1;
    }

    // Whether files in the tree can carry the origin note of received files
    // (the file system keeps extended attributes).
    bool notes_supported() {
        const std::string probe = tree_.write("note-probe", "");
        const int err = platform::set_file_note(tree_.path("note-probe"), "zorvik.probe", "1");
        std::remove(probe.c_str());
        return !platform::is_not_supported_error(err);
    }
    // Notes a file of the tree as stored from `sender` when it was offered
    // as `netname` with its size and `mtime`, as completion notes it.
    void stored_by(const std::string& rel, const std::string& netname, std::int64_t mtime,
                   const char* sender) {
        xfer_file f;
        f.netname = netname;
        f.size = tree_.size(rel);
        f.mtime = mtime;
        session_state from;
        from.remote_addrs = {addr(sender)};
        from.n_remote_all = 1;
        EXPECT_EQ(note_file_origin(env_, tree_.path(rel), f, from), 0) << rel;
    }

    // Whether a line with exactly this text was logged since the last mark.
    bool logged(const std::string& text) const {
        const std::vector<log_line> lines = log_.lines();
        for (std::size_t i = mark_; i < lines.size(); ++i)
            if (lines[i].text == text) return true;
        return false;
    }
    // Table rows start their own stretch of the log.
    void mark_log() { mark_ = log_.lines().size(); }
    // Every captured line, for failure messages.
    std::string log_text() const {
        std::string out;
        for (const log_line& l : log_.lines()) out += l.text + "\n";
        return out;
    }

    log_capture log_;
    test::temp_tree tree_;
    // Real files, a clock the test sets, free space it may give.
    test::fake_env env_;
    test::config_writer cfg_;
    std::unique_ptr<config_set> config_;
    session_state s_;
    std::size_t mark_ = 0;
};

}  // namespace zorvik::testing
