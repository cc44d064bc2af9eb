// Module parameters: descriptions from ".modinfo", values into the module.
#include "modules/modparams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"
#include "lib/owners.h"

// The value of a key in ".modinfo", a sequence of "key=value" texts; the
// last may lack its NUL, so every scan is bounded by the section's size.
const char *modobj_modinfo(modobj *f, const char *key)
{
	modobj_section *sec = modobj_find_section(f, ".modinfo");
	if (!sec || !sec->contents)
		return nullptr;
	size_t klen = strlen(key);
	const char *p = (const char *)sec->contents, *end = p + sec->size;
	while (p < end) {
		size_t len = strnlen(p, (size_t)(end - p));
		// The '=' must follow the key at once, or "parm_io" would also match "parm_io_size=i".
		// Testing len > klen first keeps p[klen] inside the text.
		if (len > klen && strncmp(p, key, klen) == 0 && p[klen] == '=')
			return p + klen + 1;   // the loader put a NUL after the section
		p += len + 1;
	}
	return nullptr;
}

namespace {

// One string value: quoted with escapes, or up to the next comma.  Returns
// where the value ends, or null after a message.
const char *read_string_value(const char *p, const char *param, char *out, size_t out_size,
	size_t *len)
{
	size_t n = 0;
	// n goes on counting when out is full, so the caller learns the value's full length while the
	// writes stay inside out_size, less one byte for the NUL.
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
					// A backslash at the very end has consumed the NUL. Stepping back makes the
					// scan stop there and report an unterminated string.
					p--;
					c = 0;
					break;
				default:
					if (c >= '0' && c <= '7') {
						// Up to three octal digits: \101 gives 1, then 8, then 65, which is 'A'.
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

}  // namespace

// Looks up the description, then the symbol, then stores value after value. Nothing is undone on
// failure: values stored before a false return stay in the section's contents.
bool modobj_apply_parameter(modobj *f, const char *arg)
{
	const char *eq = strchr(arg, '=');
	if (!eq)
		return true;
	char pname[256];
	snprintf(pname, sizeof pname, "%.*s", (int)(eq - arg), arg);
	char key[270];
	snprintf(key, sizeof key, "parm_%s", pname);
	const char *desc = modobj_modinfo(f, key);
	if (!desc) {
		px_error_msg("invalid parameter %s", pname);
		return false;
	}
	modobj_symbol *sym = modobj_find_symbol(f, pname);
	// Values need bytes in one of this object's sections, so undefined, absolute and common
	// symbols are turned away, as are indexes past the section table.
	if (!sym || sym->secidx == MODOBJ_SHN_UNDEF || sym->secidx > MODOBJ_SHN_SPECIAL ||
		sym->secidx >= f->section_count || !f->sections[sym->secidx]->contents) {
		px_error_msg("symbol for parameter %s not found", pname);
		return false;
	}
	modobj_section *sec = f->sections[sym->secidx];

	// Without a count exactly one value is wanted. "2-4h" gives min 2, max 4 and type h; "3i"
	// gives 3 for both.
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
	// In a section of 100 bytes, a symbol at 80 with size 8 has room for 8 bytes; with size 0 it
	// has the 20 up to the section's end.
	if (sym->size && sym->size < room)
		room = sym->size;

	const char *p = eq + 1;
	long n = 0;
	for (;;) {
		const char *start = p;
		bool empty = *p == ',' || !*p;
		if (!empty) {
			if (n >= max) {
				px_error_msg("too many values for %s (max %ld)", pname, max);
				return false;
			}
			// Tested before each write: the third 'h' value takes bytes 4 and 5, so room must be
			// at least 6.
			if ((uint64_t)(n + 1) * elem > room) {
				px_error_msg("too many values for %s: they do not fit its %lu bytes", pname,
					(unsigned long)room);
				return false;
			}
			uint32_t at = sym->value + (uint32_t)(n * (long)elem);
			unsigned char *loc = sec->contents + at;
			if (type == 's' || type == 'c') {
				// Unescaped, a value is never longer than the argument.
				size_t room_for_text = strlen(p) + 1;
				heap_owner<char> buf((char *)xmalloc(room_for_text));
				char *text = buf.p;
				size_t len;
				p = read_string_value(p, pname, text, room_for_text, &len);
				if (!p)
					return false;
				// The module holds a pointer here, which depends on the load address, so the place
				// and the text are noted for later.
				if (type == 's') {
					modobj_text_fixup_add(f, sec->idx, at, text);
				} else {
					// len leaves out the NUL: type c8 takes at most 7 characters, and the copy
					// with its NUL then fits the 8 bytes.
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
				else if (type == 'h')
					modobj_put16(loc, (uint16_t)v);
				else
					modobj_put32(loc, (uint32_t)v);
			}
			if (p != start)
				n++;
		}
		while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
			p++;
		if (*p == ',') {
			p++;
			continue;
		}
		// Only blanks may stand between a value and the comma or the end, so 5x stops at the x as
		// a syntax error.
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
