// HTTP CONNECT and SOCKS tunnels: the exact bytes and the answers to bad
// replies against a scripted server on loopback, then the real proxies and
// SOCKS servers (squid, tinyproxy, dante, microsocks) in front of a target
// that greets and echoes.
#include "net/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base64.h"
#include "net/ntlm.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "support/proxies.h"
#include "unit/foundations/log_capture.h"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using zorvik::testing::log_capture;

// ---- a scripted server: accepts one connection and plays its steps ----

struct step {
    // The two read kinds add an entry to received(), and a send adds none. A hang_up or a stall
    // ends the script, so steps placed after one of them are not played.
    enum class kind { read_header, read_bytes, send, hang_up, stall };
    kind what;
    std::string data;
    // Used by read_bytes alone, as `data` is used by send alone; the helpers below fill the field
    // that does not apply with an empty value.
    std::size_t count = 0;
};

// Reads up to and including the first blank line (CR LF CR LF). If the client closes earlier, the
// part that came is recorded all the same.
step read_header() {
    return {step::kind::read_header, {}, 0};
}
// `n` has to match what the client sends at this point. If it is too large, the step waits until
// the client closes; if it is too small, the surplus goes to the next read step or to the final
// entry of received().
step read_bytes(std::size_t n) {
    return {step::kind::read_bytes, {}, n};
}
// The bytes go out as they are, NUL bytes included, because the length comes from the string and
// not from a terminator.
step send_bytes(std::string bytes) {
    return {step::kind::send, std::move(bytes), 0};
}
// Closes at once, without waiting for the client to finish.
step hang_up() {
    return {step::kind::hang_up, {}, 0};
}
// Sends nothing more and keeps the connection until the client closes it.
step stall() {
    return {step::kind::stall, {}, 0};
}

// Builds protocol bytes from ints, so that 0 and 0xFF can stand in the same list: 0 becomes a real
// byte of the string, and 0xFF becomes the char with that bit pattern. A string literal passed as
// char* would end at the first 0.
std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Plays the script on a thread of its own while the test drives the client. The threads share
// received_, which the test reads only after joining. The script thread reads on until the client
// closes, so a test must either close its socket before it asks for received(), or declare the
// socket after the server so that it is destroyed first.
class scripted_server {
  public:
    // The socket is already listening when the constructor returns. A client may therefore connect
    // at once, even if the thread has not reached accept yet.
    explicit scripted_server(std::vector<step> script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bind uses port 0, as `a` was zeroed, so the kernel picks a free port and tests
        // running in parallel do not collide. On failure port_ stays 0 and no thread starts. The
        // test is marked as failed without leaving the constructor by an ASSERT, which gtest does
        // not allow there.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0) {
            ADD_FAILURE() << "scripted server: " << std::strerror(errno);
            return;
        }
        // The port chosen by the kernel is known only after the bind, so it is read back from the
        // socket.
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the script, the listener and the port are set, because run() uses
        // members without a lock.
        thread_ = std::thread([this] { run(); });
    }
    ~scripted_server() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above wakes an accept that no client ever reached; without it this join
        // would wait forever. It does not end a connection already accepted, for which the client
        // has to close.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    // Is 0 when the constructor failed to set up the listener.
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // What each read step took, and whatever the client sent after the
    // script ended. Waits for the script to end: close the client first.
    const std::vector<std::string>& received() {
        // The join is what makes reading received_ free of a data race. Later calls find the
        // thread no longer joinable and return the same list.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    void run() {
        // Takes one connection and no more. A client that connected a second time would sit in the
        // listen queue without an answer.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Reached when the destructor shuts the listener down before a client came; received_ then
        // stays empty.
        if (fd < 0) return;
        // Turns false when hang_up or stall has ended the exchange. The final drain is then
        // skipped, and received() has no entry for trailing bytes.
        bool open = true;
        for (const step& s : script_) {
            if (!open) break;
            switch (s.what) {
                case step::kind::read_header: {
                    // One byte per recv, so that nothing behind the blank line is taken: those
                    // bytes are left for the next step or the final drain, where the tests can see
                    // them.
                    std::string got;
                    char c;
                    while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got += c;
                    // Pushed even when the client closed early, so that the index in received()
                    // always matches the position among the read steps that were played.
                    received_.push_back(got);
                    break;
                }
                case step::kind::read_bytes: {
                    // Stops at exactly s.count bytes, again one at a time, and leaves the rest of
                    // the stream for later steps.
                    std::string got;
                    char c;
                    while (got.size() < s.count && ::recv(fd, &c, 1, 0) == 1) got += c;
                    received_.push_back(got);
                    break;
                }
                // MSG_NOSIGNAL matters because the client may have given up and closed already:
                // the send then returns an error where SIGPIPE would end the whole test program.
                case step::kind::send:
                    ::send(fd, s.data.data(), s.data.size(), MSG_NOSIGNAL);
                    break;
                // The scripts read the client's request before this step. Unread bytes at close
                // would make Linux reset the connection, and the client could see an error where
                // the test wants a plain end of stream.
                case step::kind::hang_up:
                    open = false;
                    break;
                // What the client sends during a stall is thrown away, not recorded. The loop ends
                // on end of stream or on an error, both of which come once the client closes.
                case step::kind::stall: {
                    char c;
                    while (::recv(fd, &c, 1, 0) == 1) {
                    }
                    open = false;
                    break;
                }
            }
        }
        // The script ran to its end with the connection still up.
        if (open) {
            // Let the client read what was sent before the connection goes:
            // end our side, then take what it still sends until it closes.
            ::shutdown(fd, SHUT_WR);
            std::string rest;
            char buf[512];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                rest.append(buf, static_cast<std::size_t>(n));
            }
            // Pushed even when empty. A script with two read steps that ends this way gives three
            // entries, and an empty last one proves that the client sent nothing beyond the
            // script.
            received_.push_back(rest);
        }
        ::close(fd);
    }

    std::vector<step> script_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the script thread until it ends; received() joins that thread before handing the
    // list out.
    std::vector<std::string> received_;
    std::thread thread_;
};

// ---- client side ----

platform::unique_fd connect_loopback(int port) {
    // Any failure below returns an empty descriptor, which the tests catch with
    // ASSERT_TRUE(sock.valid()).
    std::vector<platform::sock_addr> addrs;
    platform::resolve_hints hints;
    hints.family = platform::family_ipv4();
    hints.numeric_host = true;
    if (platform::resolve("127.0.0.1", std::to_string(port), hints, addrs) != 0) return {};
    int fd = -1;
    if (platform::socket_create(addrs[0].family(), fd) != 0) return {};
    // Takes ownership before the connect, so that the early return on a failed connect does not
    // leak the descriptor.
    platform::unique_fd owner(fd);
    if (platform::socket_connect(fd, addrs[0]) != 0) return {};
    return owner;
}

