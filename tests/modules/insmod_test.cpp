// insmod over the old kernel interface, against a double of the kernel's
// module calls: query_module is served from a fixture (the kernel's own
// exports and two loaded modules), and the created module, the image given
// to init_module and every removal are recorded.  The module is a real MIPS
// object made by the cross compiler; the image's record, export table and
// dependency table are read back from the recorded bytes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modules/kernel.h"
#include "modules/modobj.h"
#include "tests/support/run.h"

// Runs insmod_main in a forked child whose px_ kernel calls are the replacements defined here, so
// no real module is touched. The tests fill the global k first. The child inherits it at the fork
// and the replacements answer from it. Memory changed in the child is lost to the parent, so the
// calls append what they receive to files in k.record_dir. run_insmod gathers these files into a
// result once the child has ended, and the tests then follow addresses through the recorded image
// by subtracting the load address.
int insmod_main(int argc, char **argv);

namespace {

// A loaded module as the queries report it. The address is also what the new module's dependency
// table must hold for it.
struct fake_module {
	std::string name;
	uint32_t addr;
	std::vector<std::pair<std::string, uint32_t>> symbols;
};

// The kernel as the double shows it; set before each run.
struct kernel_double {
	const char *release = "2.4.31";
	bool old_calls = true;
	std::vector<std::pair<std::string, uint32_t>> exports;
	std::vector<fake_module> modules;
	// The load address insmod links for. The link test subtracts the same number as its base, so
	// the two must agree.
	unsigned long create_addr = 0xc0300000;
	int create_errno = 0;
	int init_errno = 0;
	// Set by run_insmod before the fork. The replacements have nowhere to record without it.
	std::string record_dir;
} k;

// Appending makes repeated calls visible: two init calls would leave "mymodmymod", and the
// comparison with "mymod" would fail.
void append_file(const std::string &name, const void *data, size_t size)
{
	FILE *f = fopen((k.record_dir + "/" + name).c_str(), "ab");
	if (f) {
		fwrite(data, 1, size, f);
		fclose(f);
	}
}

// The symbol table as query_module returns it: (value, name offset) pairs,
// then the names.
int symbol_table(const std::vector<std::pair<std::string, uint32_t>> &syms, void *buf, size_t bufsize,
	size_t *ret)
{
	// Eight bytes a symbol plus each name with its NUL. The three exports of SetUp need 24 + 7 +
	// 22 + 7 = 60 bytes, with names at offsets 24, 31 and 53.
	size_t need = 8 * syms.size();
	for (const auto &s : syms)
		need += s.first.size() + 1;
	// A short buffer gets the needed byte count in *ret, so the caller can try again with enough
	// room. On success *ret is the number of symbols instead.
	if (need > bufsize) {
		*ret = need;
		errno = ENOSPC;
		return -1;
	}
	uint32_t *pairs = (uint32_t *)buf;
	size_t at = 8 * syms.size();
	for (size_t i = 0; i < syms.size(); i++) {
		pairs[2 * i] = syms[i].second;
		// Offsets count from the start of the buffer, not from the start of the names.
		pairs[2 * i + 1] = (uint32_t)at;
		memcpy((char *)buf + at, syms[i].first.c_str(), syms[i].first.size() + 1);
		at += syms[i].first.size() + 1;
	}
	*ret = syms.size();
	return 0;
}

}  // namespace

int px_uname(struct utsname *u)
{
	memset(u, 0, sizeof *u);
	snprintf(u->release, sizeof u->release, "%s", k.release);
	return 0;
}

