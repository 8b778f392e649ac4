#pragma once

// inet_pton, inet_ntop, htons, getaddrinfo and the address structures:
// Winsock's headers on Windows, the POSIX ones elsewhere.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
