// modprobe, lsmod and rmmod on the host.  This host's kernel loads no
// modules, so each case runs in a mount namespace with a module tree and
// configuration of its own, Plexora's insmod and rmmod first in the search
// path, and strace making the kernel's module calls succeed (or fail as
// the case needs) while it shows what was asked.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/run.h"

namespace {

struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

bool have(const char *exe)
{
	return access(exe, X_OK) == 0;
}

// The tree: modules a -> b -> c, my_mod, e100 and a relative path as
// today's tools write them; /etc overlaid; insmod and rmmod in $T/bin
// log their arguments and run Plexora's.
const char lab[] = R"(
set -u
R=$(uname -r)
mount -t tmpfs none /lib/modules
mkdir -p /lib/modules/$R/kernel $T/upper $T/work $T/bin
for m in a b c my_mod e100 d; do echo "module $m" > /lib/modules/$R/kernel/$m.ko; done
cat > /lib/modules/$R/modules.dep <<EOF
/lib/modules/$R/kernel/a.ko: /lib/modules/$R/kernel/b.ko \
 /lib/modules/$R/kernel/c.ko
/lib/modules/$R/kernel/b.ko: /lib/modules/$R/kernel/c.ko
/lib/modules/$R/kernel/c.ko:
/lib/modules/$R/kernel/my_mod.ko:
/lib/modules/$R/kernel/e100.ko:
kernel/d.ko: kernel/c.ko
EOF
mount -t overlay -o lowerdir=/etc,upperdir=$T/upper,workdir=$T/work overlay /etc
rm -f /etc/modprobe.conf /etc/modules.conf /etc/conf.modules
cat > /etc/modprobe.conf <<EOF
# comments go
options a x=1 'y=two words' "q=\"in\"" esc=\n
alias eth0 e100
options e100 debug=1
alias net-pf-10 off
alias bad-alias
include /etc/modprobe.conf
EOF
for tool in insmod rmmod; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >> %s/log\nexec %s %s "$@"\n' $tool $T "$PX" $tool > $T/bin/$tool
  chmod 755 $T/bin/$tool
done
export PATH=$T/bin:$PATH
: > $T/log
trace() { strace -f -qq -o $T/strace -e trace=init_module,delete_module "$@"; }
)";

run_result in_lab(const std::string &script, const std::string &dir)
{
	const char *emu = getenv("PLEXORA_EMULATOR");
	run_options opts;
	opts.exe = "/usr/bin/unshare";
	opts.env = {"PX=" + std::string(emu ? emu : "") + " " + px_binary(), "T=" + dir};
	opts.timeout_ms = 60000;
	return px_run({"unshare", "--mount", "--propagation", "private", "sh", "-c", std::string(lab) + script},
		opts);
}

#define NEEDS_LAB() \
	do { \
		if (!px_is_root()) \
			GTEST_SKIP() << "needs root for mount namespaces"; \
		if (!have("/usr/bin/strace")) \
			GTEST_SKIP() << "needs strace"; \
	} while (0)

struct lab_case {
	const char *name;
	const char *script;
	const char *log;        // what insmod and rmmod were started with
	const char *out;        // a piece of standard output and error, or ""
	int status;
};

const lab_case modprobe_cases[] = {
	{"dependencies first, with options from the file and the command line",
		"trace -e inject=init_module:retval=0 $PX modprobe a z=3; echo status=$?",
		"insmod /lib/modules/R/kernel/c.ko\ninsmod /lib/modules/R/kernel/b.ko\n"
		"insmod /lib/modules/R/kernel/a.ko x=1 y=two words q=\"in\" esc=\\n z=3\n",
		"status=0", 0},
	{"- and _ alike", "trace -e inject=init_module:retval=0 $PX modprobe my-mod",
		"insmod /lib/modules/R/kernel/my_mod.ko\n", "", 0},
	{"an alias with options", "trace -e inject=init_module:retval=0 $PX modprobe -v eth0 speed=10",
		"insmod -v /lib/modules/R/kernel/e100.ko debug=1 speed=10\n", "Loading module e100\n", 0},
	{"a relative path in modules.dep", "trace -e inject=init_module:retval=0 $PX modprobe d",
		"insmod /lib/modules/R/kernel/c.ko\ninsmod /lib/modules/R/kernel/d.ko\n", "", 0},
	{"an alias to off", "$PX modprobe net-pf-10; echo status=$?", "", "status=0", 0},
	{"-n -v prints and runs nothing", "$PX modprobe -n -v a",
		"", "Loading module c\nLoading module b\nLoading module a\n", 0},
	{"a failing insmod", "$PX modprobe c", "insmod /lib/modules/R/kernel/c.ko\n",
		"modprobe: failed to load module c", 1},
	{"not found", "$PX modprobe nosuch", "", "modprobe: module nosuch not found", 1},
	{"no module", "$PX modprobe", "", "no module or pattern provided", 1},
	{"-l and -t", "$PX modprobe -l; echo l=$?; $PX modprobe -t x a", "", "l=0\n", 1},
	{"removal, the requested module first",
		"trace -e inject=delete_module:retval=0 $PX modprobe -r a; echo status=$?",
		"rmmod a\nrmmod b\nrmmod c\n", "status=0", 0},
};