int px_query_module(const char *name, int which, void *buf, size_t bufsize, size_t *ret)
{
	if (!k.old_calls) {
		errno = ENOSYS;
		return -1;
	}
	// Request 0 only tells whether the old interface exists; buf and ret stay untouched.
	if (which == 0)
		return 0;
	if (which == QM_MODULES) {
		// The names lie one after another, each with its NUL: "helper" and "other" take 7 + 6 = 13
		// bytes, and *ret becomes 2.
		std::string names;
		for (const fake_module &m : k.modules)
			names += m.name + '\0';
		if (names.size() > bufsize) {
			*ret = names.size();
			errno = ENOSPC;
			return -1;
		}
		memcpy(buf, names.data(), names.size());
		*ret = k.modules.size();
		return 0;
	}
	// A null name means the kernel's own exports. This has to come before the loop, which compares
	// name with a std::string and cannot take null.
	if (which == QM_SYMBOLS && !name)
		return symbol_table(k.exports, buf, bufsize, ret);
	for (const fake_module &m : k.modules) {
		if (m.name != name)
			continue;
		if (which == QM_INFO) {
			uint32_t info[4] = {m.addr, 4096, 0, 1};
			memcpy(buf, info, sizeof info);
			return 0;
		}
		if (which == QM_SYMBOLS)
			return symbol_table(m.symbols, buf, bufsize, ret);
	}
	// Reached for a name that is not loaded, and for a request that is not served for a loaded
	// module.
	errno = ENOENT;
	return -1;
}

unsigned long px_create_module(const char *name, size_t size)
{
	// Recorded before the failure check, so an empty record proves that creation was not even
	// tried.
	std::string line = std::string(name) + " " + std::to_string(size) + "\n";
	append_file("create", line.data(), line.size());
	if (k.create_errno) {
		errno = k.create_errno;
		return (unsigned long)-1;
	}
	return k.create_addr;
}

int px_init_module_image(const char *name, const void *image, size_t size)
{
	// The image is kept even when the call is set to fail.
	append_file("image", image, size);
	append_file("init", name, strlen(name));
	if (k.init_errno) {
		errno = k.init_errno;
		return -1;
	}
	return 0;
}

int px_init_module_file(const void *, unsigned long, const char *)
{
	errno = ENOSYS;
	return -1;
}

int px_delete_module(const char *name, unsigned)
{
	std::string line = std::string(name ? name : "(all)") + "\n";
	append_file("delete", line.data(), line.size());
	return 0;
}

namespace {

struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

// LICENCE and NO_GPL_ONLY come from the command line in build(). The call of mod_helper creates
// the one dependency. The parameter strings set the limits tested below: "4-5h" takes four or five
// shorts, and "c8" seven characters plus the NUL.
const char module_source[] = R"(
extern int printk(const char *, ...);
extern int mod_helper(int);
#ifndef NO_GPL_ONLY
extern int gpl_only_func(void);
#else
#define gpl_only_func() 0
#endif
int debug = 0;
short speeds[5];
char name[8] = "none";
char *label;
char big[2000];
#define INFO(n, t) static const char info_##n[] __attribute__((section(".modinfo"), used)) = t
INFO(l, "license=" LICENCE);
INFO(a, "parm_debug=i");
INFO(b, "parm_speeds=4-5h");
INFO(c, "parm_name=c8");
INFO(d, "parm_label=s");
INFO(e, "parm_big=c2000");
int exported_thing(void) { return debug; }
int init_module(void) { printk("hi %d\n", debug); return mod_helper(speeds[0]) + gpl_only_func(); }
void cleanup_module(void) {}
)";

// What one run left behind. A call that was not made leaves its string empty.
struct result {
	int status = -1;
	std::string out, err;
	std::string create, init, remove;
	std::string image;
};

