// Mounting over NFS: the port mapper and the MOUNT protocol through the
// platform's RPC client, then the kernel's binary NFS mount record.
#include "storage/mount.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/process.h"
#include "storage/mount_options.h"

#ifdef PX_HAVE_RPC
#include <dlfcn.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#endif

namespace {

// The kernel's NFS mount record, versions 1 to 4: its own layout, in the
// machine's byte order.
struct nfs_mount_record {
	// Tells the kernel which layout to expect; nfs_mount sets it from nfs_record_version.
	int32_t version;
	int32_t fd;
	// The fixed 32-byte handle of the older layout. It is filled along with root when the mount
	// service answers with version 1 or 2.
	unsigned char old_root[32];
	int32_t flags;
	int32_t rsize, wsize, timeo, retrans;
	int32_t acregmin, acregmax, acdirmin, acdirmax;
	struct sockaddr_in addr;
	char hostname[256];
	int32_t namlen;
	uint32_t bsize;
	struct {
		uint16_t size;
		unsigned char data[64];
	} root;
};
// The fields before root take 356 bytes and root takes 2 + 64, giving 422. sizeof the whole record
// is not used because it may include padding at the end.
static_assert(offsetof(nfs_mount_record, root) + sizeof(nfs_mount_record::root) == 422,
	"the kernel reads 422 bytes");

// Bits of the record's flags field. They are part of the kernel's interface, so the values must
// not change.
enum {
	NFS_SOFT = 0x1, NFS_INTR = 0x2, NFS_POSIX = 0x8, NFS_NOCTO = 0x10, NFS_NOAC = 0x20,
	NFS_TCP = 0x40, NFS_VER3 = 0x80, NFS_NONLM = 0x200,
};

enum { MOUNT_PROGRAM = 100005, MNT_PROC = 1, FHSIZE = 32, FHSIZE3 = 64, MNTPATHLEN = 1024 };

#ifdef PX_HAVE_RPC
// NFS status numbers as the server gives them, and the local error each
// stands for.
const struct {
	int status;
	int error;
} nfs_errors[] = {
	{1, EPERM}, {2, ENOENT}, {5, EIO}, {6, ENXIO}, {13, EACCES}, {17, EEXIST},
	{19, ENODEV}, {20, ENOTDIR}, {21, EISDIR}, {22, EINVAL}, {27, EFBIG}, {28, ENOSPC},
	{30, EROFS}, {63, ENAMETOOLONG}, {66, ENOTEMPTY}, {69, EDQUOT}, {70, ESTALE},
	{71, EREMOTE},
};

bool directory_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// An unlisted status is formatted into a static buffer, which the next unlisted one overwrites;
// use the text before calling again.
const char *nfs_strerror(int status)
{
	static char unknown[48];
	for (const auto &row : nfs_errors)
		if (row.status == status)
			return strerror(row.error);
	snprintf(unknown, sizeof unknown, "unknown nfs status return value: %d", status);
	return unknown;
}

// After fork: the parent says the mount is under way; the child goes on
// alone and reports to the system log.  -1 when the fork failed.
int daemonize(bool *done)
{
	// Callers may ask on every pass of a loop; the fork happens once, and later calls return 0 at
	// once.
	if (*done)
		return 0;
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	// _exit leaves the parent without running exit handlers or flushing stdio buffers that the
	// child also holds.
	if (pid > 0)
		_exit(0);
	*done = true;
	int null = open(px_dev_null, O_RDWR);
	for (int fd = 0; fd < 3; fd++)
		dup2(null, fd);
	// This must come before openlog, or the loop could close the log's own descriptor.
	for (int fd = 3; fd < 1024; fd++)
		close(fd);
	setsid();
	openlog(applet_name, LOG_PID, LOG_DAEMON);
	logmode = MSG_TO_SYSLOG;
	return 0;
}

#endif  // PX_HAVE_RPC

// Fills addr from a dotted address without a lookup, otherwise from the host database. bad_length
// is the message for an address longer than the four bytes that fit, of which the first four are
// kept.
bool resolve(const char *host, struct in_addr *addr, const char *bad_length)
{
	if (inet_aton(host, addr))
		return true;
	struct hostent *hp = gethostbyname(host);
	if (!hp) {
		px_herror_msg("%s", host);
		return false;
	}
	int len = hp->h_length;
	if (len > 4) {
		px_error_msg("%s", bad_length);
		len = 4;
	}
	memcpy(addr, hp->h_addr_list[0], (size_t)len);
	return true;
}

#ifdef PX_HAVE_RPC

// The platform's RPC client.  Where it is a library of its own (glibc
// systems: libtirpc, with Kerberos behind it), it is loaded on the first
// NFS mount, so that no other start of the executable pays for it.
struct rpc_library {
	// The helpers below reach the library through this table, so they compile alike whether it is
	// linked in or loaded at run time.
	struct pmaplist *(*pmap_getmaps)(struct sockaddr_in *);
	u_short (*pmap_getport)(struct sockaddr_in *, u_long, u_long, u_int);
	CLIENT *(*clntudp_create)(struct sockaddr_in *, u_long, u_long, struct timeval, int *);
	CLIENT *(*clnttcp_create)(struct sockaddr_in *, u_long, u_long, int *, u_int, u_int);
	AUTH *(*authunix_create_default)();
	char *(*clnt_spcreateerror)(const char *);
	char *(*clnt_sperror)(CLIENT *, const char *);
	bool_t (*xdr_u_int)(XDR *, u_int *);
	bool_t (*xdr_int)(XDR *, int *);
	bool_t (*xdr_enum)(XDR *, enum_t *);
	bool_t (*xdr_opaque)(XDR *, caddr_t, u_int);
	bool_t (*xdr_bytes)(XDR *, char **, u_int *, u_int);
	bool_t (*xdr_string)(XDR *, char **, u_int);
	int (*bindresvport)(int, struct sockaddr_in *);
};

#ifdef PX_RPC_LIBRARY
const rpc_library *rpc()
{
	static rpc_library lib;
	static int state;  // 0 not tried, 1 loaded, -1 failed
	if (state)
		return state > 0 ? &lib : nullptr;
	// Marked as failed before any work, so each early return leaves it so. Later calls then return
	// null without trying again or repeating the message.
	state = -1;
	void *h = dlopen(PX_RPC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
	if (!h) {
		px_error_msg("NFS needs %s: %s", PX_RPC_LIBRARY, dlerror());
		return nullptr;
	}
	struct {
		const char *name;
		void **slot;
	} names[] = {
		{"pmap_getmaps", (void **)&lib.pmap_getmaps}, {"pmap_getport", (void **)&lib.pmap_getport},
		{"clntudp_create", (void **)&lib.clntudp_create}, {"clnttcp_create", (void **)&lib.clnttcp_create},
		{"authunix_create_default", (void **)&lib.authunix_create_default},
		{"clnt_spcreateerror", (void **)&lib.clnt_spcreateerror}, {"clnt_sperror", (void **)&lib.clnt_sperror},
		{"xdr_u_int", (void **)&lib.xdr_u_int}, {"xdr_int", (void **)&lib.xdr_int},
		{"xdr_enum", (void **)&lib.xdr_enum}, {"xdr_opaque", (void **)&lib.xdr_opaque},
		{"xdr_bytes", (void **)&lib.xdr_bytes}, {"xdr_string", (void **)&lib.xdr_string},
		{"bindresvport", (void **)&lib.bindresvport},
	};
	// One missing symbol fails the whole load; a half-filled table is not handed out.
	for (const auto &n : names) {
		if (!(*n.slot = dlsym(h, n.name))) {
			px_error_msg("NFS needs %s from %s", n.name, PX_RPC_LIBRARY);
			return nullptr;
		}
	}
	state = 1;
	return &lib;
}
#else
const rpc_library *rpc()
{
	// The initializers are positional and must follow the member order of rpc_library.
	static const rpc_library lib = {pmap_getmaps, pmap_getport, clntudp_create, clnttcp_create,
		authunix_create_default, clnt_spcreateerror, clnt_sperror, xdr_u_int, xdr_int, xdr_enum,
		xdr_opaque, xdr_bytes, xdr_string, bindresvport};
	return &lib;
}
#endif

struct mount_reply {
	int status;
	unsigned handle_len;
	unsigned char handle[FHSIZE3];
};

// The reply of MNT version 1 or 2: a status and a 32-byte handle.
bool_t xdr_fhstatus(XDR *x, mount_reply *r)
{
	u_int status;
	if (!rpc()->xdr_u_int(x, &status))
		return FALSE;
	r->status = (int)status;
	// A refusal carries no handle, yet decoding it succeeded. TRUE lets the call count as done,
	// and nfs_mount then reports the status.
	if (status)
		return TRUE;
	r->handle_len = FHSIZE;
	return rpc()->xdr_opaque(x, (char *)r->handle, FHSIZE);
}

// The reply of MNT version 3: a status, a handle of at most 64 bytes (a
// longer one is refused before anything is copied) and the server's
// authentication flavours, which are read and dropped.
bool_t xdr_mountres3(XDR *x, mount_reply *r)
{
	enum_t status;
	if (!rpc()->xdr_enum(x, &status))
		return FALSE;
	r->status = status;
	if (status)
		return TRUE;
	// A non-null pointer makes xdr_bytes fill this array instead of allocating one. FHSIZE3 limits
	// the length to the array's 64 bytes.
	char *handle = (char *)r->handle;
	u_int len = 0;
	if (!rpc()->xdr_bytes(x, &handle, &len, FHSIZE3))
		return FALSE;
	r->handle_len = len;
	u_int flavours;
	// The count comes from the server, so it is capped before it drives the loop.
	if (!rpc()->xdr_u_int(x, &flavours) || flavours > 64)
		return FALSE;
	for (u_int i = 0; i < flavours; i++) {
		int flavour;
		if (!rpc()->xdr_int(x, &flavour))
			return FALSE;
	}
	return TRUE;
}

bool_t xdr_dirpath(XDR *x, char **path)
{
	// A path over MNTPATHLEN bytes makes the encoding fail, which call_mount sees as a failed
	// call.
	return rpc()->xdr_string(x, path, MNTPATHLEN);
}

// The RPC library's message without its leading blanks and colons and
// its trailing line breaks.
void rpc_error(const char *text)
{
	while (*text == ' ' || *text == ':')
		text++;
	std::string t(text);
	while (!t.empty() && t.back() == '\n')
		t.pop_back();
	px_error_msg("%s", t.c_str());
}

struct mount_service {
	unsigned long vers;
	unsigned port;
	unsigned prot;
};

// Picks the mount service among the port mapper's registrations.
mount_service choose_mount_service(const struct sockaddr_in *server, const nfs_options &o,
	int record_version, unsigned long prog)
{
	// Version 3 of the mount service needs record version 4, which has room for its longer
	// handles; a higher request is lowered to the limit.
	unsigned long max_vers = record_version >= 4 ? 3 : 2;
	unsigned long asked = o.mountvers;
	if (asked > max_vers)
		asked = max_vers;
	unsigned wanted_prot = o.tcp ? IPPROTO_TCP : IPPROTO_UDP;
	mount_service best = {0, 0, 0};
	bool found = false;
	struct sockaddr_in pm = *server;
	pm.sin_port = htons(PMAPPORT);
	for (struct pmaplist *p = rpc()->pmap_getmaps(&pm); p; p = p->pml_next) {
		const struct pmap &m = p->pml_map;
		if (m.pm_prog != prog)
			continue;
		// A request for version 3 must match exactly, while 1 or 2 accepts either. With no request
		// the highest usable version wins: 1, 2 and 3 registered for the wanted protocol give 3,
		// or 2 when max_vers is 2. Among equals the later entry replaces the earlier.
		bool version_ok = asked ? (asked > 2 ? m.pm_vers == asked : m.pm_vers <= 2)
			: (!found || m.pm_vers >= best.vers);
		if (!version_ok || m.pm_vers > max_vers || m.pm_prot != wanted_prot)
			continue;
		if (o.mountport && m.pm_port != o.mountport)
			continue;
		best = {m.pm_vers, (unsigned)m.pm_port, (unsigned)m.pm_prot};
		found = true;
	}
	// Nothing suitable was registered, or the port mapper gave no list: fall back to TCP with the
	// requested version and port, or version 1 and port 635.
	if (!found)
		best = {asked ? asked : 1, o.mountport ? o.mountport : 635u, IPPROTO_TCP};
	return best;
}

// CALL_REFUSED is the result a background mount may retry; CALL_FAILED ends the mount at once.
enum call_result { CALL_OK, CALL_REFUSED, CALL_FAILED };

// Makes one MNT call for path. CALL_OK means just that an answer was decoded; the server's verdict
// is in reply->status. Refusals are reported on the first attempt alone, so that a long retry does
// not repeat the message.
call_result call_mount(struct sockaddr_in *server, const mount_service &svc, unsigned long prog,
	const char *path, mount_reply *reply, bool first_attempt)
{
	struct sockaddr_in addr = *server;
	addr.sin_port = htons((uint16_t)svc.port);
	int sock = RPC_ANYSOCK;
	CLIENT *clnt = nullptr;
	if (svc.prot == IPPROTO_UDP) {
		struct timeval retry = {3, 0};
		clnt = rpc()->clntudp_create(&addr, prog, svc.vers, retry, &sock);
		// Reset so that the TCP client opens a socket of its own; TCP is also tried when the UDP
		// client cannot be created.
		if (!clnt)
			sock = RPC_ANYSOCK;
	}
	if (!clnt)
		clnt = rpc()->clnttcp_create(&addr, prog, svc.vers, &sock, 0, 0);
	if (!clnt) {
		if (first_attempt)
			rpc_error(rpc()->clnt_spcreateerror(" "));
		return CALL_REFUSED;
	}
	clnt->cl_auth = rpc()->authunix_create_default();
	// A UDP request is sent again every 3 seconds, and the call as a whole gives up after 20.
	struct timeval total = {20, 0};
	char *dir = (char *)path;
	// Version 3 replies have another layout, so the decoder must follow the version the client was
	// created with.
	xdrproc_t decode = svc.vers == 3 ? (xdrproc_t)xdr_mountres3 : (xdrproc_t)xdr_fhstatus;
	enum clnt_stat st = clnt_call(clnt, MNT_PROC, (xdrproc_t)xdr_dirpath, (caddr_t)&dir, decode,
		(caddr_t)reply, total);
	call_result result = CALL_OK;
	if (st != RPC_SUCCESS) {
		struct rpc_err err;
		clnt_geterr(clnt, &err);
		bool refused = err.re_errno == ECONNREFUSED;
		if (!refused || first_attempt)
			rpc_error(rpc()->clnt_sperror(clnt, " "));
		result = refused ? CALL_REFUSED : CALL_FAILED;
	}
	// Destroying the client does not free the credentials set above, so they go first, while clnt
	// can still be read.
	auth_destroy(clnt->cl_auth);
	clnt_destroy(clnt);
	return result;
}

#endif  // PX_HAVE_RPC

}  // namespace

// device must contain a colon and data must be a valid string, empty if there are no options. The
// steps are: parse, fill the record, get the root handle from the mount service, find the NFS
// port, then mount.
int nfs_mount(const char *device, const char *dir, uint32_t flags, const char *data)
{
	// Worked out on the first call and kept; zero can mark "not yet known" because
	// nfs_record_version does not return it.
	static int record_version;
	if (!record_version)
		record_version = nfs_record_version(get_linux_version_code());

	const char *colon = strchr(device, ':');
	std::string host(device, (size_t)(colon - device));
	const char *path = colon + 1;
	size_t comma = host.find(',');
	if (comma != std::string::npos) {
		// Only the copy is shortened; path still points into device and is unaffected.
		host.resize(comma);
		px_error_msg("warning: multiple hostnames not supported");
	}
	struct sockaddr_in server = {};
	server.sin_family = AF_INET;
	if (!resolve(host.c_str(), &server.sin_addr, "got bad hp->h_length"))
		return -1;

	nfs_options o;
	if (!parse_nfs_options(data, record_version, &o))
		return -1;
	// An exclusive limit: version 3 is accepted with record version 4, and 2 is the highest with
	// older records. Zero, meaning no request, passes.
	unsigned max_vers = record_version >= 4 ? 4 : 3;
	if (o.nfsvers >= max_vers || o.mountvers >= max_vers) {
		px_error_msg("NFSv%d not supported", (int)o.nfsvers);
		return -1;
	}
	// The mount version follows the NFS version unless given: nfsvers=3 asks for 3, nfsvers=2 for
	// 1. The next test lowers a given one that is higher, so mountvers=3 with nfsvers=2 becomes 2.
	if (o.nfsvers && !o.mountvers)
		o.mountvers = o.nfsvers > 2 ? o.nfsvers : 1;
	if (o.nfsvers && o.mountvers > o.nfsvers)
		o.mountvers = o.nfsvers;
	if (!o.timeo)
		o.timeo = o.tcp ? 70 : 7;

	nfs_mount_record rec;
	// Clears padding and the fields not set below, such as bsize, before the record goes to the
	// kernel.
	memset(&rec, 0, sizeof rec);
	rec.version = record_version;
	rec.flags = (o.soft ? NFS_SOFT : 0) | (o.intr ? NFS_INTR : 0) | (o.posix ? NFS_POSIX : 0) |
		(o.nocto ? NFS_NOCTO : 0) | (o.noac ? NFS_NOAC : 0);
	if (record_version >= 2 && o.tcp)
		rec.flags |= NFS_TCP;
	if (record_version >= 3 && o.nolock)
		rec.flags |= NFS_NONLM;
	rec.rsize = (int32_t)o.rsize;
	rec.wsize = (int32_t)o.wsize;
	rec.timeo = (int32_t)o.timeo;
	rec.retrans = (int32_t)o.retrans;
	rec.acregmin = (int32_t)o.acregmin;
	rec.acregmax = (int32_t)o.acregmax;
	rec.acdirmin = (int32_t)o.acdirmin;
	rec.acdirmax = (int32_t)o.acdirmax;
	rec.namlen = (int32_t)o.namlen;
	snprintf(rec.hostname, sizeof rec.hostname, "%s", host.c_str());

	// A remount does not contact the server, so the record goes out with no socket, address or
	// root handle.
	if (flags & MS_REMOUNT)
		return mount_attempt(device, dir, "nfs", flags, &rec) == 0 ? 0 :
			(px_error_msg("mounting %s on %s failed", device, dir), -1);

#ifdef PX_HAVE_RPC
	// The helpers use rpc() without testing it, so this check must come before the first of them.
	if (!rpc())
		return -1;
	// The mount service may live on another host; NFS traffic itself still goes to server.
	struct sockaddr_in mount_server = server;
	if (!o.mounthost.empty()) {
		mount_server.sin_addr = {};
		const char *mh = o.mounthost.c_str();
		// A leading digit is taken to mean a dotted address, which is converted without a lookup.
		if (mh[0] >= '0' && mh[0] <= '9') {
			mount_server.sin_addr.s_addr = inet_addr(mh);
		} else if (!resolve(mh, &mount_server.sin_addr, "got bad hp->h_length?")) {
			return -1;
		}
	}

	bool daemonized = false;
	unsigned long prog = o.mountprog ? o.mountprog : (unsigned long)MOUNT_PROGRAM;
	// retry counts minutes; the default of 10000 gives 600000 seconds, just under seven days.
	time_t deadline = time(nullptr) + (time_t)o.retry * 60;
	time_t prev = 0, last = 0;
	mount_reply reply = {};
	mount_service svc = {};
	for (int attempt = 1;; attempt++) {
		// The first two attempts follow each other at once; after that,
		// two attempts less than 30 seconds apart mean a pause.
		if (attempt > 2 && last - prev < 30)
			sleep(30);
		svc = choose_mount_service(&mount_server, o, record_version, prog);
		call_result r = call_mount(&mount_server, svc, prog, path, &reply, attempt == 1);
		prev = last;
		last = time(nullptr);
		if (r == CALL_OK)
			break;
		if (r == CALL_FAILED)
			return -1;
		// A foreground mount gets a single attempt; retry matters for bg alone.
		if (!o.bg)
			return -1;
		// The fork comes after the first failure, so that failure's message still reaches the
		// caller's terminal.
		if (daemonize(&daemonized) < 0) {
			px_perror_msg("fork");
			return -1;
		}
		if (last >= deadline)
			return -1;
	}
	if (reply.status) {
		px_error_msg("%s:%s failed, reason given by server: %s", host.c_str(), path,
			nfs_strerror(reply.status));
		return -1;
	}
	// handle_len is at most 64 here, as xdr_mountres3 enforces, so the copy fits root.data.
	if (svc.vers == 3) {
		rec.root.size = (uint16_t)reply.handle_len;
		memcpy(rec.root.data, reply.handle, reply.handle_len);
		rec.flags |= NFS_VER3;
	} else {
		memcpy(rec.old_root, reply.handle, FHSIZE);
		rec.root.size = FHSIZE;
		memcpy(rec.root.data, reply.handle, FHSIZE);
	}

	if (o.tcp && record_version < 3) {
		px_error_msg("NFS over TCP is not supported");
		return -1;
	}
	int fd = socket(AF_INET, o.tcp ? SOCK_STREAM : SOCK_DGRAM, o.tcp ? IPPROTO_TCP : IPPROTO_UDP);
	if (fd < 0) {
		px_perror_msg("nfs socket");
		return -1;
	}
	// Binds to a reserved port, since NFS servers commonly refuse requests from ports of 1024 and
	// up.
	if (rpc()->bindresvport(fd, nullptr) < 0) {
		px_perror_msg("nfs bindresvport");
		close(fd);
		return -1;
	}
	unsigned port = o.port;
	// An explicit port skips the port mapper; if the mapper knows none, the standard NFS port 2049
	// is used.
	if (!port) {
		struct sockaddr_in pm = server;
		pm.sin_port = htons(PMAPPORT);
		unsigned long vers = o.mountvers > 2 ? o.mountvers : 2;
		port = rpc()->pmap_getport(&pm, o.nfsprog, vers, o.tcp ? IPPROTO_TCP : IPPROTO_UDP);
		if (!port)
			port = 2049;
	}
	rec.fd = fd;
	rec.addr = server;
	rec.addr.sin_port = htons((uint16_t)port);

	if (o.bg) {
		// Waits without limit for the mount point to appear, pausing 1, 2, 4, 8, 16 and then 30
		// seconds each time.
		for (unsigned pause = 1; !directory_exists(dir); pause = pause * 2 > 30 ? 30 : pause * 2) {
			if (daemonize(&daemonized) < 0) {
				px_perror_msg("fork");
				close(fd);
				return -1;
			}
			sleep(pause);
		}
	}
	int rc = mount_attempt(device, dir, "nfs", flags, &rec);
	// The record names this descriptor, so it must stay open until the mount call has returned.
	close(fd);
	if (rc != 0) {
		px_error_msg("mounting %s on %s failed", device, dir);
		return -1;
	}
	return 0;
#else
	(void)path;
	px_error_msg("NFS support is not built in");
	return -1;
#endif
}