// Reads until `n` bytes or the end of the stream, each wait at most 5 s.
std::string read_some(int fd, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        int error = 0;
        // Anything but 1, be it a timeout or an error, ends the read with what came so far. The
        // caller compares the text, so a short result shows up as a mismatch.
        if (platform::wait_readable(fd, 5000, error) != 1) break;
        char buf[512];
        // The request is capped at what is still missing. With n = 7 and 3 bytes in hand, at most
        // 4 more are asked for, and whatever lies behind them stays in the socket.
        const long got =
            platform::socket_recv(fd, buf, std::min(sizeof buf, n - out.size()), error);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// Tests against a stalled server pass 1 to keep the wait short.
std::unique_ptr<config_set> test_config(long timeout = 10) {
    auto c = std::make_unique<config_set>();
    c->timeout = timeout;
    // The SOCKS4 "trying" line leaves the port out when the target port equals this one, which the
    // Socks4 rows check with 24554 and 24555.
    c->oport = "24554";
    return c;
}

// The texts logged, in order.
std::vector<std::string> messages(const log_capture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.text);
    return out;
}

::testing::AssertionResult logged(const log_capture& log, const std::string& prefix) {
    // A prefix match: rfind with position 0 can match nowhere but at the start. Rows can thus
    // leave out the variable end of a message, such as a descriptor number or a reason phrase.
    const std::vector<std::string> all = messages(log);
    for (const std::string& m : all)
        if (m.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
    // The failure lists the whole log, since a missing line mostly means that another one was
    // logged in its place.
    auto f = ::testing::AssertionFailure()
             << "got no log line starting \"" << prefix << "\", want one; the log:";
    for (const std::string& m : all) f << "\n  " << m;
    return f;
}

::testing::AssertionResult never_logged(const log_capture& log, const std::string& part) {
    // Looks for `part` anywhere in a line, not just at its start. An empty `part` would be found
    // in every line, so it is left out of the check and the assertion succeeds.
    for (const std::string& m : messages(log))
        if (part.size() > 0 && m.find(part) != std::string::npos)
            return ::testing::AssertionFailure()
                   << "got \"" << m << "\" in the log, want no \"" << part << "\" anywhere";
    return ::testing::AssertionSuccess();
}

// The caller's view of a failure: non-zero, and the socket error reads
// "permission denied".
::testing::AssertionResult failed_as_denied(int rc) {
    // Has to be called right after tunnel_connect: it reads the last socket error, which another
    // socket call, even a close, may overwrite.
    if (rc == 0) return ::testing::AssertionFailure() << "got 0 (tunnel open), want a failure";
    const int err = platform::last_socket_error();
    if (err != platform::access_denied_code())
        return ::testing::AssertionFailure()
               << "got socket error " << err << ", want " << platform::access_denied_code()
               << " (permission denied)";
    return ::testing::AssertionSuccess();
}

// Seven bytes without the terminating NUL. Scripts send it in one piece with the success reply, so
// a tunnel that reads too far swallows part of it and the check that follows fails.
constexpr char banner[] = "BANNER\n";

// ---- HTTP proxy against the scripted server ----

TEST(HttpProxyRequest, FirstRequestCarriesTargetVersionAndAuthorization) {
    // The expected header is made by ntlm_negotiate itself, so the NTLM row checks where the
    // message stands in the request, not the message's own bytes.
    char negotiate[1024];
    ASSERT_EQ(ntlm_negotiate("bob/pw/ws/dom", negotiate, sizeof negotiate), 0);
    // The number of fields in `credentials` selects the scheme: one or two give basic, four give
    // NTLM with HTTP/1.1 and keep-alive. Basic encodes "alice:s3cret" as YWxpY2U6czNjcmV0, while a
    // bare "alice" is encoded without a colon as YWxpY2U=.
    struct row {
        const char* name;
        std::string credentials;  // after the proxy's host:port
        // When set, the CONNECT names the SOCKS server and not node.example, with port 1080 if
        // none is given. The user and password behind it must not appear in the CONNECT line.
        std::string socks;
        std::string want;
        std::string secret;  // must not reach the log
    } rows[] = {
        {"no credentials", "", "", "CONNECT node.example:24554 HTTP/1.0\r\n\r\n", ""},
        {"user and password", "/alice/s3cret", "",
         "CONNECT node.example:24554 HTTP/1.0\r\nProxy-Authorization: basic "
         "YWxpY2U6czNjcmV0\r\n\r\n",
         "YWxpY2U6czNjcmV0"},
        {"bare user", "/alice", "",
         "CONNECT node.example:24554 HTTP/1.0\r\nProxy-Authorization: basic YWxpY2U=\r\n\r\n",
         "YWxpY2U="},
        {"chain, SOCKS without port", "", "socks.example/u/p",
         "CONNECT socks.example:1080 HTTP/1.0\r\n\r\n", ""},
        {"chain, SOCKS with port", "", "socks.example:1081",
         "CONNECT socks.example:1081 HTTP/1.0\r\n\r\n", ""},
        {"NTLM", "/bob/pw/ws/dom", "",
         std::string("CONNECT node.example:24554 HTTP/1.1\r\nConnection: keep-alive\r\n"
                     "Proxy-Authorization: NTLM ") +
             negotiate + "\r\n\r\n",
         negotiate},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        // The 403 ends every row after one request. The chain rows therefore stop before any SOCKS
        // bytes are due, which this script could not answer.
        scripted_server server({read_header(), send_bytes("HTTP/1.0 403 Forbidden\r\n\r\n")});
        auto config = test_config();
        const std::string proxy = server.address() + r.credentials;
        int rc;
        {
            // The inner block closes the client socket before received() is called below; with the
            // socket still open, the join there would not return.
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            rc = tunnel_connect(sock.get(), "node.example", "24554", *config, proxy, r.socks);
            EXPECT_TRUE(failed_as_denied(rc));
        }
        const auto& got = server.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], r.want) << "got request \"" << got[0] << "\", want \"" << r.want << "\"";
        EXPECT_TRUE(logged(log, "connected to proxy " + server.address()));
        EXPECT_TRUE(logged(log, "sent proxy sockfd "));
        EXPECT_TRUE(logged(log, "Connection rejected by proxy (HTTP/1.0 403 Forbidden)"));
        if (!r.secret.empty()) {
            EXPECT_TRUE(never_logged(log, r.secret));
        }
        // Checked for every row besides r.secret, because the password could be logged in clear as
        // well as in its base64 form.
        EXPECT_TRUE(never_logged(log, "s3cret"));
    }
}

