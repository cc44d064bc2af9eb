// Shared between mount and its NFS half.
#pragma once

#include <cstdint>

// One mount call with the write-protected retry: 0, or -1 with errno set.
// A refusal for lack of privilege ends the applet.
int mount_attempt(const char *device, const char *dir, const char *type, uint32_t flags,
	const void *data);

// Mounts HOST:PATH on dir over NFS: 0 on success (also when the mount
// goes on in the background), -1 after a message.
int nfs_mount(const char *device, const char *dir, uint32_t flags, const char *data);
