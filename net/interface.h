// The shared core of the interface tools: address families and hardware
// types with their formatters and parsers, the IPv4 name functions, and the
// classic multi-line interface listing.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>

struct aftype {
	const char *name;
	const char *title;
	int af;
	int alen;
	const char *(*print)(const unsigned char *raw);
	const char *(*sprint)(const struct sockaddr *sa, int numeric);
	// 0 host address, 1 network or default, negative failure.
	int (*input)(const char *text, struct sockaddr *sa);
};

struct hwtype {
	const char *name;
	const char *title;
	int type;
	int alen;
	const char *(*print)(const unsigned char *raw);
	// 0, or -1 with errno EINVAL.
	int (*input)(const char *text, struct sockaddr *sa);
};

const aftype *get_aftype(const char *name);
const aftype *get_afntype(int af);
const hwtype *get_hwtype(const char *name);
const hwtype *get_hwntype(int type);

// Flag bits of INET_rresolve: any of the low twelve asks for numbers only.
enum : int {
	RESOLVE_NUMERIC = 0x0FFF,
	RESOLVE_HOST = 0x4000,
	RESOLVE_DEFAULT = 0x8000,
};

int INET_resolve(const char *name, struct sockaddr_in *sin, int hostfirst);
// netmask is in network byte order, like the address.
int INET_rresolve(char *name, size_t len, const struct sockaddr_in *sin, int numeric, uint32_t netmask);

// "%02X" bytes joined by '-'; the text is valid until the next call.
const char *hex_dump(const unsigned char *bytes, size_t count);
// The six-octet form "hw ether" takes: nothing left over, no short address.
int ether_input_strict(const char *text, struct sockaddr *sa);

extern int interface_opt_a;
// One interface (any state) or every interface; 0 success, 1 failure.
int display_interfaces(const char *ifname);

// Copies an interface name given by the user into a request's name field;
// a name the kernel could not hold ends the applet instead of being cut to
// the name of another interface.
void copy_ifname(char *dst, const char *name);