TEST(HttpProxyReply, StatusLineAndHeaderEndDecide) {
    // 27 bytes of status line and field name plus 2000 of filler, with no blank line: 2027 in all.
    // The tunnel is expected to give up after 1023 bytes, which leaves 2027 - 1023 = 1004 in the
    // socket.
    const std::string long_header = "HTTP/1.0 200 OK\r\nX-Filler: " + std::string(2000, 'x');
    const std::string long_refusal = "HTTP/1.0 403 No\r\nX-Filler: " + std::string(2000, 'x');
    // Read as a text it ends at the NUL, before the " 200 " behind it.
    static const char garbage[] = "\xff\xfe garbage \0 200 junk\r\n\r\n";
    // The garbage row builds its string with an explicit length, sizeof minus the literal's own
    // terminator, because a plain conversion from char* would stop at the inner NUL and the " 200
    // " behind it would never be sent.
    struct row {
        const char* name;
        std::vector<step> script;
        bool open;
        std::string message;      // logged on failure (prefix)
        // Is 7, the length of the banner, when the tunnel opens. It is 0 when the header was taken
        // to its end and nothing follows.
        std::size_t left_unread;  // bytes the tunnel must not have taken
    } rows[] = {
        {"200 with CR LF, stream behind it",
         {read_header(),
          send_bytes("HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n" +
                     std::string(banner))},
         true,
         "",
         7},
        {"200 with bare LF",
         {read_header(), send_bytes("HTTP/1.1 200 OK\n\n" + std::string(banner))},
         true,
         "",
         7},
        {"403",
         {read_header(), send_bytes("HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n")},
         false,
         "Connection rejected by proxy (HTTP/1.1 403 Forbidden)",
         0},
        {"200 without reason phrase",
         {read_header(), send_bytes("HTTP/1.1 200\r\n\r\n")},
         false,
         "Connection rejected by proxy (HTTP/1.1 200)",
         0},
        {"garbage with NUL bytes",
         {read_header(), send_bytes(std::string(garbage, sizeof garbage - 1))},
         false,
         "Connection rejected by proxy (\xff\xfe garbage )",
         0},
        {"headers, then close",
         {read_header(), send_bytes("HTTP/1.0 200 OK\r\nX: y\r\n"), hang_up()},
         false,
         "Connection closed by proxy...",
         0},
        {"close before any reply",
         {read_header(), hang_up()},
         false,
         "Connection closed by proxy...",
         0},
        {"endless header after 200",
         {read_header(), send_bytes(long_header)},
         false,
         "Proxy reply header too long (HTTP/1.0 200 OK)",
         long_header.size() - 1023},
        {"endless header after 403",
         {read_header(), send_bytes(long_refusal)},
         false,
         "Connection rejected by proxy (HTTP/1.0 403 No)",
         long_refusal.size() - 1023},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        scripted_server server(r.script);
        auto config = test_config();
        // Declared after the server, so it is closed first when the row ends. In the other order
        // the server's destructor would join a thread that still waits for this client to close.
        platform::unique_fd sock = connect_loopback(server.port());
        ASSERT_TRUE(sock.valid());
        const int rc =
            tunnel_connect(sock.get(), "10.1.2.3", "24554", *config, server.address(), "");
        if (r.open) {
            EXPECT_EQ(rc, 0) << ::testing::PrintToString(messages(log));
        } else {
            // Comes before read_some, whose socket calls may change the error this looks at.
            EXPECT_TRUE(failed_as_denied(rc));
            EXPECT_TRUE(logged(log, r.message));
        }
        // Nothing behind the reply header was read.
        const std::string rest = read_some(sock.get(), 4096);
        // The size asked for is larger than any remainder here, so read_some runs to the end of
        // the stream. The server's half-close provides that end at once, without the 5 s wait.
        EXPECT_EQ(rest.size(), r.left_unread) << "got \"" << rest << "\" left in the socket";
    }
}

TEST(HttpProxyReply, EachByteWaitsAtMostTheTimeout) {
    log_capture log;
    // The reply breaks off inside the status line and the connection stays open, so neither a
    // header end nor a close can finish the read. Only the timeout can.
    scripted_server server({read_header(), send_bytes("HTTP/1.0 200"), stall()});
    auto config = test_config(1);
    platform::unique_fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock.valid());
    EXPECT_TRUE(failed_as_denied(
        tunnel_connect(sock.get(), "10.1.2.3", "24554", *config, server.address(), "")));
    EXPECT_TRUE(logged(log, "proxy timeout..."));
}

// A type 2 message with `challenge` at offset 24.
std::string challenge_message(const std::string& challenge) {
    // The length is given because the eighth byte is a NUL that belongs to the signature. 8 bytes
    // of signature, 4 of type and 12 of zeros put the challenge at offset 24; with 8 challenge
    // bytes and the 8 zeros behind it the message has 40.
    std::string m("NTLMSSP\0", 8);
    m += bytes_of({2, 0, 0, 0});
    m += std::string(12, '\0');
    m += challenge;
    m += std::string(8, '\0');
    return base64_encode(reinterpret_cast<const unsigned char*>(m.data()), m.size());
}

TEST(HttpProxyNtlm, ChallengeIsAnsweredOnTheSameConnection) {
    log_capture log;
    const std::string credentials = "Bob/Secret-Pw/ws/dom";
    const std::string challenge = challenge_message("\x01\x23\x45\x67\x89\xab\xcd\xef");
    // These 36 bytes lie between the 407 header and the second reply on the same connection, so
    // the tunnel has to get past them to reach the second status line.
    const std::string body = "<html>authentication required</html>";
    scripted_server server(
        {read_header(),
         send_bytes("HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "Proxy-Authenticate: NTLM " +
                    challenge + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body),
         read_header(),
         send_bytes("HTTP/1.1 200 Connection established\r\n\r\n" + std::string(banner))});
    auto config = test_config();
    {
        platform::unique_fd sock = connect_loopback(server.port());
        ASSERT_TRUE(sock.valid());
        // One call covers both rounds: negotiate, 407 with the challenge, authenticate, 200. The
        // caller sees nothing but the open tunnel.
        EXPECT_EQ(tunnel_connect(sock.get(), "node.example", "24555", *config,
                                 server.address() + "/" + credentials, ""),
                  0)
            << ::testing::PrintToString(messages(log));
        EXPECT_EQ(read_some(sock.get(), 7), banner);
    }
    // Computes the expected answer from the same credentials and challenge. The comparison below
    // relies on ntlm_authenticate giving the same text for the same input.
    char authenticate[1024];
    ASSERT_EQ(ntlm_authenticate(credentials, challenge, authenticate, sizeof authenticate), 0);
    const auto& got = server.received();
    ASSERT_GE(got.size(), 2u);
    // Unlike the first NTLM request, the second one carries no "Connection: keep-alive" line.
    EXPECT_EQ(got[1], "CONNECT node.example:24555 HTTP/1.1\r\nProxy-Authorization: NTLM " +
                          std::string(authenticate) + "\r\n\r\n");
    // The authenticate message is kept out of the log as well as the password it is derived from.
    EXPECT_TRUE(never_logged(log, authenticate));
    EXPECT_TRUE(never_logged(log, "Secret-Pw"));
}