// Runs insmod_main in a child against the double.  With a taint file, the
// child gets a mount namespace in which it stands over the kernel's.
result run_insmod(const std::vector<std::string> &args, const std::string &dir,
	const std::string &taint_file = "")
{
	k.record_dir = dir + "/rec";
	// Clears the records of the run before, since append_file would otherwise add to them.
	px_remove_tree(k.record_dir);
	mkdir(k.record_dir.c_str(), 0755);
	// Empties the stdio buffers before the fork, or the child would print the parent's pending
	// output a second time.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		// A hung insmod is ended by SIGALRM and shows as status 128 + 14 = 142.
		alarm(30);
		int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(out, 1);
		dup2(err, 2);
		if (!taint_file.empty()) {
			// Private propagation keeps the bind mount inside the child's namespace, and it
			// vanishes with the child. Status 99 tells a failed setup from insmod's own statuses.
			if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
				mount(taint_file.c_str(), "/proc/sys/kernel/tainted", nullptr, MS_BIND, nullptr) != 0)
				_exit(99);
		}
		std::vector<std::string> words = {"insmod"};
		words.insert(words.end(), args.begin(), args.end());
		std::vector<char *> argv;
		// The pointers refer to the strings in words, which must not grow or change from here on.
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		int rc = insmod_main((int)words.size(), argv.data());
		// _exit does not flush stdio, so messages still buffered would be missing from the out and
		// err files. It is used because the test program's exit handlers belong to the parent.
		fflush(nullptr);
		_exit(rc);
	}
	result r;
	int st;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	r.out = px_read_file(dir + "/out");
	r.err = px_read_file(dir + "/err");
	r.create = px_read_file(k.record_dir + "/create");
	r.init = px_read_file(k.record_dir + "/init");
	r.remove = px_read_file(k.record_dir + "/delete");
	r.image = px_read_file(k.record_dir + "/image");
	return r;
}

// An offset past the end gives a value that no test expects, so a bad address fails a comparison.
uint32_t word_at(const std::string &image, uint32_t offset)
{
	if (offset + 4 > image.size())
		return 0xdeadbeef;
	return modobj_get32((const unsigned char *)image.data() + offset);
}

// The exports of the image: name -> value, from the record's table.
std::map<std::string, uint32_t> exports_of(const std::string &image, uint32_t base)
{
	// Word 24 of the record is the number of exports and word 32 the table's address. Entries are
	// a value and a name address, eight bytes together. With base 0xc0300000, a table at
	// 0xc0300200 starts at image offset 0x200. A zero table address gives an empty map, and names
	// outside the image are left out.
	std::map<std::string, uint32_t> out;
	uint32_t n = word_at(image, 24), table = word_at(image, 32);
	for (uint32_t i = 0; i < n && table; i++) {
		uint32_t value = word_at(image, table - base + 8 * i);
		uint32_t name = word_at(image, table - base + 8 * i + 4);
		if (name >= base && name - base < image.size())
			out[image.c_str() + (name - base)] = value;
	}
	return out;
}

class Insmod : public testing::Test {
protected:
	void SetUp() override
	{
		if (access("/usr/bin/mips-linux-gnu-gcc", X_OK) != 0)
			GTEST_SKIP() << "needs the MIPS cross compiler";
		// k is global and keeps the changes of the previous test, so each test starts from fresh
		// defaults.
		k = kernel_double{};
		// The GPLONLY_ prefix is part of the exported name; the module itself asks for plain
		// gpl_only_func.
		k.exports = {{"printk", 0xc0001000}, {"GPLONLY_gpl_only_func", 0xc0002000}, {"unused", 0xc0003000}};
		// "other" offers nothing the module calls, so it must not be counted as a dependency.
		k.modules = {{"helper", 0xc0200000, {{"mod_helper", 0xc0200100}}}, {"other", 0xc0210000, {{"nothing", 1}}}};
		px_write_file(d.path + "/m.c", module_source);
	}
	std::string build(const char *licence, const char *defines = "")
	{
		// The file name gives the module its name, mymod, and each build overwrites the last. In
		// the command, single quotes carry the double quotes past the shell, so LICENCE expands to
		// a string literal.
		std::string obj = d.path + "/mymod.o";
		// In the byte order of the kernel insmod serves.
		std::string cmd = std::string("mips-linux-gnu-gcc ") + (modobj_little_endian ? "-EL" : "-EB") +
			" -mno-abicalls -fno-pic -G 0 -O2 -fno-common -c '-DLICENCE=\"" +
			std::string(licence) + "\"' " + defines + " " + d.path + "/m.c -o " + obj;
		// ASSERT_EQ cannot be used in a function that returns a value, so a failed compile is
		// reported and the test goes on.
		EXPECT_EQ(system(cmd.c_str()), 0);
		return obj;
	}
	temp_dir d;
};

