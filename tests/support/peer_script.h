// Test helper: the texts a vornp peer says and two small scripts that play
// the opening of a session against the program, as the caller (the program
// answers, e.g. `zorvik -i`) or as the answerer (the program calls).
//
// The CRAM-MD5 response is HMAC-MD5 through libcrypto, independent of the
// program's own MD5. The scripts stop at the first surprise and return a
// failure that says what arrived and what was wanted; everything the program
// sent up to then is in the handshake record for the test to look at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_peer.h"

namespace zorvik::test {

// M_ADR text: one space before each address (" 2:5020/1 2:5020/1.5").
std::string adr_text(const std::vector<std::string>& addresses);
// M_FILE text "name size time offset[ extras]"; an offset of -1 asks the
// receiver for the offset. A negative time is written as such.
std::string file_text(std::string_view netname, std::uint64_t size, std::int64_t time,
                      std::int64_t offset, std::string_view extras = {});
// M_GET text "name size time offset[ extras]".
std::string get_text(std::string_view netname, std::uint64_t size, std::int64_t time,
                     std::uint64_t offset, std::string_view extras = {});
// M_GOT and M_SKIP texts "name size time".
std::string got_text(std::string_view netname, std::uint64_t size, std::int64_t time);
std::string skip_text(std::string_view netname, std::uint64_t size, std::int64_t time);
// M_NUL option text "OPT w1 w2 ..." ("OPT" alone for no words).
std::string opt_text(const std::vector<std::string>& words);
// Words of every "OPT " text among the frames' M_NULs, in order.
std::vector<std::string> opt_words(const std::vector<frame>& frames);
// The first command of `type` among the frames whose text starts with
// `prefix`, or none.
std::optional<frame> find_command(const std::vector<frame>& frames, std::uint8_t type,
                                  std::string_view prefix = {});

// CRAM-MD5. The challenge is carried in an option word "CRAM-MD5-<hex>" of an
// "OPT" text; parse_cram_challenge returns its bytes, or none when the text
// has no such word or its hex digits are not pairs.
std::optional<std::string> parse_cram_challenge(std::string_view opt_text);
std::string cram_challenge_word(std::string_view challenge);           // "CRAM-MD5-<lowercase hex>"
std::string hmac_md5(std::string_view key, std::string_view message);  // 16 bytes
// "CRAM-MD5-" + lowercase hex of HMAC-MD5(key = password, message = challenge).
std::string cram_response(std::string_view password, std::string_view challenge);

// Who the scripted peer says it is.
struct peer_identity {
    std::vector<std::string> addresses{"2:5020/2@fidonet"};
    std::string sysname = "Scripted Peer";
    std::string sysop = "Peer Sysop";
    std::string location = "Test Bench";
    std::string nodeinfo = "TCP/IP";
    std::string time = "Fri,  1 Mar 2024 14:05:09 +0200";
    std::string version = "testpeer/1.0 vornp/1.1";
};

// Sends "SYS", "ZYZ", "LOC", "NDL", "TIME", "VER" and then M_ADR.
::testing::AssertionResult send_identity(frame_peer& peer, const peer_identity& me);

// What the program said during a scripted opening.
struct handshake {
    std::vector<frame> received;    // every frame, in order
    std::vector<std::string> opts;  // words of its "OPT" texts
    std::string challenge;          // CRAM-MD5 challenge it offered (bytes), or empty
    std::string adr;                // its M_ADR text
    std::string pwd;                // answerer script: its M_PWD text
    std::string ok;                 // caller script: its M_OK text
    bool crypt = false;             // both sides now run the cipher
    bool used_cram = false;         // the password went as a CRAM-MD5 response
};

struct caller_script {
    peer_identity me;
    std::string password = "-";  // "-" for none
    bool use_cram = true;        // answer a challenge with CRAM-MD5; plain text otherwise
    // Words of the "OPT" frame sent after M_ADR (none sent when empty); add
    // "CRYPT" to ask for the cipher, "NR", "ND" for those modes.
    std::vector<std::string> opt = {"NDA", "EXTCMD"};
};

// Plays the caller: sends the identity and options, waits for the
// program's M_ADR, sends M_PWD and waits for M_OK. When both sides announced
// CRYPT, the session is secure and CRAM-MD5 was used, starts the cipher
// (caller keys) right after M_OK, as the program's answering side does.
::testing::AssertionResult play_caller(frame_peer& peer, const caller_script& s, handshake& h);

struct answerer_script {
    peer_identity me;
    // Offered as "OPT CRAM-MD5-<hex>" before the identity; none when empty.
    std::string challenge =
        std::string("\x5a\x01\x7f\x80\xff\x10\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb", 16);
    std::string password = "-";  // what the program must send
    bool check_password = true;
    // With a challenge offered, the program must answer it (CRAM-MD5);
    // false accepts a plain password as well (a program run with -m).
    bool expect_cram = true;
    std::vector<std::string> opt = {"EXTCMD"};  // our "OPT" after its M_PWD; empty: none
    std::string ok;  // M_OK text; empty: "secure" with a password, else "non-secure"
};

// Plays the answerer: offers the challenge, sends the identity, waits for the
// program's M_PWD, checks it, sends the options and M_OK and starts the
// cipher (answerer keys) when both sides announced CRYPT, the session is
// secure and the program answered the challenge.
::testing::AssertionResult play_answerer(frame_peer& peer, const answerer_script& s, handshake& h);

// Sends a whole file: M_FILE (offset `offset`) and the bytes from `offset` on
// in data frames of `block` bytes; a zero-length rest goes as one empty frame.
::testing::AssertionResult send_file(frame_peer& peer, std::string_view netname,
                                     std::string_view content, std::int64_t time,
                                     std::uint64_t offset = 0, std::size_t block = 4096);

}  // namespace zorvik::test