TEST(HttpProxyNtlm, BadChallengesAndCredentialsFailCleanly) {
    // A valid challenge for the row with incomplete credentials, so that the credentials are the
    // one thing that can make it fail.
    const std::string good = challenge_message("\x01\x23\x45\x67\x89\xab\xcd\xef");
    struct row {
        const char* name;
        std::string credentials;
        std::string first_reply;
        // A challenge that is empty or cannot be decoded does not stop the tunnel: it still sends
        // a second CONNECT, and the proxy's next refusal ends the attempt. Bad credentials or a
        // 407 without an NTLM offer stop it after the first reply.
        bool second_request;  // a second CONNECT goes out
        std::string message;
    } rows[] = {
        {"truncated challenge", "bob/pw/ws/dom",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAA\r\n\r\n", true,
         "Connection rejected by proxy (HTTP/1.1 407 Again)"},
        {"challenge not base64", "bob/pw/ws/dom",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM !!!!####\r\n\r\n", true,
         "Connection rejected by proxy (HTTP/1.1 407 Again)"},
        {"challenge marker at the very end", "bob/pw/ws/dom",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM \n\n", true,
         "Connection rejected by proxy (HTTP/1.1 407 Again)"},
        {"only two slashes", "bob/pw/ws",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + good + "\r\n\r\n", false,
         "Invalid username/password/host/domain string (bob) 3"},
        {"no challenge offered", "bob/pw/ws/dom",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", false,
         "Connection rejected by proxy (HTTP/1.1 407 Auth)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        std::vector<step> script = {read_header(), send_bytes(r.first_reply)};
        if (r.second_request) {
            script.push_back(read_header());
            // The status text differs from the first one ("Again", not "Auth"), so the logged
            // message tells which of the two replies was reported.
            script.push_back(send_bytes("HTTP/1.1 407 Again\r\n\r\n"));
        }
        scripted_server server(script);
        auto config = test_config();
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            EXPECT_TRUE(
                failed_as_denied(tunnel_connect(sock.get(), "node.example", "24554", *config,
                                                server.address() + "/" + r.credentials, "")));
        }
        EXPECT_TRUE(logged(log, r.message));
        // The slash makes this match the raw credential string, in which the password follows the
        // user name as "bob/pw".
        EXPECT_TRUE(never_logged(log, "/pw"));
        const auto& got = server.received();
        // The request steps, then whatever came after the script.
        const std::size_t reads = r.second_request ? 2 : 1;
        // One entry per read step plus the drain. The exact count also proves that the script was
        // played to its end.
        ASSERT_EQ(got.size(), reads + 1);
        EXPECT_EQ(got.back(), "") << "got more requests than the script expected";
        if (r.second_request) {
            // Compares the request line alone; what is sent as the answer to a broken challenge is
            // left open here.
            EXPECT_EQ(got[1].rfind("CONNECT node.example:24554 HTTP/1.1\r\n", 0), 0u);
        }
    }
}

TEST(HttpProxyNtlm, ProxyThatNeedsNoAuthenticationOpensAtOnce) {
    log_capture log;
    // NTLM credentials are given, but the proxy answers the first CONNECT with 200. The script has
    // one read step, so a needless second request would land in the final entry.
    scripted_server server(
        {read_header(),
         send_bytes("HTTP/1.1 200 Connection established\r\n\r\n" + std::string(banner))});
    auto config = test_config();
    {
        platform::unique_fd sock = connect_loopback(server.port());
        ASSERT_TRUE(sock.valid());
        EXPECT_EQ(tunnel_connect(sock.get(), "node.example", "24554", *config,
                                 server.address() + "/bob/pw/ws/dom", ""),
                  0);
        EXPECT_EQ(read_some(sock.get(), 7), banner);
    }
    // The second CONNECT would have gone to the target through the tunnel.
    EXPECT_EQ(server.received().back(), "");
}

// ---- SOCKS against the scripted server ----

TEST(Socks5, MethodOfferFollowsTheCredentials) {
    // An offer is the version, the number of methods and the methods. Method 0 is in each row; a
    // bare user name adds method 1, and a user with a password adds method 2.
    struct row {
        const char* credentials;
        std::string offer;
    } rows[] = {
        {"", bytes_of({5, 1, 0})},
        {"alice", bytes_of({5, 2, 0, 1})},
        {"alice/s3cret", bytes_of({5, 2, 0, 2})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("credentials \"") + r.credentials + "\"");
        log_capture log;
        // The answer 0xFF accepts none of the methods, so each row ends right after its offer. The
        // read size comes from the expected offer, hence a shorter one would leave the server
        // waiting until the client times out.
        scripted_server server({read_bytes(r.offer.size()), send_bytes(bytes_of({5, 0xFF}))});
        auto config = test_config();
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            // The slash behind the address is what selects SOCKS5, even with nothing after it. An
            // address without a slash means SOCKS4, as the Socks4 test uses it.
            EXPECT_TRUE(
                failed_as_denied(tunnel_connect(sock.get(), "10.1.2.3", "24554", *config, "",
                                                server.address() + "/" + r.credentials)));
        }
        EXPECT_EQ(server.received()[0], r.offer);
        EXPECT_TRUE(logged(log, "connected to socks5 " + server.address()));
        EXPECT_TRUE(logged(log, "Auth. method not supported by socks5 server"));
    }
}

