// The module object loader: reading and checking the ELF object, symbols,
// commons, layout, MIPS relocations and the image.
#include "modules/modobj.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"

namespace {

// The System V ELF hash.
unsigned long elf_hash(const char *name)
{
	// The top four bits are folded back and cleared at each step, so h stays below 2^28 and the
	// result is the same whether long has 32 or 64 bits. For "ab": 97, then 97 * 16 + 98 = 1650.
	unsigned long h = 0;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		h = (h << 4) + *p;
		unsigned long g = h & 0xf0000000ul;
		if (g)
			h ^= g >> 24;
		h &= ~g;
	}
	return h;
}

// Repeats short reads until size bytes are there. The end of the file counts as failure, and a
// size of 0 succeeds without reading.
bool read_at(int fd, void *buf, size_t size, uint32_t offset)
{
	size_t done = 0;
	while (done < size) {
		ssize_t n = pread(fd, (char *)buf + done, size - done, (off_t)offset + (off_t)done);
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

int section_priority(const modobj_section *s)
{
	int p = 0;
	size_t len = strlen(s->name);
	if (!(len == 10 && s->name[0] == '.' && strcmp(s->name + 5, ".init") == 0))
		p += 32;
	if (s->flags & SHF_ALLOC_)
		p += 16;
	if (!(s->flags & SHF_WRITE_))
		p += 8;
	if (s->flags & SHF_EXECINSTR_)
		p += 4;
	if (s->type != SHT_NOBITS_)
		p += 2;
	return p;
}

// Goes behind sections of equal priority, so those keep the order in which they were added. The
// walk starts at load_order_search_start and cannot get ahead of a section placed first.
void insert_by_priority(modobj *f, modobj_section *s)
{
	int pri = section_priority(s);
	modobj_section **p = f->load_order_search_start;
	while (*p && section_priority(*p) >= pri)
		p = &(*p)->load_next;
	s->load_next = *p;
	*p = s;
}

// The name is kept as a pointer and must outlive the object. The array may move but the sections
// do not, so pointers to sections stay valid. The new one is not in the load order until the
// caller puts it there.
modobj_section *append_section(modobj *f, const char *name, uint32_t type, uint32_t flags,
	uint32_t align)
{
	modobj_section *s = (modobj_section *)xzalloc(sizeof *s);
	s->name = name;
	s->type = type;
	s->flags = flags;
	s->align = align;
	s->idx = f->section_count;
	f->sections = (modobj_section **)xrealloc(f->sections,
		sizeof *f->sections * (f->section_count + 1));
	f->sections[f->section_count++] = s;
	return s;
}

// Leaves next alone, so a symbol can be redefined in place without breaking its hash chain.
void fill_symbol(modobj_symbol *sym, const char *name, uint8_t info, uint32_t secidx,
	uint32_t value, uint32_t size)
{
	sym->name = name;
	sym->value = value;
	sym->size = size;
	sym->secidx = secidx;
	sym->info = info;
	sym->ksymidx = -1;
}

// A text of a string table: the tables are read with a NUL after their
// last byte, so a checked offset always leads to a terminated text.
const char *table_text(const modobj_section *table, uint32_t offset)
{
	if (!table || !table->contents || offset >= table->size)
		return nullptr;
	return (const char *)table->contents + offset;
}

bool is_strtab(const modobj *f, uint32_t idx)
{
	return idx < f->section_count && f->sections[idx]->type == SHT_STRTAB_ &&
		f->sections[idx]->contents;
}

// Needs the section names to be set already, since symbols without a name of their own borrow
// them.
bool load_symbols(modobj *f, modobj_section *sec)
{
	if (sec->entsize != 16) {
		px_error_msg("symbol size mismatch: %lu != %lu", (unsigned long)sec->entsize, 16ul);
		return false;
	}
	if (!is_strtab(f, sec->link)) {
		px_error_msg("symbol table of section %s has no string table", sec->name);
		return false;
	}
	const modobj_section *strtab = f->sections[sec->link];
	unsigned count = sec->size / 16;
	// In ELF this field is the index of the first symbol that is not local, so it is also the
	// number of slots needed. It is cut to the number of entries really there.
	f->local_symtab_size = sec->info;
	if (f->local_symtab_size > count)
		f->local_symtab_size = count;
	// The extra slot keeps the pointer non-null even without local symbols; modobj_load uses it to
	// notice a second symbol table.
	f->local_symtab = (modobj_symbol **)xzalloc(sizeof(modobj_symbol *) * (f->local_symtab_size + 1));
	// Entry 0 is ELF's null symbol.
	for (unsigned i = 1; i < count; i++) {
		const unsigned char *e = sec->contents + 16 * i;
		uint32_t name_off = modobj_get32(e);
		uint32_t value = modobj_get32(e + 4), size = modobj_get32(e + 8);
		uint8_t info = e[12];
		uint32_t shndx = modobj_get16(e + 14);
		// Reserved indexes above MODOBJ_SHN_SPECIAL name no section and pass; an ordinary one must
		// lie inside the section array, which later code indexes with it.
		if (shndx && shndx <= MODOBJ_SHN_SPECIAL && shndx >= f->section_count) {
			px_error_msg("symbol %u refers to section %u of %u", i, (unsigned)shndx, f->section_count);
			return false;
		}
		const char *name;
		if (name_off) {
			name = table_text(strtab, name_off);
		} else if (shndx && shndx < f->section_count) {
			name = f->sections[shndx]->name;
		} else {
			name = "";
		}
		if (!name) {
			px_error_msg("symbol %u has a name outside its string table", i);
			return false;
		}
		modobj_add_symbol(f, name, (long)i, info, shndx, value, size);
	}
	return true;
}

}  // namespace

// The bytes 12 34 give 0x1234 in big-endian order and 0x3412 in little-endian order. Working by
// bytes also allows addresses that are not aligned.
uint16_t modobj_get16(const unsigned char *p)
{
	if (modobj_little_endian)
		return (uint16_t)(p[1] << 8 | p[0]);
	return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t modobj_get32(const unsigned char *p)
{
	if (modobj_little_endian)
		return (uint32_t)modobj_get16(p + 2) << 16 | modobj_get16(p);
	return (uint32_t)modobj_get16(p) << 16 | modobj_get16(p + 2);
}

void modobj_put16(unsigned char *p, uint16_t v)
{
	p[modobj_little_endian ? 1 : 0] = (unsigned char)(v >> 8);
	p[modobj_little_endian ? 0 : 1] = (unsigned char)v;
}

void modobj_put32(unsigned char *p, uint32_t v)
{
	modobj_put16(p + (modobj_little_endian ? 2 : 0), (uint16_t)(v >> 16));
	modobj_put16(p + (modobj_little_endian ? 0 : 2), (uint16_t)v);
}

// Works in passes: headers, contents, names, then load order and symbols, each relying on the one
// before. On failure it prints a message, frees what was built and returns null.
modobj *modobj_load(int fd, bool load_progbits)
{
	modobj *f = (modobj *)xzalloc(sizeof *f);
	// Starts at the list head itself; it moves behind the first section that is created to come
	// first.
	f->load_order_search_start = &f->load_order;
	unsigned char *h = f->ehdr;
	if (!read_at(fd, h, 52, 0)) {
		px_error_msg("error reading ELF header");
		goto fail;
	}
	if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
		px_error_msg("not an ELF file");
		goto fail;
	}
	// Class 32-bit, the kernel's byte order (1 little, 2 big), version 1.
	if (h[4] != 1 || h[5] != (modobj_little_endian ? 1 : 2) || h[6] != 1 ||
		(modobj_get16(h + 18) != 8 && modobj_get16(h + 18) != 10)) {
		px_error_msg("ELF file not for this architecture");
		goto fail;
	}
	if (modobj_get16(h + 16) != 1) {
		px_error_msg("ELF file not a relocatable object");
		goto fail;
	}
	if (modobj_get16(h + 46) != 40) {
		px_error_msg("section header size mismatch: %lu != %lu", (unsigned long)modobj_get16(h + 46), 40ul);
		goto fail;
	}
	{
		struct stat fst;
		// Without a regular file the size is unknown, and the largest value switches the
		// comparison below off.
		uint64_t file_size = fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) ? (uint64_t)fst.st_size : UINT64_MAX;
		uint32_t shoff = modobj_get32(h + 32);
		unsigned shnum = modobj_get16(h + 48), shstrndx = modobj_get16(h + 50);
		unsigned char *headers = (unsigned char *)xzalloc((size_t)shnum * 40 + 1);
		if (!read_at(fd, headers, (size_t)shnum * 40, shoff)) {
			free(headers);
			px_perror_msg("error reading ELF section headers");
			goto fail;
		}
		f->sections = (modobj_section **)xzalloc(sizeof *f->sections * (shnum + 1));
		f->section_count = shnum;
		for (unsigned i = 0; i < shnum; i++) {
			const unsigned char *e = headers + 40 * i;
			modobj_section *s = (modobj_section *)xzalloc(sizeof *s);
			f->sections[i] = s;
			s->idx = i;
			s->name_offset = modobj_get32(e);
			s->type = modobj_get32(e + 4);
			s->flags = modobj_get32(e + 8);
			s->addr = modobj_get32(e + 12);
			s->offset = modobj_get32(e + 16);
			s->size = modobj_get32(e + 20);
			s->link = modobj_get32(e + 24);
			s->info = modobj_get32(e + 28);
			s->align = modobj_get32(e + 32);
			s->entsize = modobj_get32(e + 36);
			// A valid text from the start, so that name comparisons never meet a null pointer.
			s->name = "";
		}
		free(headers);

		for (unsigned i = 0; i < shnum; i++) {
			modobj_section *s = f->sections[i];
			// Empty sections keep null contents, which is why users of contents test for null
			// first.
			if (!s->size)
				continue;
			bool read = false;
			switch (s->type) {
			case SHT_NULL_:
			case SHT_NOTE_:
			case SHT_NOBITS_:
				break;
			case SHT_PROGBITS_:
				// A caller that wants just symbols and headers can leave the program's bytes out.
				read = load_progbits;
				break;
			case SHT_SYMTAB_:
			case SHT_STRTAB_:
			case SHT_REL_:
				read = true;
				break;
			case SHT_RELA_:
				px_error_msg("RELA relocations not supported on this architecture");
				goto fail;
			default:
				// Types of the operating system's and processor's ranges
				// (attributes, register information, debug sections) carry
				// nothing the kernel needs.
				if (s->type >= 0x60000000u)
					break;
				px_error_msg("can't handle sections of type %ld", (long)s->type);
				goto fail;
			}
			// Covers zero-filled sections too: they take nothing in the file but would take memory
			// later.
			if ((s->flags & SHF_ALLOC_) && s->size > MODOBJ_MAX_SIZE) {
				px_error_msg("section %u is too large", i);
				goto fail;
			}
			if (read) {
				// Contents come from the file: nothing larger than it is
				// allocated for a section that claims more.
				if ((uint64_t)s->offset + s->size > file_size) {
					px_error_msg("error reading ELF section data");
					goto fail;
				}
				// One byte more, always zero: string tables end in a NUL.
				s->contents = (unsigned char *)malloc((size_t)s->size + 1);
				if (!s->contents || !read_at(fd, s->contents, s->size, s->offset)) {
					px_perror_msg("error reading ELF section data");
					goto fail;
				}
				s->contents[s->size] = 0;
			}
		}

		if (shnum) {
			if (!is_strtab(f, shstrndx)) {
				px_error_msg("no section name table");
				goto fail;
			}
			const modobj_section *names = f->sections[shstrndx];
			for (unsigned i = 0; i < shnum; i++) {
				const char *name = table_text(names, f->sections[i]->name_offset);
				if (!name) {
					px_error_msg("section %u has a name outside the name table", i);
					goto fail;
				}
				f->sections[i]->name = name;
			}
		}

		for (unsigned i = 0; i < shnum; i++) {
			modobj_section *s = f->sections[i];
			// The kernel does not get this section, so it stays out of the load order; its
			// contents remain for insmod to read the licence and the parameter descriptions.
			if (strcmp(s->name, ".modinfo") == 0)
				s->flags &= ~SHF_ALLOC_;
			if (s->flags & SHF_ALLOC_)
				insert_by_priority(f, s);
			// Names were set in a pass of their own, so it does not matter where in the file the
			// symbol table stands.
			if (s->type == SHT_SYMTAB_ && s->contents) {
				if (f->local_symtab) {
					px_error_msg("more than one symbol table");
					goto fail;
				}
				if (!load_symbols(f, s))
					goto fail;
			} else if (s->type == SHT_REL_ && s->entsize != 8) {
				px_error_msg("relocation entry size mismatch: %lu != %lu", (unsigned long)s->entsize, 8ul);
				goto fail;
			}
		}
	}
	return f;
fail:
	modobj_free(f);
	return nullptr;
}

