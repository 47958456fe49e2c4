/*
 * Opens a way to the target through an HTTP proxy, a SOCKS server or both in turn. tunnel_connect
 * chooses the steps and folds their results into one code; the byte helpers above it do the
 * waiting on the non-blocking socket. They keep no state between calls, so a failed step leaves
 * the connection wherever its last byte went.
 */
#include "net/tunnel.h"

#include "foundations/error_text.h"
#include "net/tunnel_steps.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace zorvik {

namespace tunnel {

long wait_limit_ms(const config_set& config) {
    if (config.timeout <= 0) return -1;
    return config.timeout * 1000L;
}

byte_status read_one_byte(int sock, long wait_ms, unsigned char& out, int& error) {
    for (;;) {
        // Each pass gets the full `wait_ms` again, and clearing the code keeps one from an earlier
        // pass away from the caller.
        error = 0;
        const int ready = platform::wait_readable(sock, wait_ms, error);
        if (ready < 0) return byte_status::wait_failed;
        if (ready == 0) return byte_status::timed_out;
        const long n = platform::socket_recv(sock, &out, 1, error);
        if (n == 1) return byte_status::ok;
        if (n == 0) return byte_status::closed;
        // A readiness report without data on a non-blocking socket: wait
        // again.
        if (n == platform::io_would_block) continue;
        return byte_status::read_failed;
    }
}

int send_all(int sock, const void* data, std::size_t len, long wait_ms) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        int error = 0;
        const long n = platform::socket_send(sock, p, len, error);
        if (n > 0) {
            p += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == platform::io_would_block) {
            const int ready = platform::wait_writable(sock, wait_ms, error);
            if (ready < 0) return error;
            if (ready == 0) return -1;
            continue;
        }
        // A send that moved nothing and gave no code still has to fail; 0 would read as success.
        return error != 0 ? error : 1;
    }
    return 0;
}

std::string send_error_text(int code) {
    return code < 0 ? std::string("timed out") : socket_error_text(code);
}

}  // namespace tunnel

std::string tunnel_host_text(const std::string& host) {
    if (host.find(':') == std::string::npos) return host;
    return "[" + host + "]";
}

int tunnel_connect(int sock, const std::string& host, const std::string& port,
                   const config_set& config, const std::string& proxy, const std::string& socks) {
    int rc = 0;
    if (!proxy.empty()) rc = tunnel::http_proxy_open(sock, host, port, config, proxy, socks);
    // With both set, this request travels through the tunnel the proxy has just opened to the
    // SOCKS server, so it comes second and only after success. With neither set, nothing is sent
    // and the result is 0.
    if (rc == 0 && !socks.empty()) rc = tunnel::socks_open(sock, host, port, config, socks);
    // Set last, after every log line of the failure, so that the caller's
    // failure text reads "permission denied".
    if (rc != 0) platform::set_last_socket_error(platform::access_denied_code());
    return rc;
}

}  // namespace zorvik
