// Test helper for the session engine's unit tests: a configuration read from
// a temporary tree, a session record on one end of a socketpair (the other
// end is the test's), and readers for what the session queued.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "config/resolve.h"
#include "outbound/busy_flags.h"
#include "protocol/crypt.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "protocol/session_state.h"
#include "support/config_writer.h"
#include "support/session_steps.h"
#include "support/temp_tree.h"

namespace zorvik::proto_test {

// A configuration written by the test support's config writer and read by
// the program's reader. Our address is 2:5020/1@fidonet unless changed.
struct config_env {
    test::temp_tree tree;
    test::config_writer cfg{tree};
    std::unique_ptr<config_set> config;

    config_env() {
        cfg.loglevel = -1;
        cfg.log.clear();
    }
    ~config_env() {
        if (config) bsy_remove_all(platform::system_env(), *config);
    }
    config_set& load() {
        config = config_read(cfg.write());
        if (config == nullptr) throw std::runtime_error("test configuration does not read");
        return *config;
    }
    node_rec* node(const char* text) {
        fido_addr a;
        if (!fido_addr_parse(text, a, config->domains)) return nullptr;
        fido_addr_complete(a, config->own(), config->own_count(), config->domains);
        return config->nodes.get(a);
    }
    fido_addr addr(const char* text) const {
        fido_addr a;
        EXPECT_TRUE(fido_addr_parse(text, a, config->domains)) << text;
        fido_addr_complete(a, config->own(), config->own_count(), config->domains);
        return a;
    }
};

// One command or data frame as the tests see it.
struct wire_frame {
    bool command = false;
    int type = -1;
    std::string text;  // command text or data payload
    bool operator==(const wire_frame&) const = default;
};
inline wire_frame cmd(int type, std::string text) {
    return {true, type, std::move(text)};
}

inline std::ostream& operator<<(std::ostream& os, const wire_frame& f) {
    if (f.command) return os << msg_name(f.type) << " \"" << f.text << "\"";
    return os << "data[" << f.text.size() << "]";
}

// Decodes whole frames from raw bytes (deciphering first with `keys` when
// given); leftover bytes stay in `bytes`.
inline std::vector<wire_frame> decode(std::string& bytes) {
    std::vector<wire_frame> out;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[pos]);
        const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
        const std::size_t len = static_cast<std::size_t>((b0 & 0x7F) << 8 | b1);
        if (bytes.size() - pos - 2 < len) break;
        wire_frame f;
        f.command = (b0 & 0x80) != 0;
        if (f.command && len > 0) {
            f.type = static_cast<unsigned char>(bytes[pos + 2]);
            f.text = bytes.substr(pos + 3, len - 1);
        } else {
            f.text = bytes.substr(pos + 2, len);
        }
        out.push_back(f);
        pos += 2 + len;
    }
    bytes.erase(0, pos);
    return out;
}

// The frames still in the session's queue (not yet coalesced), deciphered
// with a copy of `keys` when the queue was enciphered.
inline std::vector<wire_frame> queued(const session_state& s, const crypt_keys* keys = nullptr) {
    std::string bytes;
    for (const queued_msg& m : s.msgs)
        if (!m.consumed)
            bytes.append(reinterpret_cast<const char*>(m.frame.data()), m.frame.size());
    if (keys) {
        crypt_keys k = *keys;
        crypt_decrypt(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), k);
    }
    return decode(bytes);
}

// The commands of a type among frames.
inline std::vector<std::string> texts_of(const std::vector<wire_frame>& frames, int type) {
    std::vector<std::string> out;
    for (const wire_frame& f : frames)
        if (f.command && f.type == type) out.push_back(f.text);
    return out;
}

// A session record on one end of a socketpair; `peer` is the other end.
struct session_env {
    std::unique_ptr<session_state> s = std::make_unique<session_state>();
    int ours = -1, peer = -1;
    const config_set* config = nullptr;

    // `policy`: the switches of session_params beyond the descriptors and
    // the called node.
    explicit session_env(const config_set& c, node_rec* to = nullptr,
                         const session_params& policy = {})
        : config(&c) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        ours = sv[0];
        peer = sv[1];
        socket_set_nonblocking(ours);
        session_params p = policy;
        p.in = p.out = ours;
        p.to = to;
        session_init(*s, p, c);
    }
    ~session_env() {
        session_deinit(*s, *config);
        close(ours);
        if (peer >= 0) close(peer);
    }
    session_env(const session_env&) = delete;
    session_env& operator=(const session_env&) = delete;

    // Calls a handler with a text the way recv_step does.
    int handle(int type, std::string text) {
        text.push_back('\0');
        return msg_handlers[type](*s, text.data(), static_cast<int>(text.size() - 1), *config);
    }
    // Everything the session queued, then forgotten.
    std::vector<wire_frame> take_queued(const crypt_keys* keys = nullptr) {
        std::vector<wire_frame> f = queued(*s, keys);
        s->msgs.clear();
        return f;
    }
};

}  // namespace zorvik::proto_test