TEST_F(Insmod, LinksAndInstallsWithRecordAndTables)
{
	std::string obj = build("GPL");
	// A character array larger than any fixed buffer a value passes through.
	std::string long_value(1500, 'x');
	// Also covers a blank after a comma and a quoted string with an escape: \t must arrive as one
	// tab character.
	result r = run_insmod({"-v", obj, "debug=7", "speeds=1, 2,3,4", "name=abc", "label=\"x\\ty\"",
		"big=" + long_value}, d.path);
	ASSERT_EQ(r.status, 0) << r.err << r.out;
	EXPECT_NE(r.out.find("Using " + obj + "\n"), std::string::npos);
	EXPECT_EQ(r.init, "mymod");
	EXPECT_EQ(r.remove, "");
	const uint32_t base = 0xc0300000;
	// The size asked for at creation must be exactly the size of the image handed over later.
	ASSERT_EQ(r.create, "mymod " + std::to_string(r.image.size()) + "\n");

	// The record: first in the image.
	const std::string &img = r.image;
	EXPECT_EQ(word_at(img, 0), 96u);
	uint32_t name = word_at(img, 8);
	ASSERT_GE(name, base);
	EXPECT_STREQ(img.c_str() + (name - base), "mymod");
	EXPECT_EQ(word_at(img, 12), img.size());
	EXPECT_EQ(word_at(img, 20), 0u) << "no auto-clean without -k";
	// One module is used: helper, whose symbol the module calls.
	EXPECT_EQ(word_at(img, 28), 1u);
	uint32_t deps = word_at(img, 36);
	EXPECT_EQ(word_at(img, deps - base), 0xc0200000u);
	// The record opens the image, so its address is the load address itself.
	EXPECT_EQ(word_at(img, deps - base + 4), base) << "the module's own record";

	std::map<std::string, uint32_t> ex = exports_of(img, base);
	for (const char *sym : {"exported_thing", "debug", "speeds", "name", "label"})
		EXPECT_EQ(ex.count(sym), 1u) << sym;
	for (const char *sym : {"init_module", "cleanup_module", "kernel_version", "__this_module"})
		EXPECT_EQ(ex.count(sym), 0u) << sym << " must not be exported";
	EXPECT_EQ(word_at(img, 44) % 4, 0u);
	EXPECT_GE(word_at(img, 44), base) << "init points into the module";

	// The parameters, in the module's own bytes.
	EXPECT_EQ(word_at(img, ex["debug"] - base), 7u);
	uint32_t sp = ex["speeds"] - base;
	// Five 16-bit values in the kernel's byte order, the last one unset.
	ASSERT_LE(sp + 10, img.size());
	// The values contain NUL bytes, so the length 10 has to be given; a plain C string would end
	// at the first one.
	const char *speeds_be = "\0\1\0\2\0\3\0\4\0\0", *speeds_le = "\1\0\2\0\3\0\4\0\0\0";
	EXPECT_EQ(img.substr(sp, 10), std::string(modobj_little_endian ? speeds_le : speeds_be, 10));
	EXPECT_STREQ(img.c_str() + (ex["name"] - base), "abc");
	// label is a pointer, so its word holds the address of text placed elsewhere in the image,
	// unlike name, whose characters lie in the variable.
	uint32_t label = word_at(img, ex["label"] - base);
	ASSERT_GE(label, base);
	EXPECT_STREQ(img.c_str() + (label - base), "x\ty");
	ASSERT_EQ(ex.count("big"), 1u);
	EXPECT_EQ(std::string(img.c_str() + (ex["big"] - base)), long_value);

	// A second run on the same object replaces the recorded files; r keeps its own copy of the
	// first image.
	result keep = run_insmod({"-k", "-x", obj}, d.path);
	ASSERT_EQ(keep.status, 0) << keep.err;
	EXPECT_EQ(word_at(keep.image, 20), 4u) << "-k";
	EXPECT_EQ(word_at(keep.image, 24), 0u) << "-x exports nothing";
}

