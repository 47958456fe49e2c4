/*
 * Decides whether a session counts as password protected and sets it up accordingly. The caller
 * answers the remote's addresses through send_m_pwd and learns the outcome in process_m_ok; the
 * answering side judges the password in process_m_pwd against the s.password that the address
 * exchange left behind. Both paths store auth_state, 1 for an open session and 2 for a protected
 * one, and meet in after_auth, which picks the inbound directory and the queue and settles NR, ND
 * and CRYPT.
 */
#include "protocol/auth.h"

#include <memory>
#include <string>
#include <vector>

#include "config/node_table.h"
#include "foundations/logging.h"
#include "foundations/process_state.h"
#include "foundations/strings.h"
#include "outbound/queue.h"
#include "protocol/cram.h"
#include "protocol/crypt.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"

namespace zorvik {

namespace {

// Looks at the prefix alone, in either case; whether the digest is right is for process_m_pwd to
// find out.
bool is_cram_response(const std::string& text) {
    return icase_ncompare(text.c_str(), "CRAM-", 5) == 0;
}

// The called node's outgoing password, "-" when it has none.
std::string called_password(const session_state& s) {
    // Reads the record and not s.password, which the address exchange may have replaced with the
    // password of another aka.
    const node_view& v = s.to_view;
    return v.has_out_pwd && !v.out_pwd.empty() ? v.out_pwd : std::string("-");
}

std::vector<std::string> blank_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace

// The mask has a fixed width, so not even the length of a password shows.
std::string password_for_log(const std::string& text) {
    if (text.empty() || text == "-" || is_cram_response(text))
        return escape_text(text, escape_control);
    return "********";
}

// Both successful paths set pwd_sent, without which process_m_ok rejects the remote's answer.
int send_m_pwd(session_state& s, const config_set& /*config*/) {
    const std::string password = called_password(s);
    // A challenge means the remote offered CRAM, and then the plain password is not sent. Without
    // a password the digest is keyed with "-", which the answering side here computes as well when
    // it has none.
    if (!s.cram_challenge.empty()) {
        const std::optional<std::string> digest =
            cram_digest_text(password.c_str(), s.cram_challenge);
        if (!digest) {
            log_msg(2, "Unable to build MD5 digest");
            session_failed_try(s, "Unable to build MD5 digest");
            return 0;
        }
        queue_msg(s, M_PWD, digest->c_str(), nullptr);
        s.md5_auth = 1;
        s.pwd_sent = 1;
        return 1;
    }
    // A record with md_mode 1 insists on a digest, so the call fails instead of sending the
    // password in plain text, unless the no_cram option is set.
    if (s.to_view.md_mode == 1 && !opts().no_cram) {
        log_msg(2, "CRAM-MD5 is not supported by remote");
        session_failed_try(s, "CRAM-MD5 is not supported by remote");
        return 0;
    }
    queue_msg(s, M_PWD, password.c_str(), nullptr);
    s.pwd_sent = 1;
    return 1;
}

int process_m_pwd(session_state& s, char* raw, int /*len*/, const config_set& config) {
    const std::string text = raw;
    // Harmless on a call we made: it is logged and the session goes on.
    if (s.outgoing()) {
        log_msg(1, "unexpected password from the remote on outgoing call: `%s'",
                password_for_log(text).c_str());
        return 1;
    }
    // The addresses decide which password is checked and which busy flags
    // are held; a password ahead of them would settle a session for no
    // address at all.
    if (!s.adr_received) {
        log_msg(1, "remote passed M_PWD before M_ADR");
        queue_msg(s, M_ERR, "Unexpected M_PWD", nullptr);
        return 0;
    }
    if (s.auth_state != 0) {
        log_msg(2, "Double M_PWD from remote! Ignored.");
        queue_msg(s, M_NUL, "MSG Warning: double of password is received (M_PWD more one)!",
                  nullptr);
        return 1;
    }
    const bool cram = is_cram_response(text);
    // An empty s.password, left by conflicting records, still counts as having one. It matches
    // nothing below and so ends in "Bad password" and not in an open session.
    const bool have_password = s.password != "-";

    // With no password on our side a plain one cannot be wrong, so the session simply becomes an
    // open one.
    if (!have_password && !cram) {
        send_trf(s, config);
        s.auth_state = 1;
        if (text != "-")
            log_msg(1, "unexpected password from the remote: `%s'", password_for_log(text).c_str());
    } else {
        if (s.md5_auth == 1 && !cram) {
            queue_msg(s, M_ERR, "You must support MD5", nullptr);
            log_msg(1, "Caller does not support MD5");
            return 0;
        }
        bool good = false;
        // A response is checked as a digest if we demand CRAM or issued a challenge; otherwise it
        // is compared like plain text.
        if (cram && (s.md5_auth == 1 || !s.cram_challenge.empty())) {
            s.md5_auth = 1;
            // process_m_adr stores "!" only for the expected address, and no digest is compared
            // for it.
            if (s.password == "!") {
                good = true;
            } else if (s.password.empty()) {
                // No password can match any more: not even a digest made
                // with the empty key.
                good = false;
            } else {
                const std::optional<std::string> want =
                    cram_digest_text(s.password.c_str(), s.cram_challenge);
                // good stays false, so a digest we cannot build counts as a wrong one.
                if (!want) {
                    log_msg(2, "Unable to build Digest");
                } else {
                    // Case is ignored because the digest may be written with upper or lower case
                    // hex digits.
                    good = icase_equal(*want, text);
                }
            }
        } else if (s.password == "!") {
            good = true;
        } else if (!s.password.empty()) {
            good = text == s.password;
        }

        // A digest that does not fit is no reason to refuse a caller from whom we expect no
        // password; the session is open.
        if (!good && !have_password) {
            s.auth_state = 1;
            send_trf(s, config);
            log_msg(1, "unexpected password digest from the remote");
        } else if (!good) {
            queue_msg(s, M_ERR, "Bad password", nullptr);
            log_msg(1, "`%s': incorrect password", password_for_log(text).c_str());
            return 0;
        } else {
            // Without a password a correct digest was merely keyed with "-", which proves nothing,
            // so the state is 1.
            s.auth_state = have_password ? 2 : 1;
            send_trf(s, config);
        }
    }

    if (s.auth_state != 2) {
        s.crypt_state = 0;
    } else if (s.crypt_state == 3) {
        // The cipher's keys come from the password: only a password proved
        // by a real CRAM-MD5 exchange may key it.
        if (s.md5_auth != 1) {
            s.crypt_state = 0;
            log_msg(4, "Crypt allowed only with MD5 authorization");
        } else if (s.password == "!") {
            s.crypt_state = 0;
            log_msg(3, "Crypt allowed only with password authentication");
        }
    }
    // While bit 4 is clear, bit 2 (remote in ND) is made to follow bit 1 (we are in ND): 1 becomes
    // 3 and 2 becomes 0, while 5 stays as it is.
    if ((s.nd_flags & 1) && !(s.nd_flags & 4)) s.nd_flags |= 2;
    if (!(s.nd_flags & 1) && !(s.nd_flags & 4)) s.nd_flags &= ~2;
    if (s.remote_nr_workaround && (s.nr_flags & 1)) {
        s.nr_flags |= 2;
        log_msg(5, "Turn on NR-mode with this link (remote has buggy NR)");
    }

    // Has to be built before after_auth, which moves crypt_state from 3 to 4 or 0, so CRYPT would
    // never be announced. With nd_flags 3 the text gets " ND", with 5 " NDA" and with 6 both.
    std::string opt = "OPT EXTCMD";
    if (s.nr_flags & 1) opt += " NR";
    if (s.nd_flags & 2) opt += " ND";
    if (((s.nd_flags & 1) != 0) != ((s.nd_flags & 2) != 0)) opt += " NDA";
    if (s.crypt_state == 3) opt += " CRYPT";
    if (s.local_zmodes & zmode_gz) opt += " GZ";
    if (s.local_zmodes & zmode_bz2) opt += " BZ2";
    queue_msg(s, M_NUL, opt.c_str(), nullptr);
    queue_msg(s, M_OK, s.auth_state == 2 ? "secure" : "non-secure", nullptr);
    after_auth(s, config);
    return 1;
}

int process_m_ok(session_state& s, char* raw, int /*len*/, const config_set& config) {
    if (!s.outgoing()) return 0;
    // An answer to a password we have not sent would skip the check of the
    // called address and the busy flags of the remote's addresses.
    if (!s.pwd_sent) {
        log_msg(1, "remote passed M_OK before M_PWD");
        queue_msg(s, M_ERR, "Unexpected M_OK", nullptr);
        session_failed_try(s, "Unexpected M_OK");
        return 0;
    }
    if (s.auth_state != 0) {
        log_msg(2, "Double M_OK from remote! Ignored.");
        return 1;
    }
    // The caller goes by its own record: with a password set the state is 2, and a remote that
    // says "non-secure" only loses encryption.
    s.auth_state = called_password(s) != "-" ? 2 : 1;
    for (const std::string& w : blank_words(raw)) {
        if (s.auth_state == 2 && w == "non-secure") {
            s.crypt_state = 0;
            log_msg(1, "Warning: remote set UNSECURE session");
        }
    }
    // ND agreed by one side alone is dropped: exactly 1 or 2 becomes 0, and 3 stays.
    if (s.nd_flags == 1 || s.nd_flags == 2) s.nd_flags = 0;
    after_auth(s, config);
    return 1;
}

// Runs once auth_state is final, since directory, queue and encryption all depend on it.
void after_auth(session_state& s, const config_set& config) {
    std::string ibox;
    // The front entry is an accepted address, because process_m_adr keeps those ahead of the busy
    // ones.
    if (!s.remote_addrs.empty()) {
        if (node_rec* n = config.nodes.get(s.remote_addrs.front()))
            ibox = config.nodes.snapshot(*n).ibox;
    }
    if (!ibox.empty()) {
        s.inbound_dir = ibox;
    } else {
        s.inbound_dir = s.auth_state == 2 ? config.inbound : config.inbound_nonsecure;
    }

    // Mail is held back only from an open incoming session; a call we made sends regardless of
    // send_if_pwd.
    const bool hold_back = config.send_if_pwd && s.auth_state != 2 && !s.outgoing();
    if (!hold_back && !s.skipped_by_remote) {
        // A queue that already exists is kept and just put in order for the accepted addresses.
        if (!s.queue) {
            s.queue = std::make_unique<file_queue>();
            queue_scan_addrs(*s.queue, s.remote_addrs.data(), s.n_remote_ok, s.outgoing(), config);
        }
        queue_order(*s.queue, s.remote_addrs.data(), s.n_remote_ok);
    }
    s.msgs_in_batch = 0;

    if (s.auth_state == 2)
        log_msg(2, "pwd protected session (%s)", s.md5_auth == 1 ? "MD5" : "plain text");
    // ND on our side needs NR as well, so the NR bit is switched on here.
    if (s.nd_flags & 1) {
        s.nr_flags |= 2;
        log_msg(3, "we are in ND mode");
    }
    if (s.nd_flags & 2) {
        log_msg(3, "remote is in ND mode");
    } else if (s.nr_flags == 2) {
        log_msg(3, "we are in NR mode");
    }

    // process_m_ok does not test the conditions for encryption, so they are settled here for both
    // sides.
    if (s.auth_state != 2) {
        s.crypt_state = 0;
    } else if (s.crypt_state == 3) {
        const std::string password = s.outgoing() ? called_password(s) : s.password;
        if (s.md5_auth != 1) {
            s.crypt_state = 0;
            log_msg(3, "Crypt allowed only with MD5 authentication");
        } else if (s.password == "!") {
            s.crypt_state = 0;
            log_msg(3, "Crypt allowed only with password authentication");
        } else {
            s.crypt_state = 4;
            log_msg(3, "session in CRYPT mode");
            // Each direction gets its own keys, and the two ends mirror each other. With the
            // password "abc" the caller sends with keys from "abc" and receives with keys from
            // "-abc", the answering side the other way round.
            crypt_keys plain, dashed;
            crypt_init_keys(plain, password);
            crypt_init_keys(dashed, "-" + password);
            if (s.outgoing()) {
                s.out_keys = plain;
                s.in_keys = dashed;
            } else {
                s.in_keys = plain;
                s.out_keys = dashed;
            }
        }
    }
    // Beyond this point crypt_state is either 4 or 0; a half-finished negotiation does not
    // survive.
    if (s.crypt_state != 4) s.crypt_state = 0;
}

}  // namespace zorvik
