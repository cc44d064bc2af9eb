// vconfig: creates and removes 802.1Q VLAN interfaces and sets their naming
// style, flags and priority maps.  vnetconfig: pairs two interfaces through
// the maker's network driver.  Each run sends one request and exits.
#include <fcntl.h>
#include <linux/if_vlan.h>
#include <cstring>
#include <strings.h>

#include "core/applets.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"
#include "net/platform.h"

// Both commands check their arguments, fill one zeroed vlan_ioctl_args record, send it through a
// throwaway socket and turn a failure into an error exit. vconfig_main finds its request in the
// commands table, which also fixes the argument count, and then fills the union member that
// request uses. vnetconfig_main uses the same record for a pair of interface names.
static_assert(sizeof(vlan_ioctl_args) == 56, "the kernel's VLAN request record");

// argc is the exact count including the program name, so "add eth0 5" needs 4. The longest name,
// set_ingress_map, fills all 16 bytes with its terminator.
struct vconfig_command {
	char name[16];
	uint8_t argc;
	uint8_t code;
};

static const vconfig_command commands[] = {
	{"add", 4, ADD_VLAN_CMD},
	{"rem", 3, DEL_VLAN_CMD},
	{"set_name_type", 3, SET_VLAN_NAME_TYPE_CMD},
	{"set_flag", 5, SET_VLAN_FLAG_CMD},
	{"set_egress_map", 5, SET_VLAN_EGRESS_PRIORITY_CMD},
	{"set_ingress_map", 5, SET_VLAN_INGRESS_PRIORITY_CMD},
};

// The position in this table is the number sent to the kernel, so the order must not change.
static const char name_types[][24] = {
	"VLAN_PLUS_VID", "DEV_PLUS_VID", "VLAN_PLUS_VID_NO_PAD", "DEV_PLUS_VID_NO_PAD",
};

// Allows 15 characters plus the terminator, the kernel's limit for interface names.
static void copy_ifname(char *dest, const char *name)
{
	if (strlen(name) > 15)
		px_error_msg_and_die("if_name >= %d chars", 16);
	strcpy(dest, name);
}

int vconfig_main(int argc, char **argv)
{
	if (argc < 3)
		px_show_usage();
	// Without the kernel's VLAN support this fails before any request.
	xopen("/proc/net/vlan/config", O_RDONLY);

	const vconfig_command *cmd = nullptr;
	for (const auto &c : commands)
		if (strcasecmp(c.name, argv[1]) == 0)
			cmd = &c;
	if (!cmd || argc != cmd->argc)
		px_show_usage();

	vlan_ioctl_args req;
	// Fields a command does not use must reach the kernel as zero, not as stack contents.
	memset(&req, 0, sizeof(req));
	req.cmd = cmd->code;
	if (cmd->code == SET_VLAN_NAME_TYPE_CMD) {
		unsigned type = 0;
		while (type < 4 && strcasecmp(name_types[type], argv[2]) != 0)
			type++;
		if (type == 4)
			px_show_usage();
		req.u.name_type = type;
	} else {
		copy_ifname(req.device1, argv[2]);
		if (cmd->code == ADD_VLAN_CMD) {
			// A VLAN id has 12 bits, hence the limit of 4095.
			req.u.VID = (int)xatoul_range(argv[3], 0, 4095);
		} else if (cmd->code == SET_VLAN_FLAG_CMD) {
			req.u.flag = xatoul_range(argv[3], 0, 1);
			req.vlan_qos = (short)xatoul_range(argv[4], 0, 7);
		} else if (cmd->code != DEL_VLAN_CMD) {
			req.u.skb_priority = xatoul(argv[3]);
			req.vlan_qos = (short)xatoul_range(argv[4], 0, 7);
		}
	}
	// The socket is never connected; it only gives the request a descriptor to go through.
	int fd = xsocket(AF_INET, SOCK_STREAM, 0);
	if (px_vlan_request(fd, &req) < 0)
		px_perror_msg_and_die("ioctl error for %s", argv[1]);
	return 0;
}

int vnetconfig_main(int argc, char **argv)
{
	if (argc < 3)
		px_show_usage();
	bool add = strcmp(argv[1], "add") == 0;
	// Adding needs exactly two interface names; deleting uses the first and ignores further
	// arguments.
	if ((!add && strcmp(argv[1], "del") != 0) || (add && argc != 4))
		px_show_usage();

	// The driver reads the VLAN request's layout.
	vlan_ioctl_args req;
	memset(&req, 0, sizeof(req));
	req.cmd = add ? 0 : 1;
	copy_ifname(req.device1, argv[2]);
	if (add)
		copy_ifname(req.u.device2, argv[3]);
	int fd = xsocket(AF_INET, SOCK_STREAM, 0);
	if (px_vnet_request(fd, &req) < 0)
		px_perror_msg_and_die("ioctl error for %s", argv[1]);
	return 0;
}