TEST_F(Insmod, Refusals)
{
	std::string gpl = build("GPL");
	const struct {
		const char *name;
		std::vector<std::string> args;
		// A plain function pointer suffices because the lambdas capture nothing and change the
		// global k.
		void (*setup)();
		const char *message;
		// Only the init failure comes after a successful creation, so only there is something to
		// undo.
		bool removed;   // created, then removed again
	} cases[] = {
		{"too few values", {gpl, "speeds=1,2,3"}, nullptr, "too few values for speeds (min 4)", false},
		{"too many values", {gpl, "speeds=1,2,3,4,5,6"}, nullptr, "too many values for speeds (max 5)", false},
		{"string too long", {gpl, "name=abcdefgh"}, nullptr, "string too long for name (max 7)", false},
		{"no such parameter", {gpl, "nosuch=1"}, nullptr, "invalid parameter nosuch", false},
		{"bad syntax", {gpl, "debug=1x"}, nullptr, "invalid argument syntax for debug", false},
		{"already there", {gpl}, [] { k.create_errno = EEXIST; }, "a module named mymod already exists", false},
		{"no memory", {gpl}, [] { k.create_errno = ENOMEM; }, "can't allocate kernel memory for module; needed ", false},
		{"init fails", {gpl}, [] { k.init_errno = EBUSY; }, "init_module: mymod", true},
		{"no old calls", {gpl}, [] { k.old_calls = false; }, "not configured to support old kernels", false},
		{"helper missing", {gpl}, [] { k.modules.clear(); }, "unresolved symbol mod_helper", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Undoes what the previous case's setup changed, before this case's own setup runs.
		k.create_errno = k.init_errno = 0;
		k.old_calls = true;
		k.modules = {{"helper", 0xc0200000, {{"mod_helper", 0xc0200100}}}};
		if (c.setup)
			c.setup();
		result r = run_insmod(c.args, d.path);
		EXPECT_EQ(r.status, 1) << r.err;
		// A substring is enough, since some messages go on with details such as the number of
		// bytes needed.
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_EQ(r.remove, c.removed ? "mymod\n" : "");
	}
}

// GPLONLY_ exports serve GPL modules only.
TEST_F(Insmod, GplOnlySymbols)
{
	// Built without NO_GPL_ONLY, so it really calls gpl_only_func, which the kernel offers only
	// under the prefixed name.
	std::string prop = build("Proprietary");
	result r = run_insmod({prop}, d.path);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("unresolved symbol gpl_only_func"), std::string::npos) << r.err;
	EXPECT_EQ(r.create, "") << "nothing created";
	// -q silences the message, but the load still fails.
	result quiet = run_insmod({"-q", prop}, d.path);
	EXPECT_EQ(quiet.status, 1);
	EXPECT_EQ(quiet.err.find("unresolved symbol"), std::string::npos) << quiet.err;
}

// A module without a compatible licence, or a forced load, taints the
// kernel: the warnings, the notice once, and the bits written at the
// start of the taint file.
TEST_F(Insmod, Taint)
{
	if (!px_is_root())
		GTEST_SKIP() << "needs root for a mount namespace";
	// NO_GPL_ONLY removes the call that would fail to link, leaving the licence to cause a taint
	// and not a refusal.
	std::string prop = build("Proprietary", "-DNO_GPL_ONLY");
	std::string taint = d.path + "/tainted";
	px_write_file(taint, "0\n");
	result r = run_insmod({"-f", prop}, d.path, taint);
	ASSERT_EQ(r.status, 0) << r.err << r.out;
	EXPECT_NE(r.out.find("Warning: loading mymod will taint the kernel: non-GPL license - Proprietary\n"),
		std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Warning: loading mymod will taint the kernel: forced load\n"), std::string::npos);
	// Two reasons to taint are given in this run, so searching again past the first hit shows that
	// the notice is not repeated.
	size_t see = r.out.find("  See ");
	EXPECT_NE(see, std::string::npos);
	EXPECT_EQ(r.out.find("  See ", see + 1), std::string::npos) << "the notice once";
	// Bit 1 for the licence and bit 2 for the forced load make 3. The child wrote through its bind
	// mount, so the change shows in this very file.
	EXPECT_EQ(px_read_file(taint), "3\n");
}

}  // namespace