TEST(Socks5, UserPasswordAndConnectRequestBytes) {
    struct row {
        const char* name;
        std::string host;
        // Type byte first: 1 and four address bytes, or 3, a length byte and the name.
        // "node.example" has 12 characters, so its length is 0x0c. The literal for "1node.example"
        // is split in two because the digit would otherwise be read as part of the \x0d escape.
        std::string address;  // as the request carries it
        // The length of the reply depends on its address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 +
        // 1 + 20 + 2 = 27 for the 20-byte name, 4 + 16 + 2 = 22 for type 4. A tunnel that assumed
        // 10 bytes would leave the end of the longer ones in the stream.
        std::string reply;    // the server's connect reply
    } rows[] = {
        {"IPv4 target, IPv4 reply", "127.0.0.1", bytes_of({1, 127, 0, 0, 1}),
         bytes_of({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34})},
        {"name target, name reply", "node.example", "\x03\x0cnode.example",
         bytes_of({5, 0, 0, 3, 20}) + "twenty-byte-name.xy" + "z" + bytes_of({0, 80})},
        {"name starting with a digit", "1node.example",
         "\x03\x0d"
         "1node.example",
         bytes_of({5, 0, 0, 4}) + std::string(16, '\x01') + bytes_of({0, 80})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        // The port goes in network byte order: 24490 is 0x5faa, sent as 0x5f, 0xaa.
        const std::string request = bytes_of({5, 1, 0}) + r.address + bytes_of({0x5f, 0xaa});
        // The second read is the password message: version and user length (2), "alice" (5),
        // password length (1) and "s3cret" (6), 14 bytes in all. Reply and banner go out in one
        // send, so they can arrive together.
        scripted_server server({read_bytes(4), send_bytes(bytes_of({5, 2})),
                                read_bytes(2 + 5 + 1 + 6), send_bytes(bytes_of({1, 0})),
                                read_bytes(request.size()), send_bytes(r.reply + banner)});
        auto config = test_config();
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            EXPECT_EQ(tunnel_connect(sock.get(), r.host, "24490", *config, "",
                                     server.address() + "/alice/s3cret"),
                      0)
                << ::testing::PrintToString(messages(log));
            // The whole reply was taken, and nothing of the stream behind it.
            EXPECT_EQ(read_some(sock.get(), 7), banner);
        }
        const auto& got = server.received();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0], bytes_of({5, 2, 0, 2}));
        EXPECT_EQ(got[1], bytes_of({1, 5}) + "alice" + bytes_of({6}) + "s3cret");
        EXPECT_EQ(got[2], request);
        EXPECT_TRUE(logged(log, "Socks5, Auth=2"));
        EXPECT_TRUE(never_logged(log, "s3cret"));
    }
}

TEST(Socks5, RepliesOtherThanSuccessFail) {
    // Address type 1, four address bytes and two port bytes. With the three bytes in front of it,
    // each of these replies has the full ten bytes.
    const std::string ipv4_tail = bytes_of({1, 0, 0, 0, 0, 0, 0});
    // The second byte of the reply picks the message, but only after the version byte was found to
    // be 5: the row that starts with 4 carries the success code 0 and still fails.
    struct row {
        std::string reply;
        std::string message;
    } rows[] = {
        {bytes_of({5, 1, 0}) + ipv4_tail, "general SOCKS5 server failure"},
        {bytes_of({5, 2, 0}) + ipv4_tail, "connection not allowed by ruleset (socks5)"},
        {bytes_of({5, 3, 0}) + ipv4_tail, "Network unreachable (socks5)"},
        {bytes_of({5, 4, 0}) + ipv4_tail, "Host unreachable (socks5)"},
        {bytes_of({5, 5, 0}) + ipv4_tail, "Connection refused (socks5)"},
        {bytes_of({5, 6, 0}) + ipv4_tail, "TTL expired (socks5)"},
        {bytes_of({5, 7, 0}) + ipv4_tail, "Command not supported by socks5"},
        {bytes_of({5, 8, 0}) + ipv4_tail, "Address type not supported"},
        {bytes_of({5, 0x42, 0}) + ipv4_tail, "Unknown reply (0x42) from socks5 server"},
        {bytes_of({4, 0, 0}) + ipv4_tail, "Bad reply from socks server"},
        // A type whose length is unknown: the code is read at seven bytes.
        {bytes_of({5, 5, 0, 9, 0, 0, 0}), "Connection refused (socks5)"},
        // ... and a success of that type cannot be told from the stream.
        {bytes_of({5, 0, 0, 9, 0, 0, 0}), "Bad reply from socks server"},
        {bytes_of({5, 0, 0, 1, 0}), "connection closed by socks server..."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        log_capture log;
        // 3 bytes of offer, then a request of 4 + 4 + 2 = 10 bytes for an IPv4 target. The hang-up
        // at the end makes the five-byte reply fail as a closed connection and not as a timeout.
        scripted_server server({read_bytes(3), send_bytes(bytes_of({5, 0})), read_bytes(10),
                                send_bytes(r.reply), hang_up()});
        auto config = test_config();
        platform::unique_fd sock = connect_loopback(server.port());
        ASSERT_TRUE(sock.valid());
        EXPECT_TRUE(failed_as_denied(
            tunnel_connect(sock.get(), "10.1.2.3", "24554", *config, "", server.address() + "/")));
        EXPECT_TRUE(logged(log, r.message));
    }
}

TEST(Socks5, NegotiationFailures) {
    // The password message for "alice/wrong" is 1 + 1 + 5 + 1 + 5 = 13 bytes. The digits in the
    // log are the two reply bytes in hex: 1, 1 gives 0101, and a close before any reply gives
    // 0000.
    struct row {
        const char* name;
        std::string credentials;
        std::vector<step> script;
        std::string message;
    } rows[] = {
        {"no acceptable method",
         "",
         {read_bytes(3), send_bytes(bytes_of({5, 0xFF}))},
         "Auth. method not supported by socks5 server"},
        {"close after one byte",
         "",
         {read_bytes(3), send_bytes(bytes_of({5})), hang_up()},
         "Auth. method not supported by socks5 server"},
        {"password refused",
         "alice/wrong",
         {read_bytes(4), send_bytes(bytes_of({5, 2})), read_bytes(13),
          send_bytes(bytes_of({1, 1}))},
         "Authentication failed (socks5 returns 0101)"},
        {"close during sub-negotiation",
         "alice/wrong",
         {read_bytes(4), send_bytes(bytes_of({5, 2})), read_bytes(13), hang_up()},
         "Authentication failed (socks5 returns 0000)"},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        scripted_server server(r.script);
        auto config = test_config();
        platform::unique_fd sock = connect_loopback(server.port());
        ASSERT_TRUE(sock.valid());
        EXPECT_TRUE(failed_as_denied(tunnel_connect(sock.get(), "10.1.2.3", "24554", *config, "",
                                                    server.address() + "/" + r.credentials)));
        EXPECT_TRUE(logged(log, r.message));
        // Has force in the two password rows; the rows without credentials pass it as a matter of
        // course.
        EXPECT_TRUE(never_logged(log, "wrong"));
    }
}

TEST(Socks5, FieldsLongerThanALengthByte) {
    // 300 does not fit into the one length byte: its low eight bits are 44, and a length of 44 in
    // front of 300 bytes would make the server read the password field from the middle of the
    // name.
    const std::string user(300, 'u');
    {
        SCOPED_TRACE("user name cut to 255 bytes");
        // Version, length byte, 255 bytes of name, length byte and "pw" make 260 bytes. The server
        // then refuses the login, as only the message itself is of interest.
        scripted_server server({read_bytes(4), send_bytes(bytes_of({5, 2})),
                                read_bytes(1 + 1 + 255 + 1 + 2), send_bytes(bytes_of({1, 1}))});
        auto config = test_config();
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            EXPECT_TRUE(
                failed_as_denied(tunnel_connect(sock.get(), "10.1.2.3", "24554", *config, "",
                                                server.address() + "/" + user + "/pw")));
        }
        const auto& got = server.received();
        ASSERT_GE(got.size(), 2u);
        // The name is cut to 255 bytes and its length byte agrees, while the password behind it
        // arrives whole.
        EXPECT_EQ(got[1], bytes_of({1, 255}) + std::string(255, 'u') + bytes_of({2}) + "pw");
    }
    {
        SCOPED_TRACE("target name of 256 characters");
        log_capture log;
        // A target name is refused rather than cut, since a shortened name would stand for another
        // host. With 256 characters it is one longer than the length byte can hold.
        scripted_server server({read_bytes(3), send_bytes(bytes_of({5, 0}))});
        auto config = test_config();
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            EXPECT_TRUE(failed_as_denied(tunnel_connect(sock.get(), std::string(256, 'h'), "24554",
                                                        *config, "", server.address() + "/")));
        }
        EXPECT_TRUE(logged(log, "socks5: target host name of 256 characters is too long"));
        // Nothing was sent after the method selection.
        EXPECT_EQ(server.received().back(), "");
    }
}

