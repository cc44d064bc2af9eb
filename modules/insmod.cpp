// insmod: loads one kernel module.  Kernels from 2.5 on get the file as it
// is; older ones get an image that insmod links itself for the address the
// kernel gives it, with the kernel's module record, the module's export
// table and the table of modules it uses.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/owners.h"
#include "lib/xfuncs.h"
#include "modules/kernel.h"
#include "modules/modobj.h"

namespace {

// Finds the module file, works out which interface the running kernel has, and hands the module
// over. insmod_main passes the file to new_insmod, which gives the kernel the raw bytes, or to
// old_insmod, which links it here. The old path shares one insmod_state: the loaded object, the
// symbol tables asked from the kernel and the licence verdict. Its order matters: symbols are
// resolved, commons placed, parameters stored and tables built before the layout is fixed, and
// addresses are filled in once the kernel has reserved memory.
constexpr const char insmod_opts[] = "sLo:fkvqx";
const char tainted_path[] = "/proc/sys/kernel/tainted";

enum { MODINFO_NONE, MODINFO_GPL, MODINFO_OTHER };

// Entries start zeroed, so a module whose symbols could not be read has nsyms 0 and is passed over
// when symbols are offered. The pointers lead into query buffers that stay allocated, because the
// object's symbols go on using those names.
struct loaded_module {
	const char *name;
	uint32_t addr;
	// Set when the object took at least one symbol from this module, which then gets an entry in
	// ".kmodtab".
	bool used;
	unsigned nsyms;
	const uint32_t *syms;      // value, name offset pairs
	const char *names;         // the buffer the offsets point into
	size_t names_size;
};

struct insmod_state {
	modobj *f;
	const char *name;
	loaded_module *modules;
	unsigned nmodules;
	loaded_module kernel;
	// Must be set before symbols are offered: it decides whether names marked GPLONLY_ can be
	// taken.
	bool gpl;
	bool quiet;
	bool shown_taint_reference;
};

// The value of a key in ".modinfo", a sequence of "key=value" texts; the
// last may lack its NUL, so every scan is bounded by the section's size.
const char *modinfo_value(modobj *f, const char *key)
{
	modobj_section *sec = modobj_find_section(f, ".modinfo");
	if (!sec || !sec->contents)
		return nullptr;
	size_t klen = strlen(key);
	const char *p = (const char *)sec->contents, *end = p + sec->size;
	while (p < end) {
		size_t len = strnlen(p, (size_t)(end - p));
		// The '=' test keeps a key from matching a longer one: "parm_io" does not match
		// "parm_io2=i". For "license=GPL" klen is 7, so the value starts at byte 8.
		if (len > klen && strncmp(p, key, klen) == 0 && p[klen] == '=')
			return p + klen + 1;   // the loader put a NUL after the section
		p += len + 1;
	}
	return nullptr;
}

// The whole text must match, so "GPL v3" counts as MODINFO_OTHER. *licence is null when the module
// has no such key.
int licence_kind(modobj *f, const char **licence)
{
	static const char *const compatible[] = {"GPL", "GPL v2", "GPL and additional rights",
		"Dual BSD/GPL", "Dual MPL/GPL"};
	*licence = modinfo_value(f, "license");
	if (!*licence)
		return MODINFO_NONE;
	for (const char *c : compatible)
		if (strcmp(*licence, c) == 0)
			return MODINFO_GPL;
	return MODINFO_OTHER;
}

// query_module with a buffer that grows to what the kernel says it needs.
int query_growing(const char *name, int which, char **buf, size_t *size, size_t *ret)
{
	// The kernel's list can grow between two calls, so one retry may not be enough. With 256 bytes
	// and an answer of 700, the buffer becomes 700 and the query is repeated. After nine
	// enlargements, or when the size asked for is no larger than the buffer, it gives up with
	// errno still set.
	for (int tries = 0;; tries++) {
		if (px_query_module(name, which, *buf, *size, ret) == 0)
			return 0;
		if (errno != ENOSPC || tries > 8 || *ret <= *size)
			return -1;
		*size = *ret;
		*buf = (char *)xrealloc(*buf, *size);
	}
}

// Symbol records as the kernel returns them: pairs of words, the names as
// offsets into the same buffer.  Offsets that lead outside it, or names
// that run off its end, make the table unusable.
bool check_symbols(const char *buf, size_t size, unsigned count)
{
	// Each record takes 8 bytes; the product is made in 64 bits so that a huge count cannot wrap
	// round and pass.
	if ((uint64_t)count * 8 > size)
		return false;
	const uint32_t *pairs = (const uint32_t *)buf;
	for (unsigned i = 0; i < count; i++) {
		uint32_t off = pairs[2 * i + 1];
		if (off >= size || !memchr(buf + off, 0, size - off))
			return false;
	}
	return true;
}

// Fills st.modules and st.kernel from four kinds of query. False means a query failed for a reason
// other than a module having gone away, and the load is given up.
bool get_kernel_symbols(insmod_state &st)
{
	size_t size = 256, count = 0;
	char *names = (char *)xmalloc(size);
	if (query_growing(nullptr, QM_MODULES, &names, &size, &count) < 0) {
		px_perror_msg("QM_MODULES");
		return false;
	}
	// One entry more than needed, so the allocation is not empty when no module is loaded.
	st.modules = (loaded_module *)xzalloc(sizeof(loaded_module) * (count + 1));
	st.nmodules = 0;
	const char *p = names;
	for (size_t i = 0; i < count && p < names + size; i++) {
		size_t len = strnlen(p, (size_t)(names + size - p));
		// The names lie one after another, each with its NUL. One that reaches the end of the
		// buffer without a NUL ends the list.
		if (p + len >= names + size)
			break;
		loaded_module &m = st.modules[st.nmodules++];
		m.name = p;
		p += len + 1;
		uint32_t info[4];
		size_t ret;
		if (px_query_module(m.name, QM_INFO, info, sizeof info, &ret) < 0) {
			// The module was unloaded since the list was made. Its entry stays with no symbols,
			// which keeps the later loops simple.
			if (errno == ENOENT)
				continue;
			px_perror_msg("query_module: QM_INFO: %s", m.name);
			return false;
		}
		m.addr = info[0];
		size_t ssize = 1024, scount = 0;
		// Not freed after use: symbols taken from this table keep pointers to their names in it.
		char *syms = (char *)xmalloc(ssize);
		if (query_growing(m.name, QM_SYMBOLS, &syms, &ssize, &scount) < 0) {
			if (errno == ENOENT)
				continue;
			px_perror_msg("query_module: QM_SYMBOLS: %s", m.name);
			return false;
		}
		if (!check_symbols(syms, ssize, (unsigned)scount))
			continue;
		m.nsyms = (unsigned)scount;
		m.syms = (const uint32_t *)syms;
		m.names = syms;
		m.names_size = ssize;
	}
	size_t ksize = 16384, kcount = 0;
	char *ksyms = (char *)xmalloc(ksize);
	if (query_growing(nullptr, QM_SYMBOLS, &ksyms, &ksize, &kcount) < 0) {
		px_perror_msg("kernel: QM_SYMBOLS");
		return false;
	}
	// An unusable table leaves the kernel with no symbols; names that needed it then show up in
	// check_undefined_symbols.
	if (check_symbols(ksyms, ksize, (unsigned)kcount)) {
		st.kernel.nsyms = (unsigned)kcount;
		st.kernel.syms = (const uint32_t *)ksyms;
		st.kernel.names = ksyms;
	}
	return true;
}

// Offers the kernel's or a module's symbols to the object: one is taken
// only where the object refers to a global or weak symbol of that name,
// and a definition already there stays.  True when one was taken.
bool add_kernel_symbols(insmod_state &st, const loaded_module &m, uint32_t secidx)
{
	bool used = false;
	for (unsigned i = 0; i < m.nsyms; i++) {
		const char *name = m.names + m.syms[2 * i + 1];
		// The prefix marks a symbol for GPL modules. It is cut off before the lookup, so
		// "GPLONLY_foo" answers a reference to foo.
		if (strncmp(name, "GPLONLY_", 8) == 0) {
			if (!st.gpl)
				continue;
			name += 8;
		}
		modobj_symbol *sym = modobj_find_symbol(st.f, name);
		// Names the object does not mention are skipped, which keeps the kernel's many exports out
		// of its symbol table.
		if (!sym || ((sym->info >> 4) != STB_GLOBAL_ && (sym->info >> 4) != STB_WEAK_))
			continue;
		modobj_symbol *got = modobj_add_symbol(st.f, name, -1, STB_GLOBAL_ << 4, secidx,
			m.syms[2 * i], 0);
		// modobj_add_symbol may return an older definition instead, so the section index tells
		// whether this offer was the one accepted.
		used |= got->secidx == secidx;
	}
	return used;
}

// Runs after every source of symbols has been offered. It goes through the whole table even after
// a failure, so that one run names all the missing symbols.
bool check_undefined_symbols(insmod_state &st)
{
	bool ok = true;
	for (modobj_symbol *head : st.f->symtab)
		for (modobj_symbol *sym = head; sym; sym = sym->next) {
			if (sym->secidx != MODOBJ_SHN_UNDEF)
				continue;
			// A weak reference may stay unresolved: it becomes the absolute address 0, which the
			// module can test for.
			if ((sym->info >> 4) == STB_WEAK_) {
				sym->secidx = MODOBJ_SHN_ABS;
				sym->value = 0;
			} else {
				if (!st.quiet)
					px_error_msg("unresolved symbol %s", sym->name);
				ok = false;
			}
		}
	return ok;
}

// Reads the present value before writing, so bits set earlier survive. A non-GPL module loaded by
// force turns 0 into 1 and then, in a second call, into 3. With no descriptor it just prints the
// warning.
void set_tainted(insmod_state &st, int fd, const char *text, const char *licence, int bit)
{
	printf("Warning: loading %s will taint the kernel: %s%s\n", st.name, text, licence ? licence : "");
	if (!st.shown_taint_reference) {
		printf("  See %s for information about tainted modules\n",
			"the kernel's Documentation/oops-tracing.txt");
		st.shown_taint_reference = true;
	}
	if (fd < 0)
		return;
	char buf[80];
	ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
	buf[n > 0 ? n : 0] = 0;
	int value = atoi(buf) | bit;
	// At the start again: a write at the read position would be appended,
	// or ignored by the kernel.
	char out[16];
	int len = snprintf(out, sizeof out, "%d\n", value);
	if (pwrite(fd, out, (size_t)len, 0) != len)
		px_perror_msg("%s", tainted_path);
}

void check_tainted(insmod_state &st, int kind, const char *licence, bool forced)
{
	fd_owner fd(open(tainted_path, O_RDWR));
	bool has_flag = fd.fd >= 0;
	if (fd.fd < 0) {
		// The file exists but may not be opened, so the kernel does keep a taint value: the
		// warning is still due, though nothing can be written. With ENOENT a missing licence goes
		// unmentioned.
		if (errno == EACCES)
			has_flag = true;
		else if (errno != ENOENT)
			px_perror_msg("%s", tainted_path);
	}
	if (kind == MODINFO_NONE && has_flag)
		set_tainted(st, fd.fd, "no license", nullptr, 1);
	if (kind == MODINFO_OTHER)
		set_tainted(st, fd.fd, "non-GPL license - ", licence, 1);
	if (forced)
		set_tainted(st, fd.fd, "forced load", nullptr, 2);
}

// One string value: quoted with escapes, or up to the next comma.  Returns
// where the value ends, or null after a message.
const char *read_string_value(const char *p, const char *param, char *out, size_t out_size,
	size_t *len)
{
	size_t n = 0;
	// Counts characters even when they no longer fit, so *len is the full length while the text is
	// cut to out_size - 1.
	auto put = [&](char c) {
		if (n + 1 < out_size)
			out[n] = c;
		n++;
	};
	if (*p == '"') {
		p++;
		while (*p && *p != '"') {
			char c = *p++;
			if (c == '\\') {
				c = *p++;
				switch (c) {
				case 'a': c = '\a'; break;
				case 'b': c = '\b'; break;
				case 'e': c = '\033'; break;
				case 'f': c = '\f'; break;
				case 'n': c = '\n'; break;
				case 'r': c = '\r'; break;
				case 't': c = '\t'; break;
				case '\0':
					// A backslash was the last character: p goes back to the NUL, so the loop
					// stops there and the missing quote is reported.
					p--;
					c = 0;
					break;
				default:
					// Up to three octal digits: \101 goes 1, 8, 65, which is 'A'. Other characters
					// stand for themselves, so \" gives a quote.
					if (c >= '0' && c <= '7') {
						int v = c - '0';
						for (int k = 0; k < 2 && *p >= '0' && *p <= '7'; k++)
							v = v * 8 + (*p++ - '0');
						c = (char)v;
					}
				}
				if (!c && !*p)
					break;
			}
			put(c);
		}
		if (*p != '"') {
			px_error_msg("improperly terminated string argument for %s", param);
			return nullptr;
		}
		p++;
	} else {
		while (*p && *p != ',')
			put(*p++);
	}
	if (n < out_size)
		out[n] = 0;
	else if (out_size)
		out[out_size - 1] = 0;
	*len = n;
	return p;
}

// Checks a "name=values" argument against the module's "parm_name" text and stores the values in
// the symbol's section. An argument without '=' is accepted and has no effect.
bool process_parameter(insmod_state &st, const char *arg)
{
	const char *eq = strchr(arg, '=');
	if (!eq)
		return true;
	char pname[256];
	snprintf(pname, sizeof pname, "%.*s", (int)(eq - arg), arg);
	char key[270];
	snprintf(key, sizeof key, "parm_%s", pname);
	const char *desc = modinfo_value(st.f, key);
	if (!desc) {
		px_error_msg("invalid parameter %s", pname);
		return false;
	}
	modobj_symbol *sym = modobj_find_symbol(st.f, pname);
	// The symbol must lie in a section with bytes to write to, so undefined and absolute symbols
	// are refused.
	if (!sym || sym->secidx == MODOBJ_SHN_UNDEF || sym->secidx > MODOBJ_SHN_SPECIAL ||
		sym->secidx >= st.f->section_count || !st.f->sections[sym->secidx]->contents) {
		px_error_msg("symbol for parameter %s not found", pname);
		return false;
	}
	modobj_section *sec = st.f->sections[sym->secidx];

	// The text is an optional count or range and then a type letter: "1-4h" means one to four
	// values of 2 bytes, "2i" exactly two of 4 bytes, and a plain "i" exactly one.
	long min = 1, max = 1;
	const char *d = desc;
	if (*d >= '0' && *d <= '9') {
		char *e;
		min = max = strtol(d, &e, 10);
		d = e;
		if (*d == '-') {
			max = strtol(d + 1, &e, 10);
			d = e;
		}
	}
	char type = *d++;
	long csize = 0;
	size_t elem;
	switch (type) {
	case 'b': elem = 1; break;
	case 'h': elem = 2; break;
	case 'i':
	case 'l':
	case 's': elem = 4; break;
	case 'c':
		if (*d < '0' || *d > '9') {
			px_error_msg("parameter type 'c' for %s must be followed by the maximum size", pname);
			return false;
		}
		csize = strtol(d, nullptr, 10);
		elem = (size_t)csize;
		break;
	default:
		px_error_msg("unknown parameter type '%c' for %s", type, pname);
		return false;
	}

	// Values go into the symbol's own bytes and nowhere else.
	uint64_t room = sec->size > sym->value ? sec->size - sym->value : 0;
	// The symbol's own size narrows the room further. An array of 16 bytes takes four 'i' values
	// and refuses a fifth, whatever maximum the module's text gives.
	if (sym->size && sym->size < room)
		room = sym->size;

	const char *p = eq + 1;
	long n = 0;
	for (;;) {
		const char *start = p;
		// An empty place takes no slot: in "1,,3" the 3 goes into element 1.
		bool empty = *p == ',' || !*p;
		if (!empty) {
			if (n >= max) {
				px_error_msg("too many values for %s (max %ld)", pname, max);
				return false;
			}
			if ((uint64_t)(n + 1) * elem > room) {
				px_error_msg("too many values for %s: they do not fit its %lu bytes", pname,
					(unsigned long)room);
				return false;
			}
			uint32_t at = sym->value + (uint32_t)(n * (long)elem);
			unsigned char *loc = sec->contents + at;
			if (type == 's' || type == 'c') {
				char text[1024];
				size_t len;
				p = read_string_value(p, pname, text, sizeof text, &len);
				if (!p)
					return false;
				if (type == 's') {
					// The text goes into ".kstrtab", and these four bytes get its address in
					// modobj_relocate, once that address is known.
					modobj_text_fixup_add(st.f, sec->idx, at, text);
				} else {
					if ((long)len >= csize) {
						px_error_msg("string too long for %s (max %ld)", pname, csize - 1);
						return false;
					}
					memcpy(loc, text, len + 1);
				}
			} else {
				char *e;
				unsigned long v = strtoul(p, &e, 0);
				p = e;
				if (type == 'b')
					loc[0] = (unsigned char)v;
				else if (type == 'h') {
					loc[0] = (unsigned char)(v >> 8);
					loc[1] = (unsigned char)v;
				} else {
					modobj_put32(loc, (uint32_t)v);
				}
			}
			// A number strtoul cannot read leaves p where it was, so it is not counted and ends in
			// the syntax error below.
			if (p != start)
				n++;
		}
		while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
			p++;
		if (*p == ',') {
			p++;
			continue;
		}
		if (!*p)
			break;
		px_error_msg("invalid argument syntax for %s", pname);
		return false;
	}
	if (n < min) {
		px_error_msg("too few values for %s (min %ld)", pname, min);
		return false;
	}
	return true;
}

void put_field(unsigned char *rec, unsigned offset, uint32_t v)
{
	modobj_put32(rec + offset, v);
}

// A missing section gives address 0 and size 0; callers that make the section optional test the
// size. The address is final once modobj_relocate has run.
uint32_t section_addr(modobj *f, const char *name, uint32_t *size)
{
	modobj_section *s = modobj_find_section(f, name);
	if (!s)
		return *size = 0, 0;
	*size = s->size;
	return s->addr;
}

int old_insmod(insmod_state &st, int fd, char **params, uint32_t opts)
{
	st.f = modobj_load(fd, true);
	if (!st.f)
		px_perror_msg_and_die("cannot load the module");
	modobj *f = st.f;
	const char *licence;
	int kind = licence_kind(f, &licence);
	st.gpl = kind == MODINFO_GPL;

	size_t ret;
	// A probe: when this call fails, the kernel lacks the old interface and nothing below could
	// work.
	if (px_query_module(nullptr, 0, nullptr, 0, &ret) != 0) {
		px_error_msg("not configured to support old kernels");
		return 1;
	}
	if (!get_kernel_symbols(st))
		return 1;
	// Loaded modules come before the kernel. The first to supply a name keeps it, so a module's
	// symbol wins over the kernel's of the same name.
	for (unsigned i = 0; i < st.nmodules; i++)
		if (st.modules[i].nsyms)
			st.modules[i].used = add_kernel_symbols(st, st.modules[i], MODOBJ_SHN_MODULES + i);
	add_kernel_symbols(st, st.kernel, MODOBJ_SHN_KERNEL);

	// The module record must open the image, so its section goes to the head of the load order and
	// gets offset 0.
	modobj_section *this_sec = modobj_create_alloced_section_first(f, ".this", 4, 96);
	modobj_symbol *this_sym = modobj_add_symbol(f, "__this_module", -1, STB_LOCAL_ << 4 | 1,
		this_sec->idx, 0, 96);
	modobj_text_fixup_add(f, this_sec->idx, 8, st.name);

	// Comes after __this_module is defined, or a module that refers to it would be reported as
	// unresolved.
	if (!check_undefined_symbols(st))
		return 1;
	// Must precede the parameters: zero-filled sections get their bytes here, and
	// process_parameter refuses a symbol whose section has none.
	if (!modobj_allocate_commons(f))
		return 1;
	check_tainted(st, kind, licence, opts & opt_bit(insmod_opts, 'f'));
	for (char **p = params; *p; p++)
		if (!process_parameter(st, *p))
			return 1;

	// Made local so that the export loop below passes them over. They can still be found by name,
	// which the record needs for its entry points.
	for (const char *local : {"cleanup_module", "init_module", "kernel_version"})
		if (modobj_symbol *sym = modobj_find_symbol(f, local))
			sym->info = (uint8_t)(STB_LOCAL_ << 4 | (sym->info & 0xf));

	unsigned ndeps = 0;
	for (unsigned i = 0; i < st.nmodules; i++)
		ndeps += st.modules[i].used;
	if (ndeps) {
		modobj_section *deps = modobj_create_alloced_section(f, ".kmodtab", 4, 0);
		for (unsigned i = 0; i < st.nmodules; i++) {
			if (!st.modules[i].used)
				continue;
			// Twelve bytes for each module used: its address, the address of this module's own
			// record, and a word left at zero.
			uint32_t at = modobj_extend_section(deps, 12);
			modobj_put32(deps->contents + at, st.modules[i].addr);
			modobj_address_fixup_add(f, deps->idx, at + 4, this_sym);
		}
	}
	if (!(opts & opt_bit(insmod_opts, 'x')) && !modobj_find_section(f, "__ksymtab")) {
		modobj_section *ks = modobj_create_alloced_section(f, "__ksymtab", 4, 0);
		for (modobj_symbol *head : f->symtab)
			for (modobj_symbol *sym = head; sym; sym = sym->next) {
				int binding = sym->info >> 4;
				if (binding != STB_GLOBAL_ && binding != STB_WEAK_)
					continue;
				// Indexes read from the object file have 16 bits; a larger one was given to a
				// symbol from outside, which is not this module's to export.
				if (sym->secidx > 0xffff)
					continue;
				if (sym->secidx <= MODOBJ_SHN_SPECIAL &&
					(sym->secidx >= f->section_count || !(f->sections[sym->secidx]->flags & SHF_ALLOC_)))
					continue;
				// Eight bytes for each export: the symbol's final value and the address of its
				// name, both filled in by modobj_relocate.
				uint32_t at = modobj_extend_section(ks, 8);
				modobj_address_fixup_add(f, ks->idx, at, sym);
				modobj_text_fixup_add(f, ks->idx, at + 4, sym->name);
			}
	}

	// From here on no section may grow, as this fixes the offsets and the size the kernel
	// reserves.
	uint32_t size = modobj_load_size(f);
	if (!size)
		return 1;
	unsigned long addr = px_create_module(st.name, size);
	if (addr == (unsigned long)-1) {
		if (errno == ENOMEM)
			px_error_msg("can't allocate kernel memory for module; needed %lu bytes",
				(unsigned long)size);
		else if (errno == EEXIST)
			px_error_msg("a module named %s already exists", st.name);
		else
			px_perror_msg("create_module: %s", st.name);
		return 1;
	}
	// Comes before the record is filled, because section addresses and final symbol values include
	// the kernel's address only from here on.
	bool relocated = modobj_relocate(f, (uint32_t)addr);

	modobj_section *rec_sec = modobj_find_section(f, ".this");
	if (!rec_sec || !rec_sec->contents)
		px_perror_msg_and_die("corrupt module %s?", st.name);
	unsigned char *rec = rec_sec->contents;
	uint32_t sz;
	put_field(rec, 0, 96);
	put_field(rec, 12, size);
	put_field(rec, 20, (opts & opt_bit(insmod_opts, 'k')) ? 4 : 0);
	uint32_t ks_addr = section_addr(f, "__ksymtab", &sz);
	if (sz) {
		put_field(rec, 24, sz / 8);
		put_field(rec, 32, ks_addr);
	}
	put_field(rec, 28, ndeps);
	if (ndeps)
		put_field(rec, 36, section_addr(f, ".kmodtab", &sz));
	put_field(rec, 44, modobj_symbol_final_value(f, modobj_find_symbol(f, "init_module")));
	put_field(rec, 48, modobj_symbol_final_value(f, modobj_find_symbol(f, "cleanup_module")));
	if (modobj_find_section(f, "__ex_table")) {
		uint32_t a = section_addr(f, "__ex_table", &sz);
		put_field(rec, 52, a);
		put_field(rec, 56, a + sz);
	}
	uint32_t text_init = 0, data_init = 0;
	bool has_text = modobj_find_section(f, ".text.init"), has_data = modobj_find_section(f, ".data.init");
	if (has_text)
		text_init = section_addr(f, ".text.init", &sz) - (uint32_t)addr;
	if (has_data)
		data_init = section_addr(f, ".data.init", &sz) - (uint32_t)addr;
	// Stores the lower offset of the two, counted from the module's start: with .text.init at 4096
	// and .data.init at 4608 it is 4096. Both sections sort behind the ordinary ones, so this is
	// where the image's tail begins.
	if (has_data && (!has_text || data_init < text_init))
		put_field(rec, 72, data_init);
	else if (has_text)
		put_field(rec, 72, text_init);
	for (const auto &range : {std::pair<const char *, unsigned>{"__kallsyms", 76}, {"__dbe_table", 84}}) {
		uint32_t a = section_addr(f, range.first, &sz);
		if (sz) {
			put_field(rec, range.second, a);
			put_field(rec, range.second + 4, a + sz);
		}
	}

	bool initialised = false;
	// A module whose relocation failed would run broken code in the
	// kernel: it is removed without being started.
	if (relocated) {
		// Zeroed, as modobj_create_image writes nothing into the gaps that alignment leaves.
		heap_owner<unsigned char> image((unsigned char *)xzalloc(size));
		modobj_create_image(f, image.p);
		initialised = px_init_module_image(st.name, image.p, size) == 0;
		if (!initialised)
			px_perror_msg("init_module: %s", st.name);
	}
	if (!initialised) {
		// create_module has already entered the name in the kernel; left there, it would make the
		// next attempt fail with EEXIST.
		px_delete_module(st.name, 0);
		return 1;
	}
	return 0;
}

int new_insmod(const char *path, char **params)
{
	std::string text;
	for (char **p = params; *p; p++) {
		// The kernel splits the text at spaces, so an argument that contains one is quoted as a
		// whole: msg=a b becomes "msg=a b".
		if (strchr(*p, ' '))
			(text += '"') += *p, text += '"';
		else
			text += *p;
		text += ' ';
	}
	size_t len = SIZE_MAX;
	char *image = xmalloc_open_read_close(path, &len);
	long rc = px_init_module_file(image, len, text.c_str());
	if (rc != 0) {
		const char *why;
		switch (errno) {
		// The file has been read by now, so ENOENT here speaks of a symbol, not of the path.
		case ENOENT: why = "Unknown symbol in module"; break;
		case ESRCH: why = "Module has wrong symbol version"; break;
		case ENOEXEC: why = "Invalid module format"; break;
		case EINVAL: why = "Invalid parameters"; break;
		default: why = strerror(errno);
		}
		px_perror_msg_and_die("cannot insert '%s': %s (%li)", path, why, rc);
	}
	free(image);
	return 0;
}

// The search: the first file below dir whose last component is wanted.
struct module_search {
	const char *wanted;
	char *found;
};

int match_module_file(const char *path, struct stat *, void *data, int)
{
	module_search *s = (module_search *)data;
	// Keeps the first match should the walk call again after it, so the copied path is not lost.
	if (s->found)
		return 0;
	const char *slash = strrchr(path, '/');
	if (strcmp(slash ? slash + 1 : path, s->wanted) == 0) {
		s->found = xstrdup(path);
		return 0;   // stops the walk
	}
	return 1;
}

// Returns a path the caller must free, or null when nothing matched.
char *search_modules(const char *dir, const char *wanted)
{
	char resolved[4096];
	const char *top = realpath(dir, resolved) ? resolved : dir;
	module_search s = {wanted, nullptr};
	recursive_action(top, WALK_RECURSE, match_module_file, nullptr, &s, 0);
	return s.found;
}

}  // namespace