// Also takes objects that modobj_load left half built: everything starts zeroed, so what is
// missing shows as null.
void modobj_free(modobj *f)
{
	if (!f)
		return;
	// Local symbols replaced in the hash live on only in their slots.
	for (unsigned i = 0; i < f->local_symtab_size; i++) {
		modobj_symbol *l = f->local_symtab[i];
		if (!l)
			continue;
		bool hashed = false;
		for (modobj_symbol *s = f->symtab[elf_hash(l->name) % MODOBJ_HASH_SIZE]; s; s = s->next)
			hashed |= s == l;
		if (!hashed)
			free(l);
	}
	free(f->local_symtab);
	for (modobj_symbol *&head : f->symtab)
		while (modobj_symbol *s = head) {
			head = s->next;
			free(s);
		}
	while (modobj_text_fixup *t = f->text_fixups) {
		f->text_fixups = t->next;
		free(t);
	}
	while (modobj_address_fixup *a = f->address_fixups) {
		f->address_fixups = a->next;
		free(a);
	}
	while (modobj_hi16 *h = f->pending_hi16) {
		f->pending_hi16 = h->next;
		free(h);
	}
	// Last: the symbols' names live in the string tables.
	for (unsigned i = 0; i < f->section_count; i++) {
		if (f->sections[i])
			free(f->sections[i]->contents);
		free(f->sections[i]);
	}
	free(f->sections);
	free(f);
}

