// The kernel half of an NFS mount: the virtual machine's NFS client takes
// the binary mount record Plexora's mount builds.  rpcbind and nfs-ganesha
// run in a network namespace made for the test, and qemu runs in the same
// namespace with its user-mode network, so the machine reaches them at
// 10.0.2.2 and nothing else.  Inside, Plexora's modprobe loads the network
// card and the NFS client, ifconfig brings the interface up, and mount
// mounts the export over TCP; a file written on the server is read back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "tests/support/vm_harness.h"
#include "tests/support/wait.h"

namespace {

bool have(const char *exe)
{
	return access(exe, X_OK) == 0;
}

// The server, running until stopped: a private /run for rpcbind's socket,
// both daemons stopped by their process ids when the script is ended.
const char server_script[] = R"(
mount -t tmpfs tmpfs /run
cat > $T/ganesha.conf <<EOF
NFS_CORE_PARAM { Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; }
EXPORT { Export_Id = 1; Path = $T/export; Pseudo = $T/export; Protocols = 3;
  Transports = TCP; Access_Type = RW; Squash = No_Root_Squash;
  FSAL { Name = VFS; } CLIENT { Clients = *; Access_Type = RW; } }
EOF
rpcbind -f -w & RB=$!
ganesha.nfsd -F -f $T/ganesha.conf -L $T/ganesha.log -p $T/ganesha.pid & GN=$!
trap 'kill $GN $RB; wait; exit 0' TERM
for i in $(seq 600); do
  rpcinfo -p 127.0.0.1 2>/dev/null | grep -q ' 3   tcp .*mountd' && { touch $T/ready; break; }
  sleep 0.05
done
wait
)";

struct nfs_server {
	std::string ns, dir;
	pid_t pid = -1;
	bool start()
	{
		ns = "pxnfsvm" + std::to_string(getpid());
		dir = px_make_temp_dir();
		chmod(dir.c_str(), 0755);
		mkdir((dir + "/export").c_str(), 0777);
		px_write_file(dir + "/export/file", "served over nfs\n");
		if (system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up").c_str()) != 0)
			return false;
		pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			setenv("T", dir.c_str(), 1);
			execlp("ip", "ip", "netns", "exec", ns.c_str(), "unshare", "--mount", "--propagation", "private",
				"sh", "-c", server_script, (char *)nullptr);
			_exit(127);
		}
		return wait_until([&] { return access((dir + "/ready").c_str(), F_OK) == 0; }, 60000);
	}
	~nfs_server()
	{
		if (pid > 0) {
			kill(-pid, SIGTERM);
			bool gone = wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 20000);
			if (!gone) {
				kill(-pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
		if (!ns.empty())
			system(("ip netns delete " + ns + " 2>/dev/null").c_str());
		if (!dir.empty())
			px_remove_tree(dir);
	}
};

TEST(NfsVm, KernelMountsTheRecordAndReadsAFile)
{
	VM_REQUIREMENTS();
	if (!px_is_root())
		GTEST_SKIP() << "needs root for a network namespace";
	if (!have("/usr/bin/ganesha.nfsd") || !have("/usr/sbin/rpcbind"))
		GTEST_SKIP() << "needs rpcbind and nfs-ganesha";
	for (const char *tool : {"ifconfig", "modprobe"})
		if (px_run({tool, "--help"}).err.find("not built in this version") != std::string::npos)
			GTEST_SKIP() << tool << " is not built in this version";
	nfs_server server;
	ASSERT_TRUE(server.start()) << "the NFS server never registered its mount service";

	vm m;
	vm_options o;
	o.wrapper = {"ip", "netns", "exec", server.ns};
	o.qemu_args = {"-nic", "user,model=e1000"};
	o.memory_mb = 384;
	ASSERT_TRUE(m.boot(o)) << m.describe();
	ASSERT_TRUE(m.shell()) << m.describe();
	std::string out;
	int status = -1;
	ASSERT_TRUE(m.run("modprobe e1000 && modprobe nfsv3", &out, &status, 60000)) << m.describe();
	ASSERT_EQ(status, 0) << out;
	ASSERT_TRUE(m.run("ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up", &out, &status)) << m.describe();
	ASSERT_EQ(status, 0) << out;
	ASSERT_TRUE(m.run("mkdir -p /mnt/n && mount -o tcp,nolock,vers=3 10.0.2.2:" + server.dir +
		"/export /mnt/n", &out, &status, 90000)) << m.describe();
	ASSERT_EQ(status, 0) << out;
	ASSERT_TRUE(m.run("cat /mnt/n/file; mount -t nfs", &out, &status)) << m.describe();
	EXPECT_EQ(out.rfind("served over nfs\n", 0), 0u) << out;
	EXPECT_NE(out.find("10.0.2.2:" + server.dir + "/export on /mnt/n type nfs ("), std::string::npos) << out;
	ASSERT_TRUE(m.run("umount /mnt/n; mount -t nfs | grep -c .", &out, &status)) << m.describe();
	EXPECT_EQ(out, "0\n");
	EXPECT_EQ(m.power_off(), vm_end::power_off) << m.describe();
}

}  // namespace
