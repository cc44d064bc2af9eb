// Socket address helpers (IPv4).
#include "lib/sockaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"
#include "lib/numbers.h"

// "host" or "host:port" into a new record; ai_flags may ask for a numeric host.
static sock_address *text2sockaddr(const char *text, int port, int ai_flags)
{
	const char *colon = strrchr(text, ':');
	char *host = colon ? xstrndup(text, (size_t)(colon - text)) : xstrdup(text);
	// The port argument is already in network order; only a port read from the text needs htons.
	if (colon)
		port = htons(xatou16(colon + 1));

	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM; // one answer per address
	hints.ai_flags = ai_flags;
	struct addrinfo *result = nullptr;
	int rc = getaddrinfo(host, nullptr, &hints, &result);
	free(host);
	if (rc != 0 || !result)
		px_error_msg_and_die("bad address '%s'", text);

	// Never smaller than the union, so the IPv4 view is always in bounds.
	size_t len = result->ai_addrlen;
	size_t room = len > sizeof(sock_address::u) ? len : sizeof(sock_address::u);
	auto *lsa = (sock_address *)xzalloc(offsetof(sock_address, u) + room);
	lsa->len = (int32_t)len;
	memcpy(&lsa->u, result->ai_addr, len);
	freeaddrinfo(result);
	// getaddrinfo was given no service, so the copied address has port 0; setting the port before
	// the memcpy would lose it.
	set_nport(lsa, (unsigned)port);
	return lsa;
}

sock_address *xhost2sockaddr(const char *host, int port)
{
	return text2sockaddr(host, port, 0);
}

sock_address *xdotted2sockaddr(const char *host, int port)
{
	return text2sockaddr(host, port, AI_NUMERICHOST);
}

void set_nport(sock_address *lsa, unsigned port)
{
	// A record of another family is left unchanged.
	if (lsa->u.sa.sa_family == AF_INET)
		lsa->u.sin.sin_port = (in_port_t)port;
}

int get_nport(const struct sockaddr *sa)
{
	if (sa->sa_family == AF_INET)
		return ((const struct sockaddr_in *)sa)->sin_port;
	return -1;
}

uint16_t px_lookup_port(const char *port, const char *protocol, uint16_t default_port)
{
	if (!port)
		return default_port;
	// px_strtoul reports through errno, so the caller's value is kept here and put back at the
	// end.
	int saved_errno = errno;
	uint16_t result = default_port;
	uint32_t number = px_strtoul(port, nullptr, 10);
	// 70000 parses, but the cast would cut it to 4464; it goes on to the service lookup instead
	// and, unmatched, yields default_port.
	if (errno == 0 && number <= 65535) {
		result = htons((uint16_t)number);
	} else if (struct servent *se = getservbyname(port, protocol)) {
		// s_port is already in network order, so no htons here.
		result = (uint16_t)se->s_port;
	}
	errno = saved_errno;
	return result;
}

char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa, socklen_t len)
{
	char host[NI_MAXHOST];
	// The numeric flags keep this from looking up a name for the address.
	if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
		return nullptr;
	return xstrdup(host);
}

struct hostent *xgethostbyname(const char *name)
{
	struct hostent *he = gethostbyname(name);
	if (!he)
		px_herror_msg_and_die("%s", name);
	// This is the C library's static storage: a later lookup may overwrite it, and it must not be
	// freed.
	return he;
}

int setsockopt_reuseaddr(int fd)
{
	return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &const_int_1, sizeof(const_int_1));
}

int setsockopt_broadcast(int fd)
{
	return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &const_int_1, sizeof(const_int_1));
}
