// The two VLAN and interface-pairing requests, each one call in one place,
// so that a test can put a recording double in their stead.
#pragma once

// The kernel's VLAN request (SIOCSIFVLAN) and the maker's driver request
// (0x89C0) on a socket; each returns what ioctl returns.
extern int (*px_vlan_request)(int fd, void *args);
extern int (*px_vnet_request)(int fd, void *args);

enum : unsigned long { PX_SIOCVNET = 0x89C0 };