// Returns the symbol that now stands for the name, which may be an older one, so callers must look
// at the result. A local_idx of -1 means the symbol has no slot in the local table. The name is
// kept as a pointer, not copied.
modobj_symbol *modobj_add_symbol(modobj *f, const char *name, long local_idx, uint8_t info,
	uint32_t secidx, uint32_t value, uint32_t size)
{
	int n_binding = info >> 4;
	unsigned long hash = elf_hash(name) % MODOBJ_HASH_SIZE;
	modobj_symbol **where = &f->symtab[hash];
	for (modobj_symbol *sym = *where; sym; where = &sym->next, sym = sym->next) {
		if (strcmp(sym->name, name) != 0)
			continue;
		int o_binding = sym->info >> 4;
		// A mere reference adds nothing to a name already known.
		if (secidx == MODOBJ_SHN_UNDEF)
			return sym;
		if (sym->secidx != MODOBJ_SHN_UNDEF) {
			if (n_binding == STB_GLOBAL_ && o_binding == STB_LOCAL_) {
				// The old local stays reachable through its slot.
				modobj_symbol *nsym = (modobj_symbol *)xzalloc(sizeof *nsym);
				nsym->next = sym->next;
				*where = nsym;
				fill_symbol(nsym, name, info, secidx, value, size);
				return nsym;
			}
			// The new local goes into its slot and stays out of the hash. Two static symbols named
			// buf at indexes 5 and 9 thus both survive: lookup by name finds the first, while
			// relocations reach each through its slot.
			if (n_binding == STB_LOCAL_) {
				modobj_symbol *nsym = (modobj_symbol *)xzalloc(sizeof *nsym);
				fill_symbol(nsym, name, info, secidx, value, size);
				if (local_idx >= 0 && (unsigned long)local_idx < f->local_symtab_size) {
					f->local_symtab[local_idx] = nsym;
				} else {
					px_error_msg("local symbol %s with index %ld exceeds local_symtab_size %ld",
						name, local_idx, (long)f->local_symtab_size);
					free(nsym);
					return sym;
				}
				return nsym;
			}
			if (n_binding == STB_WEAK_)
				return sym;
			// A global definition takes the place of a weak one. It is overwritten in place, so
			// pointers to the symbol remain good.
			if (o_binding == STB_WEAK_) {
				fill_symbol(sym, name, info, secidx, value, size);
				return sym;
			}
			// A common symbol is just a request for space, so it yields to what is there when that
			// is plain data or untyped; the next test is the reverse case.
			if (secidx == MODOBJ_SHN_COMMON && ((sym->info & 0xf) == 0 || (sym->info & 0xf) == 1))
				return sym;
			if (sym->secidx == MODOBJ_SHN_COMMON && ((info & 0xf) == 0 || (info & 0xf) == 1)) {
				fill_symbol(sym, name, info, secidx, value, size);
				return sym;
			}
			// Reported just for indexes of 16 bits, the width used in the object file. In either
			// case the first definition stays.
			if (secidx <= 0xffff)
				px_error_msg("%s multiply defined", name);
			return sym;
		}
		// The name was known but undefined: the definition fills the same record, so earlier
		// references see it.
		fill_symbol(sym, name, info, secidx, value, size);
		return sym;
	}

	modobj_symbol *sym = (modobj_symbol *)xzalloc(sizeof *sym);
	sym->next = f->symtab[hash];
	f->symtab[hash] = sym;
	fill_symbol(sym, name, info, secidx, value, size);
	if (n_binding == STB_LOCAL_ && local_idx != -1) {
		if (local_idx >= 0 && (unsigned long)local_idx < f->local_symtab_size)
			f->local_symtab[local_idx] = sym;
		else
			px_error_msg("local symbol %s with index %ld exceeds local_symtab_size %ld", name,
				local_idx, (long)f->local_symtab_size);
	}
	return sym;
}

