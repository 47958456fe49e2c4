// Mail both ways in one session between two implementations of the program:
// this process calls (session_run over a socketpair) and a child `zorvik -i`
// answers; each outbound holds a mixed set for the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/config_ref.h"
#include "config/node_table.h"
#include "outbound/busy_flags.h"
#include "protocol/session.h"
#include "transfer_util.h"
#include "unit/protocol/log_capture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVIK_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVIK_SLOW_BUILD 1
#endif
#endif

namespace zorvik::test {
namespace {

#ifdef ZORVIK_SLOW_BUILD
constexpr std::uint64_t big_size = 16u << 20;  // sanitizer builds run many times slower
#else
constexpr std::uint64_t big_size = 100u << 20;
#endif

// What one side has for the other, and where it lies.
struct mixed_set {
    // Stored name in the receiver's inbound -> digest.
    std::map<std::string, std::string> want;
    std::vector<std::string> deleted, truncated, kept;  // paths in the sender's tree after M_GOT
};

// A netmail packet, and a FLO list with '#', '^' and plain lines naming
// files with a space, an 8-bit byte, no bytes at all, and a big one.
mixed_set fill(temp_tree& t, const std::string& base, std::uint32_t seed, bool with_big) {
    mixed_set m;
    const std::string pkt = pattern_bytes(400, seed);
    t.write(base + ".out", pkt);
    m.want["*.pkt"] = sha256_hex(pkt);
    struct F {
        std::string name;
        std::uint64_t size;
        char prefix;
    } files[] = {{"with space " + std::to_string(seed) + ".txt", 12345, '^'},
                 {"\xe4rger" + std::to_string(seed) + ".doc", 777, '#'},
                 {"empty" + std::to_string(seed) + ".txt", 0, ' '},
                 {"big" + std::to_string(seed) + ".bin", with_big ? big_size : 70000, '^'}};
    std::string flo;
    for (const F& f : files) {
        const std::string rel = "send/" + f.name;
        t.write_pattern(rel, f.size, seed + static_cast<std::uint32_t>(f.size));
        m.want[f.name] = file_sha256_hex(t.path(rel));
        if (f.prefix != ' ') flo += f.prefix;
        flo += t.path(rel) + "\n";
        (f.prefix == '^' ? m.deleted : f.prefix == '#' ? m.truncated : m.kept).push_back(rel);
    }
    t.write(base + ".flo", flo);
    return m;
}

// Inbound name -> digest; netmail packets under "*.pkt".
std::map<std::string, std::string> inbound_digests(const temp_tree& t) {
    std::map<std::string, std::string> got;
    for (const std::string& f : t.list("inbound")) {
        std::string key = f;
        if (f.size() == 12 && f.substr(8) == ".pkt") key = "*.pkt";
        got[key] = file_sha256_hex(t.path("inbound/" + f));
    }
    return got;
}

TEST(TransferPair, MixedSetsBothWaysInOneSession) {
    // The answering side: 2:5020/1, a child process.
    stdio_zorvik answerer;
    answerer.cfg.line("timeout 60");
    const mixed_set to_caller = fill(answerer.tree, "outbound/139c0002", 7, false);

    // The calling side: 2:5020/2, this process.
    temp_tree ct;
    config_writer ccfg(ct);
    ccfg.addresses = {"2:5020/2@fidonet"};
    ccfg.log.clear();
    ccfg.loglevel = -1;
    ccfg.node("2:5020/1@fidonet - secret");
    ccfg.line("timeout 60");
    const mixed_set to_answerer = fill(ct, "outbound/139c0001", 3, true);
    config_set* config = config_read(ccfg.write());
    ASSERT_NE(config, nullptr);

    test_log::log_capture log(4);
    answerer.start();
    EXPECT_TRUE(answerer.called_by(*config));

    EXPECT_EQ(log.count("done (to 2:5020/1@fidonet, OK, S/R: 5/5 (" +
                        std::to_string(big_size + 400 + 12345 + 777) + "/" +
                        std::to_string(400 + 12345 + 777 + 70000) + " bytes))"),
              1);
    EXPECT_TRUE(answerer.log().has("^done \\(from 2:5020/2@fidonet, OK, S/R: 5/5 "));
    EXPECT_EQ(inbound_digests(answerer.tree), to_answerer.want);
    EXPECT_EQ(inbound_digests(ct), to_caller.want);
    // After-send actions on both sides, lists and packets gone.
    for (const auto* side : {&to_answerer, &to_caller}) {
        const temp_tree& t = side == &to_answerer ? ct : answerer.tree;
        for (const std::string& rel : side->deleted) EXPECT_FALSE(t.exists(rel)) << rel;
        for (const std::string& rel : side->truncated) EXPECT_EQ(t.size(rel), 0u) << rel;
        for (const std::string& rel : side->kept) EXPECT_TRUE(t.exists(rel)) << rel;
        EXPECT_EQ(t.list("outbound"), std::vector<std::string>{});
        EXPECT_EQ(t.list("temp-inbound"), std::vector<std::string>{});
    }
    bsy_remove_all(*config);
    config_release(config);
}

}  // namespace
}  // namespace zorvik::test
