// The module object loader: an in-memory linker for relocatable 32-bit
// MIPS ELF objects, as kernels before 2.5 need them (the user program links
// the module for the address the kernel gives it).
//
// The object comes from whoever runs insmod, so nothing in it is trusted:
// every index, offset, size and string reference is checked, words are read
// and written byte by byte in the kernel's byte order, and the layout is
// computed in 64 bits with a limit.  Pending HI16 entries and fix-ups hold
// (section, offset) pairs, never pointers into buffers that may still grow.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
	MODOBJ_SHN_UNDEF = 0,
	MODOBJ_SHN_ABS = 0xfff1,
	MODOBJ_SHN_COMMON = 0xfff2,
	MODOBJ_SHN_SPECIAL = 0xfeff,    // an index above this: the value is final
	MODOBJ_SHN_KERNEL = 0x10000,    // the kernel's own symbols
	MODOBJ_SHN_MODULES = 0x10001,   // + i: the i-th loaded module's
};

enum : uint32_t {
	SHT_NULL_ = 0, SHT_PROGBITS_ = 1, SHT_SYMTAB_ = 2, SHT_STRTAB_ = 3, SHT_RELA_ = 4,
	SHT_NOTE_ = 7, SHT_NOBITS_ = 8, SHT_REL_ = 9,
	SHF_WRITE_ = 1, SHF_ALLOC_ = 2, SHF_EXECINSTR_ = 4,
};

enum : uint8_t { STB_LOCAL_ = 0, STB_GLOBAL_ = 1, STB_WEAK_ = 2 };

// Sizes past this are refused: no module is that large, and the layout of
// a crafted object must not wrap.
constexpr uint64_t MODOBJ_MAX_SIZE = 64u << 20;

struct modobj_section {
	uint32_t name_offset, type, flags, addr, offset, size, link, info, align, entsize;
	const char *name;
	unsigned char *contents;   // owned; none for sections without contents
	unsigned idx;
	modobj_section *load_next;
};

struct modobj_symbol {
	modobj_symbol *next;
	const char *name;
	uint32_t value, size;
	uint32_t secidx;
	uint8_t info;              // binding << 4 | type
	bool referenced;
	int ksymidx;
};

struct modobj_text_fixup {
	modobj_text_fixup *next;
	unsigned secidx;
	uint32_t offset;
	uint32_t str_offset;       // in ".kstrtab"
};

struct modobj_address_fixup {
	modobj_address_fixup *next;
	unsigned secidx;
	uint32_t offset;
	modobj_symbol *sym;
};

struct modobj_hi16 {
	modobj_hi16 *next;
	unsigned secidx;
	uint32_t offset;
	uint32_t value;
};

enum { MODOBJ_HASH_SIZE = 521 };

struct modobj {
	unsigned char ehdr[52];
	modobj_section **sections;
	unsigned section_count;
	modobj_section *load_order;
	modobj_section **load_order_search_start;
	uint32_t baseaddr;
	modobj_symbol *symtab[MODOBJ_HASH_SIZE];
	modobj_symbol **local_symtab;
	unsigned local_symtab_size;
	modobj_text_fixup *text_fixups;
	modobj_address_fixup *address_fixups;
	modobj_hi16 *pending_hi16;
};

// The byte order of the kernel's modules: the device's big-endian one, or
// on a MIPS processor of the other byte order, that processor's own.
#if defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool modobj_little_endian = true;
#else
constexpr bool modobj_little_endian = false;
#endif

// Words in that order, byte by byte: relocations may stand at any offset.
uint16_t modobj_get16(const unsigned char *p);
uint32_t modobj_get32(const unsigned char *p);
void modobj_put16(unsigned char *p, uint16_t v);
void modobj_put32(unsigned char *p, uint32_t v);

// Reads and checks the object; null after a message.
modobj *modobj_load(int fd, bool load_progbits);
// Releases everything the object holds (insmod leaves it to process exit).
void modobj_free(modobj *f);

modobj_symbol *modobj_add_symbol(modobj *f, const char *name, long local_idx, uint8_t info,
	uint32_t secidx, uint32_t value, uint32_t size);
modobj_symbol *modobj_find_symbol(modobj *f, const char *name);
uint32_t modobj_symbol_final_value(const modobj *f, const modobj_symbol *sym);
modobj_section *modobj_find_section(modobj *f, const char *name);
modobj_section *modobj_create_alloced_section(modobj *f, const char *name, uint32_t align,
	uint32_t size);
// The same, first in the load order for good: the module record.
modobj_section *modobj_create_alloced_section_first(modobj *f, const char *name, uint32_t align,
	uint32_t size);
// Grows a section by n zero bytes; returns the offset of the new bytes.
uint32_t modobj_extend_section(modobj_section *sec, uint32_t n);
void modobj_text_fixup_add(modobj *f, unsigned secidx, uint32_t offset, const char *text);
void modobj_address_fixup_add(modobj *f, unsigned secidx, uint32_t offset, modobj_symbol *sym);

// Common symbols into the first zero-filled section (or a new ".bss"),
// smallest first; then every zero-filled section gets contents.  False when
// a section would be too large.
bool modobj_allocate_commons(modobj *f);
// Lays the sections out from 0: the load size, or 0 (after a message) when
// it is too large.
uint32_t modobj_load_size(modobj *f);
// Relocates for a base address; false after one message per problem.
bool modobj_relocate(modobj *f, uint32_t base);
// Copies the laid-out sections into image (the load size long).
void modobj_create_image(const modobj *f, unsigned char *image);