// The request is nine bytes: version 4, command 1, the port, the four address bytes and a 0 that
// ends an empty user name. A good reply has eight bytes, of which the first must be 0 and the
// second 90.
TEST(Socks4, RequestRepliesAndTryingLine) {
    struct row {
        const char* name;
        std::string port;
        std::string reply;
        bool open;
        // For the open rows this is the "trying" line, so the log is checked on success too; for
        // the others it is the reason for the failure.
        std::string message;
    } rows[] = {
        {"granted, port is oport", "24554", bytes_of({0, 90, 0, 0, 0, 0, 0, 0}), true,
         "trying 127.0.0.1..."},
        {"granted, other port", "24555", bytes_of({0, 90, 0, 0, 0, 0, 0, 0}), true,
         "trying 127.0.0.1:24555..."},
        {"rejected", "24554", bytes_of({0, 91, 0, 0, 0, 0, 0, 0}), false,
         "connection rejected by socks4 server (91)"},
        {"bad version byte", "24554", bytes_of({4, 90, 0, 0, 0, 0, 0, 0}), false,
         "Bad reply from socks server"},
        {"short reply", "24554", bytes_of({0, 90, 0}), false,
         "connection closed by socks server..."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        // The banner follows only a granted request, where it shows that the tunnel took exactly
        // eight reply bytes.
        std::vector<step> script = {read_bytes(9), send_bytes(r.open ? r.reply + banner : r.reply)};
        // Without the hang-up the three-byte reply would end in the timeout and log another
        // message.
        if (!r.open) script.push_back(hang_up());
        scripted_server server(script);
        auto config = test_config();
        std::string after;
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            const int rc =
                tunnel_connect(sock.get(), "127.0.0.1", r.port, *config, "", server.address());
            if (r.open) {
                EXPECT_EQ(rc, 0) << ::testing::PrintToString(messages(log));
                EXPECT_EQ(read_some(sock.get(), 7), banner);
            } else {
                EXPECT_TRUE(failed_as_denied(rc));
            }
        }
        const int port = std::stoi(r.port);
        // High byte first: 24554 gives 95 and 234, 24555 gives 95 and 235.
        EXPECT_EQ(server.received()[0], bytes_of({4, 1, port >> 8, port & 0xFF, 127, 0, 0, 1, 0}));
        EXPECT_TRUE(logged(log, "connected to socks4 " + server.address()));
        EXPECT_TRUE(logged(log, r.message));
    }
}