// Finds what the hash holds; a local symbol that lives in its slot alone is not seen from here.
modobj_symbol *modobj_find_symbol(modobj *f, const char *name)
{
	for (modobj_symbol *sym = f->symtab[elf_hash(name) % MODOBJ_HASH_SIZE]; sym; sym = sym->next)
		if (strcmp(sym->name, name) == 0)
			return sym;
	return nullptr;
}

// For a symbol in a section, value is an offset: 0x40 in a section at 0x1000 gives 0x1040. Other
// symbols hold their final value already. A null symbol gives 0, so a module may lack an optional
// entry point.
uint32_t modobj_symbol_final_value(const modobj *f, const modobj_symbol *sym)
{
	if (!sym)
		return 0;
	if (sym->secidx > MODOBJ_SHN_SPECIAL)
		return sym->value;
	if (sym->secidx >= f->section_count)
		return sym->value;
	return sym->value + f->sections[sym->secidx]->addr;
}

modobj_section *modobj_find_section(modobj *f, const char *name)
{
	for (unsigned i = 0; i < f->section_count; i++)
		if (strcmp(f->sections[i]->name, name) == 0)
			return f->sections[i];
	return nullptr;
}

namespace {

// These sections are writable data with priority 50, so one added without first goes behind an
// existing .data.
modobj_section *create_alloced(modobj *f, const char *name, uint32_t align, uint32_t size,
	bool first)
{
	modobj_section *s = append_section(f, name, SHT_PROGBITS_, SHF_WRITE_ | SHF_ALLOC_, align);
	s->size = size;
	// The byte beyond size keeps the rule that contents end in a zero byte and are not null even
	// when the section is empty.
	s->contents = (unsigned char *)xzalloc((size_t)size + 1);
	if (!first) {
		insert_by_priority(f, s);
		return s;
	}
	// At the head for good: later insertions start their walk behind it.
	s->load_next = f->load_order;
	f->load_order = s;
	if (f->load_order_search_start == &f->load_order)
		f->load_order_search_start = &s->load_next;
	return s;
}

}  // namespace