// The interface version from the kernel release: "2.X..." gives X (the
// old interface below 5); a release of 3 or more is a kernel with the new
// interface only, counted as 6; 0 when it cannot be told.
int px_module_kernel_version(const char *release)
{
	if (!release)
		return 0;
	// One digit is enough: "2.4.20" gives 4 and "2.6.32" gives 6. "2." is too short and gives 0.
	if (release[0] == '2')
		return release[1] && release[2] ? release[2] - '0' : 0;
	if (release[0] >= '3' && release[0] <= '9')
		return 6;
	// Two-digit releases such as "10.1" start with '1' too; "1.2" has a dot there and falls
	// through to 0.
	if (release[0] == '1' && release[1] >= '0' && release[1] <= '9')
		return 6;
	return 0;
}

int insmod_main(int argc, char **argv)
{
	char *opt_o = nullptr;
	uint32_t opts = getopt32(argc, argv, insmod_opts, &opt_o);
	argv += optind;
	if (!*argv)
		px_show_usage();
	const char *arg = *argv++;

	struct utsname uts;
	int version = px_uname(&uts) == 0 ? px_module_kernel_version(uts.release) : 0;
	// An unknown version is 0 and so takes the old path, where old_insmod's probe has the last
	// word.
	bool old_interface = version < 5;

	char *base = xstrdup(arg);
	base = px_get_last_path_component(base);
	size_t len = strlen(base);
	// Either suffix may be given and is replaced by the interface's own: "foo.o" on a new kernel
	// is searched as "foo.ko". The length tests keep a bare suffix from becoming an empty name.
	if (!old_interface && len > 3 && strcmp(base + len - 3, ".ko") == 0)
		base[len - 3] = 0;
	else if (len > 2 && strcmp(base + len - 2, ".o") == 0)
		base[len - 2] = 0;
	char *file_name = xasprintf("%s%s", base, old_interface ? ".o" : ".ko");
	const char *name = opt_o ? opt_o : base;

	char *path = nullptr;
	int fd = -1;
	struct stat st;
	if (stat(arg, &st) == 0 && S_ISREG(st.st_mode) && (fd = open(arg, O_RDONLY)) >= 0) {
		path = xstrdup(arg);
	} else {
		// Without a version uts may be unset, so the release's own directory is tried only when
		// there is one. A file found there that cannot be opened leads on to the wider search.
		if (version) {
			char *dir = xasprintf("/lib/modules/%s", uts.release);
			path = search_modules(dir, file_name);
			free(dir);
			if (path && (fd = open(path, O_RDONLY)) < 0) {
				free(path);
				path = nullptr;
			}
		}
		if (!path) {
			path = search_modules("/lib/modules", file_name);
			if (!path)
				px_error_msg_and_die("%s: no module by that name found", file_name);
			if ((fd = open(path, O_RDONLY)) < 0) {
				px_error_msg("%s: no module by that name found", file_name);
				return 1;
			}
		}
	}
	if (opts & opt_bit(insmod_opts, 'v'))
		printf("Using %s\n", path);

	if (!old_interface) {
		// new_insmod reads the file again by its path, so this descriptor has served its purpose.
		close(fd);
		return new_insmod(path, argv);
	}
	insmod_state state = {};
	state.name = name;
	state.quiet = opts & opt_bit(insmod_opts, 'q');
	int rc = old_insmod(state, fd, argv, opts);
	close(fd);
	fflush(stdout);
	return rc;
}
