/*
 * Checks the password-keyed stream cipher against fixed vectors, against itself when a buffer is
 * split, between the two sides of a session, and against Python's zipfile. The state shared by the
 * calls is a crypt_keys: crypt_init_keys sets it from a password, and enciphering or deciphering
 * moves it on with the bytes processed. A test that wants the same keystream again therefore has
 * to initialise the keys again, while one that continues a stream has to keep passing the same
 * object.
 */
#include "protocol/crypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zorvik {
namespace {

// Two lower-case digits per byte, high half first, so 0xab gives "ab"; this matches both the
// expected strings below and what Python's hex() prints.
std::string hex(const std::vector<unsigned char>& v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : v) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<unsigned char> counting_bytes(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

TEST(Crypt, EmptyPasswordLeavesInitialKeys) {
    crypt_keys keys;
    crypt_init_keys(keys, "");
    EXPECT_EQ(keys.k0, 0x12345678u);
    EXPECT_EQ(keys.k1, 0x23456789u);
    EXPECT_EQ(keys.k2, 0x34567890u);
    // The first byte of the published keystream for the empty password.
    EXPECT_EQ(crypt_decode_byte(keys), 0xab);
}

// Published keystream: decrypting 00 01 .. 0f under keys from the password.
TEST(Crypt, DecryptMatchesPublishedVectors) {
    // The input byte 00 shows the keystream directly: for the empty password the first output is
    // ab, the byte the test above gets from crypt_decode_byte. The second input is 01, so its
    // output da means a keystream byte of db.
    struct Case {
        const char* password;
        const char* plain;
    } cases[] = {
        {"secret", "c8f39fe4234ff7a125c58a96c2119bfe"},
        {"", "abda457db672ba2dadf6e40828c568e8"},
        {"-secret", "26d8f11a8b00d31129edc1a1d3544b42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        crypt_keys keys;
        crypt_init_keys(keys, c.password);
        std::vector<unsigned char> buf = counting_bytes(16);
        crypt_decrypt(buf.data(), buf.size(), keys);
        EXPECT_EQ(hex(buf), c.plain);
    }
}

// Frames are enciphered one after another with the same keys: splitting a
// buffer anywhere must give the bytes of one pass, both ways, and
// deciphering out of a read buffer gives the bytes of deciphering in place.
TEST(Crypt, PiecewiseEqualsWholeAndRoundTrips) {
    // The fixed seed makes a failure repeatable with the same bytes.
    std::mt19937 gen(11);
    std::vector<unsigned char> plain(3000);
    for (auto& b : plain) b = static_cast<unsigned char>(gen());

    crypt_keys whole_keys;
    crypt_init_keys(whole_keys, "pw");
    std::vector<unsigned char> whole = plain;
    crypt_encrypt(whole.data(), whole.size(), whole_keys);
    // A cipher that did nothing would pass every comparison below, so this rules it out first.
    EXPECT_NE(whole, plain);

    // 3000 is not a multiple of 7 or 1024, so those sizes end in a short piece: 428 pieces of 7
    // leave 4 bytes, and 2 of 1024 leave 952. The std::min calls keep that last piece inside the
    // buffer.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1024}}) {
        SCOPED_TRACE(piece);
        crypt_keys enc, dec;
        crypt_init_keys(enc, "pw");
        crypt_init_keys(dec, "pw");
        std::vector<unsigned char> buf = plain;
        for (std::size_t at = 0; at < buf.size(); at += piece)
            crypt_encrypt(buf.data() + at, std::min(piece, buf.size() - at), enc);
        EXPECT_EQ(buf, whole);
        // Deciphered out of place from the enciphered bytes (left as they
        // are), and in place.
        crypt_keys copied;
        crypt_init_keys(copied, "pw");
        std::vector<unsigned char> out(buf.size());
        for (std::size_t at = 0; at < buf.size(); at += piece)
            crypt_decrypt_copy(buf.data() + at, out.data() + at, std::min(piece, buf.size() - at),
                               copied);
        // Must hold before the in-place pass below, which reads the same enciphered bytes.
        EXPECT_EQ(buf, whole) << "the enciphered input was changed";
        EXPECT_EQ(out, plain);
        for (std::size_t at = 0; at < buf.size(); at += piece)
            crypt_decrypt(buf.data() + at, std::min(piece, buf.size() - at), dec);
        EXPECT_EQ(buf, plain);
        // Equal final keys mean that a further frame would still decipher; equal output alone
        // would not show that.
        for (const crypt_keys* k : {&dec, &copied}) {
            EXPECT_EQ(enc.k0, k->k0);
            EXPECT_EQ(enc.k1, k->k1);
            EXPECT_EQ(enc.k2, k->k2);
        }
    }
}

// Each side enciphers with the keys the other deciphers with; the two
// directions use different keystreams.
TEST(Crypt, SessionKeysPairTheTwoSides) {
    // Only the caller gets a `to`; the two sides are otherwise set up with the same password, so
    // this is what tells them apart.
    node_rec called;
    session_state caller, answerer;
    caller.to = &called;
    crypt_set_session_keys(caller, "pw");
    crypt_set_session_keys(answerer, "pw");

    crypt_keys plain_keyed, dash_keyed;
    crypt_init_keys(plain_keyed, "pw");
    crypt_init_keys(dash_keyed, "-pw");
    // The caller sends under the password itself and receives under the password with "-" in
    // front.
    EXPECT_EQ(caller.out_keys.k2, plain_keyed.k2);
    EXPECT_EQ(caller.in_keys.k2, dash_keyed.k2);

    // The same plain bytes go both ways, so any difference between the ciphertexts comes from the
    // keys.
    std::vector<unsigned char> to_answerer = counting_bytes(100), to_caller = counting_bytes(100);
    crypt_encrypt(to_answerer.data(), to_answerer.size(), caller.out_keys);
    crypt_encrypt(to_caller.data(), to_caller.size(), answerer.out_keys);
    EXPECT_NE(to_answerer, to_caller);
    crypt_decrypt(to_answerer.data(), to_answerer.size(), answerer.in_keys);
    crypt_decrypt(to_caller.data(), to_caller.size(), caller.in_keys);
    EXPECT_EQ(to_answerer, counting_bytes(100));
    EXPECT_EQ(to_caller, counting_bytes(100));
}

// Cross-check against Python's own zipfile decrypter: it must turn our
// ciphertext back into the plain bytes, and decipher arbitrary bytes the way
// crypt_decrypt does, for passwords with any bytes in them.
TEST(Crypt, AgreesWithPythonZipfileDecrypter) {
    // The class is private to zipfile, so its presence is probed; a missing interpreter also gives
    // a non-zero status and skips the test.
    if (std::system("python3 -c 'import zipfile; zipfile._ZipDecrypter' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with zipfile._ZipDecrypter is not available";

    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zorvik-crypt-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::string in_path = (dir / "in").string();
    const std::string script_path = (dir / "check.py").string();
    {
        // The inner block closes the stream, so the script is fully written before Python runs it.
        std::ofstream script(script_path);
        script << "import sys, zipfile\n"
                  "for line in open(sys.argv[1]):\n"
                  "    pw, data = line.split()\n"
                  "    pw = bytes.fromhex(pw[1:])\n"
                  "    print(zipfile._ZipDecrypter(pw)(bytes.fromhex(data)).hex())\n";
    }

    std::mt19937 gen(5);
    // The last password holds a zero byte, so its length of 5 is given explicitly; without it the
    // string would end up empty.
    std::vector<std::string> passwords = {"", "-", "secret", "-secret",
                                          std::string("\0\xff\x80 t", 5)};
    std::vector<std::vector<unsigned char>> plains, ciphers, randoms, deciphered;
    {
        std::ofstream in(in_path);
        for (const std::string& pw : passwords) {
            std::vector<unsigned char> plain(2000), random(2000);
            for (auto& b : plain) b = static_cast<unsigned char>(gen());
            for (auto& b : random) b = static_cast<unsigned char>(gen());
            crypt_keys keys;
            crypt_init_keys(keys, pw);
            std::vector<unsigned char> cipher = plain;
            crypt_encrypt(cipher.data(), cipher.size(), keys);
            // Enciphering has moved the keys on, so they are set afresh before the random bytes
            // are deciphered.
            crypt_init_keys(keys, pw);
            std::vector<unsigned char> ours = random;
            crypt_decrypt(ours.data(), ours.size(), keys);
            // The "x" keeps the empty password visible as a field; without it line.split() would
            // return one item and the script would fail to unpack it. The script drops it with
            // pw[1:].
            const std::string pw_hex = "x" + hex(std::vector<unsigned char>(pw.begin(), pw.end()));
            in << pw_hex << ' ' << hex(cipher) << '\n' << pw_hex << ' ' << hex(random) << '\n';
            plains.push_back(plain);
            deciphered.push_back(ours);
        }
    }
    const std::string command = "python3 " + script_path + " " + in_path;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // Reads to the end of the output before pclose, whose status then shows whether the script
    // succeeded.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    std::filesystem::remove_all(dir);

    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 2 * passwords.size());
    for (std::size_t i = 0; i < passwords.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[2 * i], hex(plains[i])) << "python could not decipher our ciphertext";
        EXPECT_EQ(lines[2 * i + 1], hex(deciphered[i])) << "deciphering differs from python's";
    }
}

}  // namespace
}  // namespace zorvik