// An IPv6 literal target in the form of each protocol: in brackets in the
// CONNECT line, as address type 4 in SOCKS5; SOCKS4 has no form for it and
// sends nothing.
TEST(Tunnel, Ipv6LiteralTarget) {
    // 2001:db8::5 written out to its 16 bytes; the "::" stands for the run of zeros in the middle.
    const std::string v6 = bytes_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    // 4 + 16 + 2 = 22 bytes, ending in port 24554 as 0x5f, 0xea.
    const std::string socks5_request = bytes_of({5, 1, 0, 4}) + v6 + bytes_of({0x5f, 0xea});
    struct row {
        const char* name;
        bool http;
        std::vector<step> script;
        // Is 1 for SOCKS5, where the method offer is read first, and 0 for the others.
        std::size_t request_at;  // which read of the script holds the request
        // Empty for SOCKS4: the tunnel fails before it sends a byte, the client closes, and the
        // waiting read step records an empty string.
        std::string want;        // what it got
        std::string message;     // empty: the tunnel opens
    } rows[] = {
        {"http",
         true,
         {read_header(),
          send_bytes("HTTP/1.0 200 Connection established\r\n\r\n" + std::string(banner))},
         0,
         "CONNECT [2001:db8::5]:24554 HTTP/1.0\r\n\r\n",
         ""},
        {"socks5",
         false,
         {read_bytes(3), send_bytes(bytes_of({5, 0})), read_bytes(socks5_request.size()),
          send_bytes(bytes_of({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34}) + banner)},
         1,
         socks5_request,
         ""},
        {"socks4", false, {read_bytes(9)}, 0, "", "socks4 cannot carry the IPv6 address "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        scripted_server server(r.script);
        auto config = test_config();
        // HTTP rows leave the SOCKS setting empty. Of the other two, the trailing slash makes the
        // difference between SOCKS5 and SOCKS4.
        const std::string socks =
            r.http ? "" : server.address() + (std::string(r.name) == "socks5" ? "/" : "");
        {
            platform::unique_fd sock = connect_loopback(server.port());
            ASSERT_TRUE(sock.valid());
            const int rc = tunnel_connect(sock.get(), "2001:db8::5", "24554", *config,
                                          r.http ? server.address() : "", socks);
            if (r.message.empty()) {
                EXPECT_EQ(rc, 0) << ::testing::PrintToString(messages(log));
                EXPECT_EQ(read_some(sock.get(), 7), banner);
            } else {
                EXPECT_TRUE(failed_as_denied(rc));
                EXPECT_TRUE(logged(log, r.message));
            }
        }
        const auto& got = server.received();
        ASSERT_GT(got.size(), r.request_at);
        EXPECT_EQ(got[r.request_at], r.want);
    }
}

TEST(Socks, SilentServerTimesOut) {
    log_capture log;
    // Nine bytes are the whole SOCKS4 request, so the client has sent everything and waits for a
    // reply that does not come.
    scripted_server server({read_bytes(9), stall()});
    auto config = test_config(1);
    platform::unique_fd sock = connect_loopback(server.port());
    ASSERT_TRUE(sock.valid());
    EXPECT_TRUE(failed_as_denied(
        tunnel_connect(sock.get(), "127.0.0.1", "24554", *config, "", server.address())));
    EXPECT_TRUE(logged(log, "socks timeout..."));
}

// ---- real proxies and SOCKS servers ----

using test::proxy_kind;
using test::proxy_server;

// The settings a case gives the tunnel, made from the started servers.
struct settings {
    // Passed on as the last two arguments of tunnel_connect. Either may be empty; with both set,
    // the SOCKS server is reached through the HTTP proxy.
    std::string proxy, socks;
};

using make_settings = settings (*)(const std::vector<proxy_server*>& s,
                                   const test::echo_target& target);

// One row of the table at the end of the file. The settings are made by a function because the
// servers' addresses and the user names are known only once the servers run.
struct real_case {
    const char* name;
    // The client connects to the first one. In a chain the second is reached by the CONNECT sent
    // to the first.
    std::vector<proxy_kind> servers;  // in the order the settings use them
    make_settings make;
    std::string target_host;
    bool refused_target;  // aim at a port where nothing listens
    // Compared as a prefix, so a row can stop after the status code and leave the wording of the
    // reason phrase to the proxy.
    std::string message;  // empty: the tunnel opens; else the failure logged
};

// An empty message marks the case as one that must open.
real_case opens(const char* name, std::vector<proxy_kind> servers, make_settings make,
                std::string host = "127.0.0.1") {
    return {name, std::move(servers), make, std::move(host), false, ""};
}
// Fixes the target to 127.0.0.1. The refusal with an IPv6 target therefore cannot use this helper
// and is written out as a plain initializer in the table.
real_case fails(const char* name, std::vector<proxy_kind> servers, make_settings make,
                bool refused_target, std::string message) {
    return {name, std::move(servers), make, "127.0.0.1", refused_target, std::move(message)};
}

// Starts with the slash, so it can be put straight behind an address.
std::string creds(const proxy_server& s) {
    return "/" + s.user() + "/" + s.password();
}

// Servers without a login have an empty user name; their address then stands alone and no
// Authorization line is sent.
settings http(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {s[0]->address() + (s[0]->user().empty() ? "" : creds(*s[0])), ""};
}
// The wrong password still contains the real one, so the check at the end of the test that the
// real password is not in the log covers this value too.
settings http_wrong_password(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {s[0]->address() + "/" + s[0]->user() + "/not-" + s[0]->password(), ""};
}
// The workstation and domain fields bring the count to four, which makes the tunnel use NTLM
// instead of basic.
settings http_ntlm(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {s[0]->address() + creds(*s[0]) + "/WORKSTATION/DOMAIN", ""};
}
// Leaves out the credentials even if the server has some, for the case where it must refuse.
settings http_bare(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {s[0]->address(), ""};
}
// No slash after the address, hence SOCKS4.
settings socks4(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {"", s[0]->address()};
}
// The lone slash for a server without a login is needed: without it the tunnel would speak SOCKS4.
settings socks5(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {"", s[0]->address() + (s[0]->user().empty() ? "/" : creds(*s[0]))};
}
// Offers method 0 alone, to a server that insists on a password.
settings socks5_no_auth_offer(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {"", s[0]->address() + "/"};
}
settings socks5_wrong_password(const std::vector<proxy_server*>& s, const test::echo_target&) {
    return {"", s[0]->address() + "/" + s[0]->user() + "/not-" + s[0]->password()};
}
// Without a user name the SOCKS part has no slash, so the second hop speaks SOCKS4; with one it
// speaks SOCKS5. Cases that want SOCKS5 without a login use chain_socks5.
settings chain(const std::vector<proxy_server*>& s, const test::echo_target& t) {
    settings out = http(s, t);
    out.socks = s[1]->address() + (s[1]->user().empty() ? "" : creds(*s[1]));
    return out;
}
settings chain_socks5(const std::vector<proxy_server*>& s, const test::echo_target& t) {
    settings out = http(s, t);
    out.socks = s[1]->address() + (s[1]->user().empty() ? "/" : creds(*s[1]));
    return out;
}
// Like chain_socks5 but with NTLM on the first hop, so the SOCKS exchange starts on a connection
// that has already carried two CONNECT requests.
settings chain_ntlm_socks5(const std::vector<proxy_server*>& s, const test::echo_target& t) {
    settings out = http_ntlm(s, t);
    out.socks = s[1]->address() + (s[1]->user().empty() ? "/" : creds(*s[1]));
    return out;
}
settings chain_wrong_socks_password(const std::vector<proxy_server*>& s,
                                    const test::echo_target& t) {
    // The proxy's credentials stay right, so the CONNECT succeeds and the failure has to come from
    // the SOCKS server behind it.
    settings out = http(s, t);
    out.socks = s[1]->address() + "/" + s[1]->user() + "/not-" + s[1]->password();
    return out;
}

// Found by gtest through the argument's namespace; failures then show the case name and not a dump
// of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const real_case& c) {
    return os << c.name;
}

class RealServers : public ::testing::TestWithParam<real_case> {};

