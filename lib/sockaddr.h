// Socket address helpers (IPv4).
#pragma once

#include <sys/socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <cstdint>

struct sock_address {
	// Length of the address held in u, as bind and sendto expect it, not the size of the
	// allocation.
	int32_t len;
	union {
		struct sockaddr sa;
		struct sockaddr_in sin;
	} u;
};

// Ports are in network byte order throughout.
sock_address *xhost2sockaddr(const char *host, int port);
sock_address *xdotted2sockaddr(const char *host, int port);
void set_nport(sock_address *lsa, unsigned port);
// Gives -1, which no port can equal, for families other than AF_INET.
int get_nport(const struct sockaddr *sa);
uint16_t px_lookup_port(const char *port, const char *protocol, uint16_t default_port);
// The caller frees the result; it is null when the conversion fails.
char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa, socklen_t len);
struct hostent *xgethostbyname(const char *name);
int setsockopt_reuseaddr(int fd);
int setsockopt_broadcast(int fd);
