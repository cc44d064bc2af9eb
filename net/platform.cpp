// The real requests behind net/platform.h.
#include "net/platform.h"

#include <sys/ioctl.h>
#include <linux/sockios.h>

// Forwards each request to ioctl with the caller's descriptor and argument untouched; a failure
// shows as -1 with errno set.
static int real_vlan_request(int fd, void *args)
{
	return ioctl(fd, SIOCSIFVLAN, args);
}

static int real_vnet_request(int fd, void *args)
{
	return ioctl(fd, PX_SIOCVNET, args);
}

int (*px_vlan_request)(int fd, void *args) = real_vlan_request;
int (*px_vnet_request)(int fd, void *args) = real_vnet_request;
