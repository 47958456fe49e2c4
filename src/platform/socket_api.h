// The system headers of the socket interface (inside the platform layer
// only): Windows Sockets 2 on Windows, the POSIX headers elsewhere.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif
