// The Windows Sockets error texts: one row per code, in code order.
#pragma once

#include <cstddef>

namespace zorvik::platform::windows {

// Each row points at a string literal, so a row owns nothing, its text outlives every caller, and
// the table can be a compile-time constant.
struct socket_error_row {
    int code;
    const char* text;
};

// The codes have gaps (10067 is followed by 10070), so a code cannot serve as an index. Each code
// appears once. The texts carry no prefix, because socket_error_text puts the code in front;
// inline keeps one table for all the sources that include this header.
inline constexpr socket_error_row socket_error_rows[] = {
    {10004, "Interrupted function call"},
    {10009, "File handle is not valid"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "An existing connection was forcibly closed by the remote host"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10059, "Too many references"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Cannot translate name"},
    {10063, "Name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10070, "Stale file handle reference"},
    {10071, "Item is remote"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Winsock.dll version out of range"},
    {10093, "Successful WSAStartup not yet performed"},
    {10101, "Graceful shutdown in progress"},
    {11001, "No such host is known."},
    {11002, "Nonauthoritative host not found"},
};

// The fixed text of a Windows Sockets code, or null for a code the table
// does not have.
constexpr const char* socket_error_description(int code) {
    // A plain scan from the first row, which does not rely on the order of the codes.
    for (const socket_error_row& row : socket_error_rows) {
        // For 10061 this gives "Connection refused", which socket_error_text turns into "{W32 API
        // error 10061} Connection refused".
        if (row.code == code) return row.text;
    }
    // Null is what sends socket_error_text on to the system's message table, as for code 5; a
    // placeholder text here would hide the system's own message.
    return nullptr;
}

}  // namespace zorvik::platform::windows
