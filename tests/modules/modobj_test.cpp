// The module object loader against the cross toolchain: MIPS objects made
// by Debian's cross compiler are laid out and relocated by the loader, and
// the same object is linked by the toolchain's own linker at the same
// addresses; every loaded section must come out byte for byte the same.
// Then the loader's own rules: refusals, symbol resolution, commons, the
// load order and the HI16/LO16 carry, on small objects made the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/modobj.h"
#include "tests/support/run.h"

namespace {

// Each toolchain test writes source into a scratch directory, runs the cross tools through sh,
// loads the object with load_file and then drives the loader's API step by step. The order of
// calls matters: kernel symbols are added and commons allocated before the load size is read, that
// size dimensions the image buffer, and relocation fixes the section addresses before the image is
// written out. Tests that need the toolchain skip without it, while SymbolRules works on a
// hand-made modobj and runs anywhere. The directory and the loaded object belong to scope guards,
// so a failed ASSERT, which returns early, still cleans up.
struct temp_dir {
	std::string path = px_make_temp_dir();
	~temp_dir() { px_remove_tree(path); }
};

bool have_cross_tools()
{
	return access("/usr/bin/mips-linux-gnu-gcc", X_OK) == 0 &&
		access("/usr/bin/mips-linux-gnu-ld", X_OK) == 0 &&
		access("/usr/bin/mips-linux-gnu-objcopy", X_OK) == 0;
}

// Gives back the raw status from system, so callers test only for 0, which means the shell ran and
// the command exited with success.
int sh(const std::string &cmd)
{
	return system(cmd.c_str());
}

// Objects in the byte order of the kernel the loader serves (the device's
// big-endian one, or a little-endian MIPS build's own), and in the other.
const std::string kernel_order = modobj_little_endian ? "-EL " : "-EB ";
// Both order strings end in a space because callers paste them directly in front of the next
// option.
const std::string other_order = modobj_little_endian ? "-EB " : "-EL ";

// The source is chosen for its relocations: ptrs holds the address of a local and of a kernel
// variable, so data needs patching as well as code; msg brings in read-only data and scratch a
// zero-filled section.
const char module_source[] = R"(
extern int kfunc(int);
extern int kvar;
extern char kbuf[];
static int counter = 5;
int table[4] = {1, 2, 3, 4};
int *ptrs[2] = {&counter, &kvar};
const char *msg = "hello";
static char scratch[64];
int init_module(void) { counter += kfunc(kvar); scratch[3] = kbuf[7]; return table[2] + counter + msg[1]; }
void cleanup_module(void) { kvar = 0; kfunc(scratch[3]); }
)";

// Kernel symbols, and their values for both the loader and the linker.
// kvar's low half has bit 15 set: its HI16 rounds up.
const struct {
	const char *name;
	// For kvar, the low half 0x8004 is added as a negative number, so the high half must be
	// 0xc002: 0xc0020000 - 0x7ffc = 0xc0018004.
	uint32_t value;
} kernel_symbols[] = {
	{"kfunc", 0xc0010020}, {"kvar", 0xc0018004}, {"kbuf", 0xc001fff0},
};

struct loaded {
	modobj *f = nullptr;
	~loaded() { modobj_free(f); }
};

// A null result means either that the file did not open or that the loader refused it; Refusals
// tells the reasons apart by the text on standard error. The descriptor is closed before the
// object is used, so later calls cannot depend on it.
modobj *load_file(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return nullptr;
	modobj *f = modobj_load(fd, true);
	close(fd);
	return f;
}

std::string read_all(const std::string &path)
{
	return px_read_file(path);
}

struct build_case {
	const char *name;
	const char *flags;
	uint32_t base;
};

// All bases share their top four bits with kfunc at 0xc0010020, so a plain jal can reach it. With
// -mlong-calls the address is built in a register instead, which turns calls into HI16/LO16 pairs.
// The last base is aligned to 64 bytes only.
const build_case builds[] = {
	{"optimised", "-O2", 0xc0100000},
	{"long calls", "-O2 -mlong-calls", 0xc0100000},
	{"debug sections", "-O0 -g", 0xc0200000},
	{"small", "-Os -fno-toplevel-reorder", 0xc0100040},
};

