// mount over NFS against a real server: rpcbind and nfs-ganesha on the
// loopback of a network namespace made for the test.  The port mapper
// query and the MOUNT calls go over the wire for real; this host's kernel
// has no NFS client, so the final mount call fails here (the kernel side
// is tested in the virtual machine), or is made to succeed by strace to
// see the call that was made.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/run.h"

namespace {

bool have(const char *exe)
{
	return access(exe, X_OK) == 0;
}

struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

// The server's start and stop around a test script, in a network namespace
// with a private /run (rpcbind's socket lives there).  Both servers are
// stopped by their process ids, and waited for.
const char server_script[] = R"(
mount -t tmpfs tmpfs /run
cat > $T/ganesha.conf <<EOF
NFS_CORE_PARAM { Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; }
EXPORT { Export_Id = 1; Path = $T/export; Pseudo = $T/export; Protocols = 3;
  Transports = TCP, UDP; Access_Type = RW; Squash = No_Root_Squash;
  FSAL { Name = VFS; } CLIENT { Clients = *; Access_Type = RW; } }
EOF
mkdir -p $T/export $T/mnt; echo hello > $T/export/file
rpcbind -f -w & RB=$!
ganesha.nfsd -F -f $T/ganesha.conf -L $T/ganesha.log -p $T/ganesha.pid & GN=$!
stop() {
  kill $GN $RB 2>/dev/null
  for i in $(seq 200); do kill -0 $GN 2>/dev/null || kill -0 $RB 2>/dev/null || break; sleep 0.05; done
  kill -9 $GN $RB 2>/dev/null; wait
}
trap stop EXIT
up=
for i in $(seq 600); do
  if rpcinfo -p 127.0.0.1 2>/dev/null | grep -q ' 3   tcp .*mountd'; then up=1; break; fi
  sleep 0.05
done
[ -n "$up" ] || { echo "the NFS server never registered its mount service"; exit 99; }
)";

run_result with_server(const std::string &test_script)
{
	temp_dir d;
	std::string ns = "pxnfs" + std::to_string(getpid());
	std::string create = "ip netns add " + ns + " && ip -n " + ns + " link set lo up";
	if (system(create.c_str()) != 0)
		return {};
	const char *emu = getenv("PLEXORA_EMULATOR");
	run_options opts;
	opts.exe = "/usr/sbin/ip";
	opts.env = {"PX=" + std::string(emu ? emu : "") + " " + px_binary(), "T=" + d.path};
	opts.timeout_ms = 120000;
	run_result r = px_run({"ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private",
		"sh", "-uc", std::string(server_script) + test_script}, opts);
	system(("ip netns delete " + ns).c_str());
	return r;
}

// Builds for a C library without an RPC client say so: the MIPS cross
// sysroot has none, and Debian 12 carries no big-endian mips packages, so
// libtirpc cannot be added to it as a foreign-architecture package.
bool nfs_built_in()
{
	run_result r = px_run({"mount", "-o", "tcp", "127.0.0.1:/x", "/nonexistent"});
	return r.err.find("NFS support is not built in") == std::string::npos;
}

#define NEEDS_SERVER() \
	do { \
		if (!px_is_root()) \
			GTEST_SKIP() << "needs root for namespaces"; \
		if (!nfs_built_in()) \
			GTEST_SKIP() << "this build has no RPC client library: Debian 12 has no libtirpc-dev:mips for the cross sysroot"; \
		if (!have("/usr/bin/ganesha.nfsd") || !have("/usr/sbin/rpcbind") || !have("/usr/sbin/rpcinfo")) \
			GTEST_SKIP() << "needs rpcbind and nfs-ganesha"; \
	} while (0)

TEST(NfsMount, AgainstGanesha)
{
	NEEDS_SERVER();
	run_result r = with_server(R"(
echo "== mount"
$PX mount -o proto=tcp,nolock,vers=3 127.0.0.1:$T/export $T/mnt; echo status=$?
echo "== refused path"
$PX mount -o proto=tcp 127.0.0.1:/not/exported $T/mnt; echo status=$?
echo "== the call the kernel gets"
strace -qq -e trace=mount -e inject=mount:retval=0 $PX mount -t nfs -o tcp,vers=3,soft 127.0.0.1:$T/export $T/mnt 2>&1; echo status=$?
echo "== mountvers 1 over udp"
$PX mount -o mountvers=1,udp 127.0.0.1:$T/export $T/mnt 2>&1; echo status=$?
)");
	ASSERT_NE(r.status, 99) << r.out;
	std::string out = r.out + r.err;
	// The server answered the MOUNT call; the kernel here has no NFS.
	EXPECT_NE(out.find("== mount\nstatus=1\n"), std::string::npos) << out;
	EXPECT_NE(r.err.find("mounting 127.0.0.1:"), std::string::npos) << out;
	EXPECT_NE(r.err.find("127.0.0.1:/not/exported failed, reason given by server: "), std::string::npos) << out;
	EXPECT_NE(out.find("\"nfs\", MS_SILENT, \"\\4\") = 0 (INJECTED)\nstatus=0\n"), std::string::npos) << out;
	// This server registers MOUNT version 1 but serves no call of it: the
	// RPC library's text, trimmed, is the message.
	EXPECT_NE(out.find("== mountvers 1 over udp\nmount: RPC: Procedure unavailable\nstatus=1\n"),
		std::string::npos) << out;
}

// A server that refuses: in the background the parent answers at once and
// the child retries alone; in the foreground the mount fails.
TEST(NfsMount, RefusedConnection)
{
	NEEDS_SERVER();
	run_result r = with_server(R"(
kill $GN; wait $GN 2>/dev/null
echo "== fg"
$PX mount -o tcp,retry=0 127.0.0.1:$T/export $T/mnt; echo status=$?
echo "== bg"
$PX mount -o tcp,bg,retry=0 127.0.0.1:$T/export $T/mnt; echo status=$?
)");
	ASSERT_NE(r.status, 99) << r.out;
	EXPECT_NE(r.out.find("== fg\nstatus=1\n"), std::string::npos) << r.out << r.err;
	EXPECT_NE(r.out.find("== bg\nstatus=0\n"), std::string::npos) << r.out << r.err;
	EXPECT_FALSE(r.timed_out);
}

}  // namespace