modobj_section *modobj_create_alloced_section(modobj *f, const char *name, uint32_t align,
	uint32_t size)
{
	return create_alloced(f, name, align, size, false);
}

modobj_section *modobj_create_alloced_section_first(modobj *f, const char *name, uint32_t align,
	uint32_t size)
{
	return create_alloced(f, name, align, size, true);
}

// Returns the offset of the new zeroed bytes: growing 24 bytes by 12 returns 24. The contents may
// move, so keep offsets across calls rather than pointers.
uint32_t modobj_extend_section(modobj_section *sec, uint32_t n)
{
	uint32_t old = sec->size;
	sec->contents = (unsigned char *)xrealloc(sec->contents, (size_t)old + n + 1);
	memset(sec->contents + old, 0, (size_t)n + 1);
	sec->size = old + n;
	return old;
}

// Copies the text and notes where its address belongs. The text is remembered by offset, because
// ".kstrtab" can move as it grows and has no address yet. Calls must come before modobj_load_size.
void modobj_text_fixup_add(modobj *f, unsigned secidx, uint32_t offset, const char *text)
{
	modobj_section *strsec = modobj_find_section(f, ".kstrtab");
	if (!strsec)
		strsec = modobj_create_alloced_section(f, ".kstrtab", 1, 0);
	size_t len = strlen(text) + 1;
	uint32_t at = modobj_extend_section(strsec, (uint32_t)len);
	memcpy(strsec->contents + at, text, len);
	modobj_text_fixup *t = (modobj_text_fixup *)xzalloc(sizeof *t);
	t->secidx = secidx;
	t->offset = offset;
	t->str_offset = at;
	t->next = f->text_fixups;
	f->text_fixups = t;
}