TEST(ModObj, SameImageAsTheLinker)
{
	if (!have_cross_tools())
		GTEST_SKIP() << "needs the MIPS cross toolchain (gcc-mips-linux-gnu)";
	temp_dir d;
	px_write_file(d.path + "/m.c", module_source);
	for (const build_case &c : builds) {
		SCOPED_TRACE(c.name);
		std::string obj = d.path + "/m.o";
		// Without abicalls and PIC the code uses absolute relocations rather than a GOT, and -G 0
		// keeps data out of the small sections addressed through the global pointer.
		ASSERT_EQ(sh("mips-linux-gnu-gcc -mno-abicalls -fno-pic -G 0 -fno-common " + kernel_order +
			std::string(c.flags) + " -c " + d.path + "/m.c -o " + obj), 0);
		loaded l;
		l.f = load_file(obj);
		ASSERT_NE(l.f, nullptr);
		for (const auto &k : kernel_symbols)
			if (modobj_find_symbol(l.f, k.name))
				modobj_add_symbol(l.f, k.name, -1, STB_GLOBAL_ << 4, MODOBJ_SHN_KERNEL, k.value, 0);
		ASSERT_TRUE(modobj_allocate_commons(l.f));
		// Read after the commons are allocated, since they add to the size of a section.
		uint32_t size = modobj_load_size(l.f);
		ASSERT_GT(size, 0u);
		ASSERT_TRUE(modobj_relocate(l.f, c.base));
		std::vector<unsigned char> image(size);
		modobj_create_image(l.f, image.data());

		// The linker places every loaded section where the loader did.
		std::string script = "SECTIONS {\n";
		// Pinning each output section to the address the loader chose leaves the linker no freedom
		// of placement, so a difference in bytes comes from relocation and not from layout.
		for (modobj_section *s = l.f->load_order; s; s = s->load_next) {
			char line[256];
			snprintf(line, sizeof line, "  %s 0x%x : { *(%s) }\n", s->name, s->addr, s->name);
			script += line;
		}
		script += "}\n";
		px_write_file(d.path + "/m.ld", script);
		std::string defs;
		for (const auto &k : kernel_symbols) {
			char def[64];
			snprintf(def, sizeof def, " --defsym=%s=0x%x", k.name, k.value);
			defs += def;
		}
		ASSERT_EQ(sh("mips-linux-gnu-ld " + kernel_order + "--no-warn-mismatch -e 0 -T " + d.path + "/m.ld" +
			defs + " -o " + d.path + "/m.elf " + obj), 0);
		int compared = 0;
		for (modobj_section *s = l.f->load_order; s; s = s->load_next) {
			if (!s->contents || !s->size || s->type != SHT_PROGBITS_)
				continue;
			std::string bin = d.path + "/sec.bin";
			ASSERT_EQ(sh("mips-linux-gnu-objcopy -O binary --only-section=" + std::string(s->name) + " " +
				d.path + "/m.elf " + bin), 0);
			std::string want = read_all(bin);
			// The image starts at the base, so a section at 0xc0100040 with base 0xc0100000 begins
			// at byte 64.
			std::string got((const char *)image.data() + (s->addr - c.base), s->size);
			// Zero-filled sections have no bytes in the linker's output.
			if (want.empty())
				want.assign(s->size, '\0');
			ASSERT_EQ(want.size(), s->size) << s->name;
			// Comparing a bool keeps the raw section bytes out of the failure message.
			EXPECT_EQ(got == want, true) << "section " << s->name << " differs from the linker's";
			compared++;
		}
		// Guards against a pass in which the loop skipped every section and compared nothing.
		EXPECT_GE(compared, 3) << "text, data and read-only data at least";
	}
}

