/*
 * Builds and takes apart the command texts of the protocol and uses them to play the opening of a
 * session from either side. Both scripts send their identity, collect the program's frames up to
 * an expected command, and judge the last frame; all they learn goes into the caller's handshake
 * record, which is filled step by step and so stays useful after a failure. The cipher is started
 * as the last step, once the options, the password and the M_OK text all allow it. Sending a file
 * is separate and expects an opened session.
 */
#include "peer_script.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "temp_tree.h"

namespace zorvik::test {
namespace {

// Splits at runs of white space, so doubled or leading spaces give no empty words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The casts matter: std::tolower is undefined for a negative char, which bytes above 0x7f can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

std::string with_extras(std::string text, std::string_view extras) {
    if (!extras.empty()) {
        text.push_back(' ');
        text.append(extras);
    }
    return text;
}

// The last frame collect_until appended must be a command of `want`.
::testing::AssertionResult ended_with(const std::vector<frame>& got, std::uint8_t want) {
    // Needs a non-empty list, so the scripts call this only after collect_until succeeded. They
    // also let it stop at M_ERR and M_BSY, so a refusal by the program becomes a failure here that
    // describes the frame instead of a time-out.
    const frame& last = got.back();
    if (last.command && last.length > 0 && last.type == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << last.describe() << ", want " << msg_name(want);
}

}  // namespace

std::string adr_text(const std::vector<std::string>& addresses) {
    std::string out;
    for (const auto& a : addresses) out += " " + a;
    return out;
}

std::string file_text(std::string_view netname, std::uint64_t size, std::int64_t time,
                      std::int64_t offset, std::string_view extras) {
    // Each number takes at most 20 characters, so three with their spaces and the final zero need
    // 64 bytes. The name is joined outside the buffer and may have any length.
    char buf[96];
    std::snprintf(buf, sizeof buf, " %" PRIu64 " %" PRId64 " %" PRId64, size, time, offset);
    return with_extras(std::string(netname) + buf, extras);
}

std::string get_text(std::string_view netname, std::uint64_t size, std::int64_t time,
                     std::uint64_t offset, std::string_view extras) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " %" PRIu64 " %" PRId64 " %" PRIu64, size, time, offset);
    return with_extras(std::string(netname) + buf, extras);
}

std::string got_text(std::string_view netname, std::uint64_t size, std::int64_t time) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %" PRIu64 " %" PRId64, size, time);
    return std::string(netname) + buf;
}

std::string skip_text(std::string_view netname, std::uint64_t size, std::int64_t time) {
    return got_text(netname, size, time);
}

std::string opt_text(const std::vector<std::string>& words) {
    std::string out = "OPT";
    for (const auto& w : words) out += " " + w;
    return out;
}