// The symbol's value is looked up in modobj_relocate, not here, so it may still change until then.
void modobj_address_fixup_add(modobj *f, unsigned secidx, uint32_t offset, modobj_symbol *sym)
{
	modobj_address_fixup *a = (modobj_address_fixup *)xzalloc(sizeof *a);
	a->secidx = secidx;
	a->offset = offset;
	a->sym = sym;
	a->next = f->address_fixups;
	f->address_fixups = a;
}

// Gives common symbols a place behind the data of the zero-filled section, then gives zero-filled
// sections real bytes. It must run before modobj_load_size, since it changes section sizes.
bool modobj_allocate_commons(modobj *f)
{
	struct common_entry {
		modobj_symbol *sym;
		common_entry *next;
	};
	common_entry *list = nullptr;
	auto in_list = [&](modobj_symbol *sym) {
		for (common_entry *c = list; c; c = c->next)
			if (c->sym == sym)
				return true;
		return false;
	};
	// Keeps the list sorted by rising size, so small symbols are placed first.
	auto insert = [&](modobj_symbol *sym, bool before_equal) {
		common_entry **p = &list;
		while (*p && (before_equal ? (*p)->sym->size < sym->size : (*p)->sym->size <= sym->size))
			p = &(*p)->next;
		common_entry *c = (common_entry *)xzalloc(sizeof *c);
		c->sym = sym;
		c->next = *p;
		*p = c;
	};
	for (modobj_symbol *head : f->symtab)
		for (modobj_symbol *sym = head; sym; sym = sym->next)
			if (sym->secidx == MODOBJ_SHN_COMMON)
				insert(sym, true);
	for (unsigned i = 1; i < f->local_symtab_size; i++) {
		modobj_symbol *sym = f->local_symtab[i];
		// A local symbol can be in the hash as well; listing it twice would give it two places and
		// spoil the first.
		if (sym && sym->secidx == MODOBJ_SHN_COMMON && !in_list(sym))
			insert(sym, false);
	}

	bool ok = true;
	if (list) {
		modobj_section *bss = nullptr;
		for (unsigned i = 0; i < f->section_count && !bss; i++)
			if (f->sections[i]->type == SHT_NOBITS_)
				bss = f->sections[i];
		if (!bss) {
			bss = append_section(f, ".bss", SHT_PROGBITS_, SHF_WRITE_ | SHF_ALLOC_, 0);
			insert_by_priority(f, bss);
		}
		uint64_t offset = bss->size;
		uint32_t max_align = bss->align;
		for (common_entry *c = list; c; c = c->next) {
			// A common symbol's value is its alignment; none means bytes.
			uint64_t align = c->sym->value ? c->sym->value : 1;
			// Rounds up to the alignment: from offset 10, a symbol with alignment 4 and size 4 is
			// placed at 12 and ends at 16. value then changes its meaning from alignment to
			// offset.
			offset = (offset + align - 1) / align * align;
			c->sym->value = (uint32_t)offset;
			c->sym->secidx = bss->idx;
			offset += c->sym->size;
			if (align > max_align)
				max_align = (uint32_t)align;
		}
		while (common_entry *c = list) {
			list = c->next;
			free(c);
		}
		if (offset > MODOBJ_MAX_SIZE) {
			// Not an immediate return: the section is still left in a consistent state, with size
			// 0, and the caller gets false.
			px_error_msg("common symbols too large");
			ok = false;
			offset = 0;
		}
		bss->align = max_align;
		bss->size = (uint32_t)offset;
	}
	uint64_t zero_filled = 0;
	for (unsigned i = 0; i < f->section_count; i++) {
		modobj_section *s = f->sections[i];
		if (s->type != SHT_NOBITS_)
			continue;
		// All of them together: no module needs more.
		zero_filled += s->size;
		if (zero_filled > MODOBJ_MAX_SIZE) {
			px_error_msg("section %s is too large", s->name);
			return false;
		}
		free(s->contents);
		s->contents = s->size ? (unsigned char *)xzalloc((size_t)s->size + 1) : nullptr;
		// With real contents the section is now treated as ordinary data, and a second call would
		// leave it alone. Sections inserted later see priority 50 instead of 48 and go behind it.
		s->type = SHT_PROGBITS_;
	}
	return ok;
}

