// HTTP CONNECT through a proxy, with basic or NTLM authentication.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/error_text.h"
#include "foundations/logging.h"
#include "net/base64.h"
#include "net/ntlm.h"
#include "net/tunnel.h"
#include "net/tunnel_steps.h"

namespace zorvik::tunnel {
namespace {

constexpr std::size_t reply_limit = buffer_size - 1;
constexpr std::string_view challenge_marker = "uthenticate: NTLM ";
constexpr std::string_view length_marker = "Content-Length: ";

// The request as one log line: its line ends written out as "\r\n".
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A request as it goes out, and the form the log shows: the scheme of an
// authorization header is kept, its value never.
struct request {
    std::string wire;
    std::string logged;

    // Appends a part when it still fits the working buffer; one that does
    // not is left out.
    void add(std::string_view part) { add(part, part); }
    void add(std::string_view part, std::string_view shown) {
        if (wire.size() + part.size() > reply_limit) return;
        wire += part;
        logged += shown;
    }
};

struct reply {
    std::string bytes;
    bool complete = false;  // the empty line that ends the header was seen
};

// The reply as the text it is searched as: up to the first NUL byte, so a
// proxy sending binary garbage cannot make a search run past what a text
// would hold.
std::string_view as_text(const std::string& bytes) {
    return std::string_view(bytes.data(), std::min(bytes.find('\0'), bytes.size()));
}

bool send_request(int sock, const request& req, long wait_ms) {
    const int rc = send_all(sock, req.wire.data(), req.wire.size(), wait_ms);
    if (rc != 0) {
        log_msg(4, "Send to proxy error: %s", send_error_text(rc).c_str());
        return false;
    }
    log_msg(10, "sent proxy sockfd %d request: %s", sock, one_line(req.logged).c_str());
    return true;
}

// One byte of the reply; false after logging why none came.
bool proxy_byte(int sock, long wait_ms, unsigned char& c) {
    int error = 0;
    switch (read_one_byte(sock, wait_ms, c, error)) {
        case byte_status::ok:
            return true;
        case byte_status::wait_failed:
            log_msg(4, "proxy error: %s", socket_error_text(error).c_str());
            return false;
        case byte_status::timed_out:
            log_msg(4, "proxy timeout...");
            return false;
        case byte_status::read_failed:
            log_msg(2, "Proxy error: %s", socket_error_text(error).c_str());
            return false;
        case byte_status::closed:
            log_msg(2, "Connection closed by proxy...");
            return false;
    }
    return false;
}

// Reads the reply header byte by byte up to its empty line or the buffer's
// bound, so that nothing behind it (a body, the tunnelled stream) is taken.
bool read_reply(int sock, long wait_ms, reply& r) {
    r = reply{};
    while (r.bytes.size() < reply_limit) {
        unsigned char c = 0;
        if (!proxy_byte(sock, wait_ms, c)) return false;
        r.bytes.push_back(static_cast<char>(c));
        if (r.bytes.ends_with("\r\n\r\n") || r.bytes.ends_with("\n\n")) {
            r.complete = true;
            break;
        }
    }
    return true;
}

// Reads and drops the body a Content-Length header announces (the 407 that
// carries the NTLM challenge has one, and the next request goes out on the
// same connection).
bool discard_body(int sock, long wait_ms, std::string_view header) {
    const std::size_t at = header.find(length_marker);
    if (at == std::string_view::npos) return true;
    std::uint64_t left = 0;
    for (std::size_t i = at + length_marker.size(); i < header.size(); ++i) {
        const char c = header[i];
        if (c < '0' || c > '9') break;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (left > (UINT64_MAX - digit) / 10) break;  // absurd lengths stop growing
        left = left * 10 + digit;
    }
    for (; left > 0; --left) {
        unsigned char c = 0;
        if (!proxy_byte(sock, wait_ms, c)) return false;
    }
    return true;
}

// The first line of the reply without its line end.
std::string status_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// The user name of NTLM credentials for the log: what precedes the last
// three "/" (the user name may hold "/" itself), or the first field when
// there are fewer.
std::string ntlm_user(std::string_view credentials) {
    std::size_t cut = credentials.size();
    int seen = 0;
    while (seen < 3 && cut > 0) {
        const std::size_t at = credentials.rfind('/', cut - 1);
        if (at == std::string_view::npos) break;
        cut = at;
        ++seen;
    }
    if (seen < 3) cut = credentials.find('/');
    return std::string(credentials.substr(0, cut));
}

}  // namespace

int http_proxy_open(int sock, const std::string& host, const std::string& port,
                    const config_set& config, const std::string& proxy, const std::string& socks) {
    const long wait_ms = wait_limit_ms(config);
    const std::size_t slash = proxy.find('/');
    const std::string server = proxy.substr(0, slash);
    const std::string credentials = slash == std::string::npos ? "" : proxy.substr(slash + 1);
    log_msg(4, "connected to proxy %s", server.c_str());

    const bool ntlm = std::count(credentials.begin(), credentials.end(), '/') >= 2;
    const char minor = ntlm ? '1' : '0';

    // In a chain the proxy opens the way to the SOCKS server, not to the
    // target.
    std::string target;
    if (!socks.empty()) {
        target = socks.substr(0, socks.find('/'));
        if (target.find(':') == std::string::npos) target += ":1080";
    } else {
        target = tunnel_host_text(host) + ":" + port;
    }

    request first;
    first.add("CONNECT " + target + " HTTP/1." + minor + "\r\n");
    if (ntlm) {
        first.add("Connection: keep-alive\r\n");
        char negotiate[buffer_size];
        std::string value;
        if (ntlm_negotiate(credentials, negotiate, sizeof negotiate) == 0) value = negotiate;
        first.add("Proxy-Authorization: NTLM " + value + "\r\n",
                  "Proxy-Authorization: NTLM (not logged)\r\n");
    } else if (!credentials.empty()) {
        std::string user_pass = credentials;
        std::replace(user_pass.begin(), user_pass.end(), '/', ':');
        const std::string token = base64_encode(
            reinterpret_cast<const unsigned char*>(user_pass.data()), user_pass.size());
        first.add("Proxy-Authorization: basic " + token + "\r\n",
                  "Proxy-Authorization: basic (not logged)\r\n");
    }
    first.add("\r\n");
    if (!send_request(sock, first, wait_ms)) return 1;

    reply r;
    if (!read_reply(sock, wait_ms, r)) return 1;

    if (ntlm) {
        const std::string_view text = as_text(r.bytes);
        const std::size_t mark = text.find(challenge_marker);
        // Without a challenge there is nothing to answer: the first reply
        // is the verdict (a proxy that needs no authentication has already
        // opened the tunnel, and a second CONNECT would go to the target).
        if (mark != std::string_view::npos) {
            const std::string challenge(text.substr(mark + challenge_marker.size()));
            if (!discard_body(sock, wait_ms, text)) return 1;
            const std::string head =
                "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: NTLM ";
            const std::size_t room =
                head.size() + 4 < buffer_size ? buffer_size - head.size() - 4 : 0;
            std::vector<char> authenticate(room + 1, '\0');
            const int rc = ntlm_authenticate(credentials, challenge, authenticate.data(), room);
            if (rc != 0) {
                log_msg(2, "Invalid username/password/host/domain string (%s) %d",
                        ntlm_user(credentials).c_str(), rc);
                return 1;
            }
            request second;
            second.wire = head + authenticate.data() + "\r\n\r\n";
            second.logged =
                "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: NTLM (not logged)\r\n\r\n";
            if (!send_request(sock, second, wait_ms)) return 1;
            if (!read_reply(sock, wait_ms, r)) return 1;
        }
    }

    const std::string line = status_line(as_text(r.bytes));
    if (line.find(" 200 ") == std::string::npos) {
        log_msg(2, "Connection rejected by proxy (%s)", line.c_str());
        return 1;
    }
    // A granted tunnel whose header never ended would hand the rest of that
    // header to the session as if the remote had sent it.
    if (!r.complete) {
        log_msg(2, "Proxy reply header too long (%s)", line.c_str());
        return 1;
    }
    return 0;
}

}  // namespace zorvik::tunnel