// Starts or reuses the servers a case needs, opens the tunnel through them and, for cases that
// must open, checks the greeting and an echo. Cases that must fail are checked for the denied
// error, the logged reason and a target that saw no connection.
TEST_P(RealServers, TunnelToTarget) {
    const real_case& c = GetParam();
    std::vector<proxy_server*> servers;
    for (proxy_kind k : c.servers) {
        proxy_server& s = test::shared_proxy(k);
        if (!s.ok()) {
            // A program that is not installed skips the case; a server that is there but did not
            // start fails it.
            if (s.machine_lacks()) GTEST_SKIP() << s.reason();
            FAIL() << test::proxy_kind_name(k) << ": " << s.reason();
        }
        servers.push_back(&s);
    }
    test::echo_target target("HELLO\n", c.target_host.find(':') != std::string::npos);
    test::refused_port refused;
    const settings set = c.make(servers, target);
    const std::string port = std::to_string(c.refused_target ? refused.port() : target.port());
    auto config = test_config();
    log_capture log;
    const proxy_server& first = *servers.front();
    platform::unique_fd sock = connect_loopback(first.port());
    ASSERT_TRUE(sock.valid());
    const int rc = tunnel_connect(sock.get(), c.target_host, port, *config, set.proxy, set.socks);
    // Taken at once, because collecting the server logs below may change the last socket error.
    const ::testing::AssertionResult denied = failed_as_denied(rc);
    // Collected for all cases, as a refusal is often explained by the server's own log and not by
    // the tunnel's.
    std::string server_logs;
    for (const proxy_server* s : servers) server_logs += s->logs();
    if (c.message.empty()) {
        ASSERT_EQ(rc, 0) << ::testing::PrintToString(messages(log)) << "\n" << server_logs;
        // Reads the six bytes of the greeting. The target speaks first, so this fails if the
        // tunnel swallowed bytes behind the last reply.
        EXPECT_EQ(read_some(sock.get(), 6), "HELLO\n");
        const std::string ping = "ping through the tunnel\n";
        int error = 0;
        // The length is compared too, because a partial send would make the echo check below wait
        // for bytes that were never sent.
        ASSERT_EQ(platform::socket_send(sock.get(), ping.data(), ping.size(), error),
                  static_cast<long>(ping.size()));
        EXPECT_EQ(read_some(sock.get(), ping.size()), ping);
        // Exactly one connection: the tunnel went to the target once, with no extra attempt on the
        // way.
        EXPECT_EQ(target.accepted(), 1);
    } else {
        EXPECT_TRUE(denied);
        EXPECT_TRUE(logged(log, c.message)) << server_logs;
        // A refused login or target must not have produced a connection to the real target.
        EXPECT_EQ(target.accepted(), 0);
    }
    // Runs for open and failed cases alike; servers without a password have nothing to look for.
    for (const proxy_server* s : servers) {
        if (!s->password().empty()) {
            EXPECT_TRUE(never_logged(log, s->password()));
        }
    }
}

// Each name becomes part of a test name, so it has to be unique and made of letters, digits and
// underscores. The "returns 01" messages stop after the version byte in hex, because the status
// byte behind it is up to the server.
const real_case real_cases[] = {
    opens("squid_noauth", {proxy_kind::squid_noauth}, http),
    opens("squid_basic", {proxy_kind::squid_basic}, http),
    opens("squid_ntlm", {proxy_kind::squid_ntlm}, http_ntlm),
    opens("tinyproxy_noauth", {proxy_kind::tinyproxy_noauth}, http),
    opens("tinyproxy_basic", {proxy_kind::tinyproxy_basic}, http),
    opens("dante_socks4", {proxy_kind::dante_none}, socks4),
    opens("dante_socks4_name", {proxy_kind::dante_none}, socks4, "localhost"),
    opens("dante_socks5", {proxy_kind::dante_none}, socks5),
    opens("dante_socks5_name", {proxy_kind::dante_none}, socks5, "localhost"),
    opens("dante_userpass", {proxy_kind::dante_userpass}, socks5),
    opens("microsocks_none", {proxy_kind::microsocks_none}, socks5),
    opens("microsocks_userpass", {proxy_kind::microsocks_userpass}, socks5),
    opens("chain_squid_basic_dante_userpass", {proxy_kind::squid_basic, proxy_kind::dante_userpass},
          chain),
    opens("chain_squid_dante_socks4", {proxy_kind::squid_noauth, proxy_kind::dante_none}, chain),
    opens("chain_squid_ntlm_microsocks", {proxy_kind::squid_ntlm, proxy_kind::microsocks_userpass},
          chain_ntlm_socks5),
    opens("chain_tinyproxy_microsocks", {proxy_kind::tinyproxy_noauth, proxy_kind::microsocks_none},
          chain_socks5),
    // An IPv6 target: bracketed in the CONNECT line, address type 4 in SOCKS5.
    opens("squid_ipv6_target", {proxy_kind::squid_noauth}, http, "::1"),
    opens("tinyproxy_ipv6_target", {proxy_kind::tinyproxy_noauth}, http, "::1"),
    opens("dante_socks5_ipv6_target", {proxy_kind::dante_none}, socks5, "::1"),
    opens("microsocks_ipv6_target", {proxy_kind::microsocks_none}, socks5, "::1"),
    opens("chain_squid_dante_socks5_ipv6_target",
          {proxy_kind::squid_noauth, proxy_kind::dante_none}, chain_socks5, "::1"),
    // Refusals.
    fails("squid_basic_wrong_password", {proxy_kind::squid_basic}, http_wrong_password, false,
          "Connection rejected by proxy (HTTP/1.1 407 "),
    fails("squid_basic_no_credentials", {proxy_kind::squid_basic}, http_bare, false,
          "Connection rejected by proxy (HTTP/1.1 407 "),
    fails("squid_basic_given_ntlm", {proxy_kind::squid_basic}, http_ntlm, false,
          "Connection rejected by proxy (HTTP/1.1 407 "),
    fails("tinyproxy_basic_wrong_password", {proxy_kind::tinyproxy_basic}, http_wrong_password,
          false, "Connection rejected by proxy (HTTP/1.0 401 "),
    fails("squid_refused_target", {proxy_kind::squid_noauth}, http, true,
          "Connection rejected by proxy (HTTP/1.1 503 "),
    fails("tinyproxy_refused_target", {proxy_kind::tinyproxy_noauth}, http, true,
          "Connection rejected by proxy (HTTP/1.0 500 "),
    fails("dante_socks4_refused_target", {proxy_kind::dante_none}, socks4, true,
          "connection rejected by socks4 server (91)"),
    fails("dante_socks5_refused_target", {proxy_kind::dante_none}, socks5, true,
          "Connection refused (socks5)"),
    fails("dante_userpass_wrong_password", {proxy_kind::dante_userpass}, socks5_wrong_password,
          false, "Authentication failed (socks5 returns 01"),
    fails("dante_userpass_no_auth_offer", {proxy_kind::dante_userpass}, socks5_no_auth_offer, false,
          "Auth. method not supported by socks5 server"),
    fails("microsocks_wrong_password", {proxy_kind::microsocks_userpass}, socks5_wrong_password,
          false, "Authentication failed (socks5 returns 01"),
    fails("microsocks_refused_target", {proxy_kind::microsocks_none}, socks5, true,
          "Connection refused (socks5)"),
    {"dante_socks4_ipv6_target",
     {proxy_kind::dante_none},
     socks4,
     "::1",
     false,
     "socks4 cannot carry the IPv6 address ::1"},
    fails("chain_wrong_socks_password", {proxy_kind::squid_basic, proxy_kind::dante_userpass},
          chain_wrong_socks_password, false, "Authentication failed (socks5 returns 01"),
};

INSTANTIATE_TEST_SUITE_P(Tunnel, RealServers, ::testing::ValuesIn(real_cases),
                         [](const ::testing::TestParamInfo<real_case>& p) {
                             // Without this generator gtest would number the cases, and a failure
                             // could not be matched to its row by name.
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace zorvik