// Gives each loaded section its offset from the module's start and returns the total. 0 means
// failure, so the caller must not go on to ask the kernel for memory.
uint32_t modobj_load_size(modobj *f)
{
	uint64_t offset = 0;
	for (modobj_section *s = f->load_order; s; s = s->load_next) {
		if (s->align)
			offset = (offset + s->align - 1) / s->align * s->align;
		if (offset > MODOBJ_MAX_SIZE)
			break;
		s->addr = (uint32_t)offset;
		offset += s->size;
	}
	if (offset > MODOBJ_MAX_SIZE) {
		px_error_msg("module too large");
		return 0;
	}
	return (uint32_t)offset;
}

// Turns offsets into addresses, applies the relocations, then the fixups. Call it once, after
// modobj_load_size, as a second call would add base again. It goes on after an error so that all
// problems are printed, and returns false at the end.
bool modobj_relocate(modobj *f, uint32_t base)
{
	f->baseaddr = base;
	// All sections move before the first relocation, because a symbol may lie in any of them.
	for (modobj_section *s = f->load_order; s; s = s->load_next)
		s->addr += base;

	bool ok = true;
	for (unsigned i = 0; i < f->section_count; i++) {
		const modobj_section *rel = f->sections[i];
		if (rel->type != SHT_REL_ || !rel->contents)
			continue;
		if (rel->info >= f->section_count || rel->link >= f->section_count ||
			f->sections[rel->link]->type != SHT_SYMTAB_ || !f->sections[rel->link]->contents) {
			px_error_msg("relocation section %s refers to a missing section", rel->name);
			ok = false;
			continue;
		}
		modobj_section *target = f->sections[rel->info];
		// Only what the kernel gets is relocated: debug and other
		// sections that are not loaded have nothing to patch.
		if (!target->contents || !(target->flags & SHF_ALLOC_))
			continue;
		const modobj_section *symsec = f->sections[rel->link];
		const modobj_section *strtab = is_strtab(f, symsec->link) ? f->sections[symsec->link] : nullptr;
		uint32_t nsyms = symsec->size / 16;

		for (uint32_t off = 0; off + 8 <= rel->size; off += 8) {
			uint32_t r_offset = modobj_get32(rel->contents + off);
			uint32_t r_info = modobj_get32(rel->contents + off + 4);
			// The upper 24 bits are the symbol and the lower 8 the type: 0x502 is symbol 5, type
			// 2.
			uint32_t symidx = r_info >> 8, type = r_info & 0xff;
			modobj_symbol *intsym = nullptr;
			uint32_t value = 0;
			const char *problem = nullptr;
			if (symidx) {
				if (symidx >= nsyms) {
					px_error_msg("relocation refers to symbol %u of %u", symidx, nsyms);
					ok = false;
					continue;
				}
				const unsigned char *e = symsec->contents + 16 * symidx;
				// Non-local symbols go by name, as modobj_add_symbol may have settled on another
				// definition than this entry's. Local ones go by slot, since several can share a
				// name.
				if ((e[12] >> 4) != STB_LOCAL_) {
					uint32_t name_off = modobj_get32(e);
					uint32_t shndx = modobj_get16(e + 14);
					const char *name = name_off ? table_text(strtab, name_off)
						: shndx < f->section_count ? f->sections[shndx]->name : nullptr;
					intsym = name ? modobj_find_symbol(f, name) : nullptr;
				} else if (symidx < f->local_symtab_size) {
					intsym = f->local_symtab[symidx];
				}
				if (!intsym) {
					px_error_msg("relocation refers to symbol %u, which is not defined", symidx);
					ok = false;
					continue;
				}
				value = modobj_symbol_final_value(f, intsym);
				intsym->referenced = true;
			}
			// Relocations handled here patch a 4-byte word, which must lie wholly inside the
			// section; the 64-bit sum keeps a large offset from wrapping.
			if ((uint64_t)r_offset + 4 > target->size) {
				px_error_msg("relocation at %u outside section %s", r_offset, target->name);
				ok = false;
				continue;
			}
			unsigned char *loc = target->contents + r_offset;
			uint32_t dot = target->addr + r_offset;
			switch (type) {
			case 0:  // R_MIPS_NONE
				break;
			case 2:  // R_MIPS_32
				// The word already holds the addend, so the value is added to it rather than
				// stored over it.
				modobj_put32(loc, modobj_get32(loc) + value);
				break;
			case 4: {  // R_MIPS_26
				uint32_t word = modobj_get32(loc);
				// The instruction holds 26 bits of the target's word number; the top four address
				// bits come from the address after the jump. For 0x80001000 the field is 0x400,
				// and a jump located at 0x9... could not reach it.
				if (((dot + 4) & 0xf0000000u) != (value & 0xf0000000u))
					problem = "Relocation overflow";
				else if (value % 4)
					problem = "Dangerous relocation";
				modobj_put32(loc, (word & 0xfc000000u) | ((word + value / 4) & 0x03ffffffu));
				break;
			}
			case 5: {  // R_MIPS_HI16
				// The upper half cannot be finished alone: it depends on a carry from the lower
				// half, whose addend is in a later instruction. It waits in the list for the next
				// LO16.
				modobj_hi16 *h = (modobj_hi16 *)xzalloc(sizeof *h);
				h->secidx = target->idx;
				h->offset = r_offset;
				h->value = value;
				h->next = f->pending_hi16;
				f->pending_hi16 = h;
				break;
			}
			case 6: {  // R_MIPS_LO16
				uint32_t insn = modobj_get32(loc);
				int32_t lo = (int16_t)(insn & 0xffff);
				// Several HI16 entries may share one LO16, so all that wait are finished here.
				while (modobj_hi16 *h = f->pending_hi16) {
					f->pending_hi16 = h->next;
					modobj_section *hs = f->sections[h->secidx];
					if (hs->contents && (uint64_t)h->offset + 4 <= hs->size) {
						unsigned char *hl = hs->contents + h->offset;
						uint32_t hinsn = modobj_get32(hl);
						uint32_t v = ((hinsn & 0xffff) << 16) + (uint32_t)lo + value;
						// The processor sign-extends the lower half, so a set bit 15 takes 0x10000
						// away and the upper half is raised by one. For 0x80018000 the halves are
						// 0x8002 and 0x8000: 0x80020000 - 0x8000 is the address again.
						uint32_t hi = (v >> 16) + ((v & 0x8000) ? 1 : 0);
						modobj_put32(hl, (hinsn & 0xffff0000u) | (hi & 0xffff));
					}
					free(h);
				}
				modobj_put32(loc, (insn & 0xffff0000u) | ((value + (uint32_t)lo) & 0xffff));
				break;
			}
			default:
				printf("Warning: unhandled reloc %d\n", (int)type);
				problem = "Unhandled relocation";
				break;
			}
			if (problem) {
				if (intsym)
					px_error_msg("%s of type %ld for %s", problem, (long)type, intsym->name);
				else
					px_error_msg("%s of type %ld", problem, (long)type);
				ok = false;
			}
		}
	}

	const modobj_section *strsec = modobj_find_section(f, ".kstrtab");
	// Done after the relocations on purpose. A string parameter's pointer may carry a relocation
	// for its default text; this store replaces that result, whereas a relocation applied later
	// would add to it. With ".kstrtab" at 0x1200 and offset 7 the word becomes 0x1207.
	for (modobj_text_fixup *t = f->text_fixups; t; t = t->next) {
		modobj_section *s = f->sections[t->secidx];
		if (strsec && s->contents && (uint64_t)t->offset + 4 <= s->size)
			modobj_put32(s->contents + t->offset, strsec->addr + t->str_offset);
	}
	for (modobj_address_fixup *a = f->address_fixups; a; a = a->next) {
		modobj_section *s = f->sections[a->secidx];
		if (s->contents && (uint64_t)a->offset + 4 <= s->size)
			modobj_put32(s->contents + a->offset, modobj_symbol_final_value(f, a->sym));
	}
	return ok;
}

// Needs a zeroed buffer of the size modobj_load_size returned, and addresses that modobj_relocate
// has already moved to baseaddr. Sections without contents are skipped, so their bytes keep the
// buffer's zeros.
void modobj_create_image(const modobj *f, unsigned char *image)
{
	for (const modobj_section *s = f->load_order; s; s = s->load_next)
		if (s->contents && s->size)
			memcpy(image + (s->addr - f->baseaddr), s->contents, s->size);
}