TEST(Modprobe, ModuleTreesInNamespaces)
{
	NEEDS_LAB();
	for (const lab_case &c : modprobe_cases) {
		SCOPED_TRACE(c.name);
		// qemu-user answers the module calls itself (ENOSYS): the host's
		// strace never sees them to make them succeed.
		if (px_emulated() && strstr(c.script, "trace "))
			continue;
		temp_dir d;
		run_result r = in_lab(std::string(c.script) + "\n", d.path);
		std::string log = px_read_file(d.path + "/log");
		// The release in the paths stands as R.
		std::string release = px_run({"uname", "-r"}, [] {
			run_options o;
			o.exe = "/usr/bin/uname";
			return o;
		}()).out;
		while (!release.empty() && release.back() == '\n')
			release.pop_back();
		for (size_t at; !release.empty() && (at = log.find(release)) != std::string::npos;)
			log.replace(at, release.size(), "R");
		EXPECT_EQ(log, c.log) << r.out << r.err;
		std::string all = r.out + r.err;
		EXPECT_NE(all.find(c.out), std::string::npos) << all;
		if (c.status)
			EXPECT_NE(r.status, 0) << all;
		else
			EXPECT_EQ(r.status, 0) << all;
	}
	// -t ends with its own message.
	temp_dir d;
	run_result t = in_lab("$PX modprobe -t x a\n", d.path);
	EXPECT_NE(t.err.find("-t and -C not supported"), std::string::npos) << t.err;
	run_result q = in_lab("echo \"options a 'open\" >> /etc/modprobe.conf; $PX modprobe -n a\n", d.path);
	EXPECT_NE(q.err.find("unterminated (single or double) quote in options list: 'open"), std::string::npos)
		<< q.err;
}

TEST(Lsmod, TaintStateAndTheKernelsList)
{
	NEEDS_LAB();
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "the sanitizer's runtime reads the real /proc, which this test replaces";
#endif
	const struct {
		const char *taint;   // "" for no taint file
		const char *header;
	} cases[] = {
		{"0", "Module                  Size  Used by    Not tainted\n"},
		{"1", "Module                  Size  Used by    Tainted: P  \n"},
		{"3", "Module                  Size  Used by    Tainted: PF \n"},
		{"4", "Module                  Size  Used by    Tainted: G S\n"},
		{"7", "Module                  Size  Used by    Tainted: PFS\n"},
		{"", "Module                  Size  Used by    Not tainted\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.taint);
		temp_dir d;
		std::string script = "mount -t tmpfs none /proc; mkdir -p /proc/sys/kernel;"
			"printf '8021q 24576 0 - Live 0xffffffffc0200000\\ngarp 16384 1 8021q, Live 0x0\\n' > /proc/modules;" +
			std::string(*c.taint ? "echo " + std::string(c.taint) + " > /proc/sys/kernel/tainted;" : "") +
			"$PX lsmod\n";
		run_result r = in_lab(script, d.path);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, std::string(c.header) +
			"8021q 24576 0 - Live 0xffffffffc0200000\ngarp 16384 1 8021q, Live 0x0\n");
	}
	temp_dir d;
	run_result none = in_lab("mount -t tmpfs none /proc; $PX lsmod\n", d.path);
	EXPECT_EQ(none.status, 1);
}

TEST(Rmmod, NamesFlagsAndFailures)
{
	NEEDS_LAB();
	temp_dir d;
	run_result r = in_lab(
		"trace -e inject=delete_module:error=ENOENT:when=1 $PX rmmod /lib/x/usb-storage.ko b.o; echo status=$?\n"
		"sed 's/^[0-9]* *//' $T/strace | tr -s ' '\n"
		"trace -e inject=delete_module:retval=0 $PX rmmod -w -f c; sed 's/^[0-9]* *//' $T/strace | tr -s ' '\n"
		"trace -e inject=delete_module:error=EFAULT $PX rmmod -a; echo all=$?\n"
		"$PX rmmod $(printf 'n%.0s' $(seq 70)); echo long=$?\n"
		"$PX rmmod; echo none=$?\n", d.path);
	EXPECT_NE(r.out.find("status=1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("long=1\n"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("module name too long"), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("none=1\n"), std::string::npos) << r.out;
	if (px_emulated())
		GTEST_SKIP() << "qemu-user has no delete_module for the target (it answers ENOSYS itself): strace cannot see or answer it";
	EXPECT_NE(r.err.find("rmmod: /lib/x/usb-storage.ko: No such file or directory"), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("delete_module(\"usb_storage\", "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("delete_module(\"b\", "), std::string::npos) << "b is still tried\n" << r.out;
	EXPECT_NE(r.err.find("rmmod: b.o: "), std::string::npos) << r.err;
	// The flags as this host's strace spells them (O_EXCL has no name for
	// this call); an emulated target's values are its own.
	if (!px_emulated()) {
		EXPECT_NE(r.out.find("delete_module(\"usb_storage\", O_NONBLOCK|0x80) = -1 ENOENT"), std::string::npos)
			<< r.out;
		EXPECT_NE(r.out.find("delete_module(\"c\", O_TRUNC|0x80) = 0 (INJECTED)"), std::string::npos) << r.out;
	}
	EXPECT_NE(r.out.find("all=0\n"), std::string::npos) << r.out;
}

}  // namespace