std::vector<std::string> opt_words(const std::vector<frame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
        if (!f.command || f.length == 0 || f.type != M_NUL) continue;
        // The space is part of the match, so a bare "OPT" adds no words and the cut at 4 below
        // stays within the text.
        if (f.data.rfind("OPT ", 0) != 0) continue;
        auto w = words_of(std::string_view(f.data).substr(4));
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

std::optional<frame> find_command(const std::vector<frame>& frames, std::uint8_t type,
                                  std::string_view prefix) {
    // rfind from position 0 tests only the start of the text; an empty prefix matches there too,
    // so it accepts any command of the type.
    for (const auto& f : frames)
        if (f.command && f.length > 0 && f.type == type && f.data.rfind(prefix, 0) == 0) return f;
    return std::nullopt;
}

std::optional<std::string> parse_cram_challenge(std::string_view opt) {
    if (opt.rfind("OPT ", 0) != 0) return std::nullopt;
    for (const auto& w : words_of(opt.substr(4))) {
        static constexpr std::string_view tag = "CRAM-MD5-";
        if (w.rfind(tag, 0) != 0) continue;
        std::string bytes;
        std::string_view hex = std::string_view(w).substr(tag.size());
        // The first word with the tag decides: if its digits are missing or bad, later words are
        // not tried. "OPT CRAM-MD5-5a01" gives the two bytes 5a 01.
        if (hex.empty() || !from_hex(hex, bytes)) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

std::string cram_challenge_word(std::string_view challenge) {
    return "CRAM-MD5-" + to_hex(challenge);
}

std::string hmac_md5(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
    // The digest is raw bytes and may hold zeros, so its length is passed along.
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string cram_response(std::string_view password, std::string_view challenge) {
    return "CRAM-MD5-" + to_hex(hmac_md5(password, challenge));
}

::testing::AssertionResult send_identity(frame_peer& peer, const peer_identity& me) {
    const std::string texts[] = {"SYS " + me.sysname,  "ZYZ " + me.sysop, "LOC " + me.location,
                                 "NDL " + me.nodeinfo, "TIME " + me.time, "VER " + me.version};
    for (const auto& t : texts)
        if (auto r = peer.send_command(M_NUL, t); !r) return r;
    return peer.send_command(M_ADR, adr_text(me.addresses));
}

::testing::AssertionResult play_caller(frame_peer& peer, const caller_script& s, handshake& h) {
    if (auto r = send_identity(peer, s.me); !r) return r << " (sending our identity)";
    if (!s.opt.empty())
        if (auto r = peer.send_command(M_NUL, opt_text(s.opt)); !r) return r << " (sending OPT)";

    if (auto r = peer.collect_until({M_ADR, M_ERR, M_BSY}, h.received); !r) return r;
    if (auto r = ended_with(h.received, M_ADR); !r) return r;
    h.adr = h.received.back().data;
    // Looks through all frames so far, since the challenge comes in an M_NUL ahead of M_ADR. If
    // several texts carry one, the last wins.
    for (const auto& f : h.received)
        if (f.command && f.length > 0 && f.type == M_NUL)
            if (auto c = parse_cram_challenge(f.data)) h.challenge = *c;

    std::string pwd = s.password;
    // Without a challenge, or with use_cram off, the password goes as it is, including "-" for
    // none.
    if (!h.challenge.empty() && s.use_cram) {
        pwd = cram_response(s.password, h.challenge);
        h.used_cram = true;
    }
    if (auto r = peer.send_command(M_PWD, pwd); !r) return r << " (sending M_PWD)";

    if (auto r = peer.collect_until({M_OK, M_ERR, M_BSY}, h.received); !r) return r;
    if (auto r = ended_with(h.received, M_OK); !r) return r;
    h.ok = h.received.back().data;
    // Read only now, so that options sent between M_ADR and M_OK count as well.
    h.opts = opt_words(h.received);
    // Whole words are compared, so "non-secure" does not pass as "secure".
    bool secure = s.password != "-" && has_word(words_of(h.ok), "secure");
    h.crypt = has_word(s.opt, "CRYPT") && has_word(h.opts, "CRYPT") && secure && h.used_cram;
    if (h.crypt) peer.start_crypt(frame_peer::role::caller, s.password);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult play_answerer(frame_peer& peer, const answerer_script& s, handshake& h) {
    // Goes out before the identity, so the caller has the challenge by the time it sees our M_ADR
    // and chooses its password text.
    if (!s.challenge.empty())
        if (auto r = peer.send_command(M_NUL, "OPT " + cram_challenge_word(s.challenge)); !r)
            return r << " (sending the challenge)";
    if (auto r = send_identity(peer, s.me); !r) return r << " (sending our identity)";

    if (auto r = peer.collect_until({M_PWD, M_ERR, M_BSY}, h.received); !r) return r;
    if (auto r = ended_with(h.received, M_PWD); !r) return r;
    h.pwd = h.received.back().data;
    h.opts = opt_words(h.received);
    if (auto a = find_command(h.received, M_ADR)) h.adr = a->data;
    // Without a challenge of ours a password that happens to begin with "CRAM-" is treated as
    // plain text.
    h.used_cram = !s.challenge.empty() && h.pwd.rfind("CRAM-", 0) == 0;
    if (s.check_password) {
        std::string plain = s.password;
        std::string cram = s.challenge.empty() ? "" : cram_response(s.password, s.challenge);
        // A response is compared without regard to case, as its hex digits may be written either
        // way; a plain password must match exactly, and passes only if no challenge was offered or
        // expect_cram is off.
        bool ok = h.used_cram ? iequals(h.pwd, cram)
                              : h.pwd == plain && (s.challenge.empty() || !s.expect_cram);
        if (!ok) {
            // Names just what would have been accepted: the plain text without a challenge, the
            // response alone when it is required, otherwise either of them.
            std::string want = cram.empty()    ? "\"" + plain + "\""
                               : s.expect_cram ? "\"" + cram + "\""
                                               : "\"" + cram + "\" or \"" + plain + "\"";
            return ::testing::AssertionFailure()
                   << "got M_PWD \"" << h.pwd << "\", want M_PWD " << want;
        }
    }

    if (!s.opt.empty())
        if (auto r = peer.send_command(M_NUL, opt_text(s.opt)); !r) return r << " (sending OPT)";
    std::string ok = s.ok.empty() ? (s.password != "-" ? "secure" : "non-secure") : s.ok;
    if (auto r = peer.send_command(M_OK, ok); !r) return r << " (sending M_OK)";
    // Looser than in play_caller: with a password set, a custom text such as "welcome" still
    // counts as secure, and only the word "non-secure" rules it out.
    bool secure = s.password != "-" && !has_word(words_of(ok), "non-secure");
    h.crypt = has_word(s.opt, "CRYPT") && has_word(h.opts, "CRYPT") && secure && h.used_cram;
    // Comes after the send above, so M_OK itself still goes in clear.
    if (h.crypt) peer.start_crypt(frame_peer::role::answerer, s.password);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult send_file(frame_peer& peer, std::string_view netname,
                                     std::string_view content, std::int64_t time,
                                     std::uint64_t offset, std::size_t block) {
    // An offset equal to the size is allowed and leads to the single empty frame below.
    if (offset > content.size())
        return ::testing::AssertionFailure()
               << "send_file: offset " << offset << " beyond " << content.size() << " bytes";
    // A block of 0 would keep the loop below from advancing, and one above max_payload does not
    // fit a frame.
    if (block == 0 || block > max_payload)
        return ::testing::AssertionFailure() << "send_file: block size " << block;
    auto off = static_cast<std::int64_t>(offset);
    // Announces the size of the whole content, not of the part that follows; the offset says where
    // the data starts.
    if (auto r = peer.send_command(M_FILE, file_text(netname, content.size(), time, off)); !r)
        return r;
    std::string_view rest = content.substr(static_cast<std::size_t>(offset));
    if (rest.empty()) return peer.send_data({});
    while (!rest.empty()) {
        // 10000 bytes in blocks of 4096 go as 4096, 4096 and 1808. The receiver's answer is left
        // for the test to collect.
        std::size_t n = std::min(block, rest.size());
        if (auto r = peer.send_data(rest.substr(0, n)); !r) return r;
        rest.remove_prefix(n);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zorvik::test