// Objects that are not for this loader.
TEST(ModObj, Refusals)
{
	if (!have_cross_tools())
		GTEST_SKIP() << "needs the MIPS cross toolchain";
	temp_dir d;
	px_write_file(d.path + "/m.c", module_source);
	const std::string cc = "mips-linux-gnu-gcc -mno-abicalls -fno-pic -G 0 -O2 ";
	// The last two cases fail at different points: 64 zero bytes fill the 52-byte ELF32 header, so
	// the magic is what is wrong, while the four magic bytes alone leave the header incomplete.
	const struct {
		const char *name;
		std::string make;
		const char *message;
	} cases[] = {
		{"the other byte order", cc + other_order + "-c " + d.path + "/m.c -o " + d.path + "/x",
			"ELF file not for this architecture"},
		{"an executable", "printf 'void __start(void){}\\n' > " + d.path + "/e.c && " + cc +
			kernel_order + "-nostdlib -o " + d.path + "/x " + d.path + "/e.c", "ELF file not a relocatable object"},
		{"no ELF", "head -c 64 /dev/zero > " + d.path + "/x", "not an ELF file"},
		{"truncated", "printf '\\177ELF' > " + d.path + "/x", "error reading ELF header"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(sh(c.make), 0);
		testing::internal::CaptureStderr();
		modobj *f = load_file(d.path + "/x");
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(f, nullptr);
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
		modobj_free(f);
	}
}

// A small object made for one rule at a time.
struct object_case {
	const char *source;
	const char *flags;
};

// The default -fcommon makes uninitialised globals common symbols, which the commons test depends
// on; a caller passing its own flags replaces the defaults entirely. Null covers a failed compile
// as well as a refused object.
modobj *compile_and_load(const temp_dir &d, const char *source, const char *flags = "-O2 -fcommon")
{
	px_write_file(d.path + "/t.c", source);
	if (sh("mips-linux-gnu-gcc -mno-abicalls -fno-pic -G 0 " + kernel_order + flags + " -c " + d.path +
		"/t.c -o " + d.path + "/t.o") != 0)
		return nullptr;
	return load_file(d.path + "/t.o");
}

TEST(ModObj, CommonsSmallestFirstEachAligned)
{
	if (!have_cross_tools())
		GTEST_SKIP() << "needs the MIPS cross toolchain";
	temp_dir d;
	loaded l;
	l.f = compile_and_load(d, "long long a; int b; double c; int use(void) { return b + (int)a + (int)c; }");
	ASSERT_NE(l.f, nullptr);
	ASSERT_TRUE(modobj_allocate_commons(l.f));
	modobj_symbol *a = modobj_find_symbol(l.f, "a"), *b = modobj_find_symbol(l.f, "b"),
		*c = modobj_find_symbol(l.f, "c");
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(b->value, 0u) << "4 bytes before the 8-byte ones";
	EXPECT_EQ(a->value % 8, 0u);
	EXPECT_EQ(c->value % 8, 0u);
	EXPECT_EQ(a->secidx, b->secidx);
	EXPECT_NE(a->value, c->value);
	modobj_section *bss = l.f->sections[b->secidx];
	EXPECT_EQ(bss->type, SHT_PROGBITS_) << "zero-filled sections get contents";
	// b takes bytes 0 to 3, padding brings the next start to 8, and the two 8-byte variables fill
	// 8 to 15 and 16 to 23, in either order.
	EXPECT_EQ(bss->size, 24u);
}

TEST(ModObj, LoadOrderByPriority)
{
	if (!have_cross_tools())
		GTEST_SKIP() << "needs the MIPS cross toolchain";
	temp_dir d;
	loaded l;
	l.f = compile_and_load(d,
		"int d = 1; int z; const int r = 2;"
		"__attribute__((section(\".text.init\"))) int setup(void) { return d + z + r; }"
		"__attribute__((section(\".data.init\"))) int early = 3;"
		"int run(void) { return d; }", "-O2 -fno-common");
	ASSERT_NE(l.f, nullptr);
	std::vector<std::string> order;
	for (modobj_section *s = l.f->load_order; s; s = s->load_next)
		if (s->size)
			order.push_back(s->name);
	auto at = [&](const char *name) {
		for (size_t i = 0; i < order.size(); i++)
			if (order[i] == name)
				return (int)i;
		return -1;
	};
	// A missing section gives -1, which would satisfy a less-than on the left side. Requiring
	// .text first closes that: each later name must then have a higher index than one already
	// known to be present.
	ASSERT_GE(at(".text"), 0);
	EXPECT_LT(at(".text"), at(".data"));
	EXPECT_LT(at(".data"), at(".bss"));
	EXPECT_LT(at(".bss"), at(".text.init")) << "init sections last";
	EXPECT_LT(at(".bss"), at(".data.init"));
}

// Symbol resolution: a module's definition stays against the kernel's,
// a second definition in the file is reported, weak gives way.
TEST(ModObj, SymbolRules)
{
	modobj f = {};
	// No load has set up this zeroed object, so the search start is pointed at its own empty load
	// order by hand before symbols are added.
	f.load_order_search_start = &f.load_order;
	// The info argument packs the binding into the high four bits and the type into the low four,
	// as in an ELF symbol entry.
	modobj_symbol *def = modobj_add_symbol(&f, "x", -1, STB_GLOBAL_ << 4 | 1, 0xfff1, 10, 4);
	EXPECT_EQ(modobj_add_symbol(&f, "x", -1, STB_GLOBAL_ << 4, 0, 0, 0), def) << "an undefined use";
	testing::internal::CaptureStderr();
	modobj_add_symbol(&f, "x", -1, STB_GLOBAL_ << 4, MODOBJ_SHN_KERNEL + 1, 99, 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a module's symbol: silent";
	EXPECT_EQ(def->value, 10u);
	testing::internal::CaptureStderr();
	modobj_add_symbol(&f, "x", -1, STB_GLOBAL_ << 4 | 1, 0xfff1, 20, 4);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("x multiply defined"), std::string::npos);
	EXPECT_EQ(def->value, 10u);

	modobj_symbol *w = modobj_add_symbol(&f, "w", -1, STB_WEAK_ << 4 | 1, 0xfff1, 1, 4);
	modobj_add_symbol(&f, "w", -1, STB_GLOBAL_ << 4 | 1, 0xfff1, 2, 4);
	// The entry is updated in place, so the pointer from the first call sees the new value.
	EXPECT_EQ(w->value, 2u) << "a weak definition gives way";
	modobj_symbol *u = modobj_add_symbol(&f, "u", -1, STB_GLOBAL_ << 4, 0, 0, 0);
	modobj_add_symbol(&f, "u", -1, STB_GLOBAL_ << 4, MODOBJ_SHN_KERNEL, 0xc0000000, 0);
	EXPECT_EQ(modobj_symbol_final_value(&f, u), 0xc0000000u) << "undefined, then defined";
	for (modobj_symbol *&head : f.symtab)
		while (modobj_symbol *s = head) {
			// The head moves on before the free, as the next pointer lives inside the symbol being
			// released.
			head = s->next;
			free(s);
		}
}

// Two HI16 entries before one LO16 both take the carry; an R_MIPS_26 to
// another 256 MB region is written and reported.
TEST(ModObj, RelocationRules)
{
	if (!have_cross_tools())
		GTEST_SKIP() << "needs the MIPS cross toolchain";
	temp_dir d;
	// noreorder stops the assembler from moving instructions or filling the delay slot itself, so
	// the words checked below stay at offsets 0, 4, 8 and 12.
	px_write_file(d.path + "/r.s",
		".text\n.set noreorder\n"
		"lui $2, %hi(ksym)\nlui $3, %hi(ksym)\naddiu $2, $2, %lo(ksym)\n"
		"jal kfar\nnop\n");
	ASSERT_EQ(sh("mips-linux-gnu-as " + kernel_order + "-mno-pdr -o " + d.path + "/r.o " + d.path + "/r.s"), 0);
	loaded l;
	l.f = load_file(d.path + "/r.o");
	ASSERT_NE(l.f, nullptr);
	// The low half 0x8000 counts as -0x8000, so the high half becomes 0x8013: 0x80130000 - 0x8000
	// = 0x80128000.
	modobj_add_symbol(l.f, "ksym", -1, STB_GLOBAL_ << 4, MODOBJ_SHN_KERNEL, 0x80128000, 0);
	modobj_add_symbol(l.f, "kfar", -1, STB_GLOBAL_ << 4, MODOBJ_SHN_KERNEL, 0x80010000, 0);
	ASSERT_TRUE(modobj_allocate_commons(l.f));
	uint32_t size = modobj_load_size(l.f);
	testing::internal::CaptureStderr();
	// The jal sits in the region starting at 0xc0000000 and kfar in the one at 0x80000000; a jump
	// keeps the top four bits of its own address, so it cannot get there. The failure does not
	// stop the image from being created and checked.
	EXPECT_FALSE(modobj_relocate(l.f, 0xc0000000));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Relocation overflow of type 4 for kfar"), std::string::npos) << err;
	std::vector<unsigned char> image(size);
	modobj_create_image(l.f, image.data());
	EXPECT_EQ(modobj_get32(&image[0]), 0x3c028013u) << "the high half rounded up";
	EXPECT_EQ(modobj_get32(&image[4]), 0x3c038013u) << "both HI16 entries";
	EXPECT_EQ(modobj_get32(&image[8]), 0x24428000u);
	// Only the top six bits, the opcode, are compared; the target field cannot hold the real
	// address.
	EXPECT_EQ(modobj_get32(&image[12]) >> 26, 3u) << "the jal is still written";
}

}  // namespace
