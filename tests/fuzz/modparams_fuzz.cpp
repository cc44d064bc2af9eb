// Module parameters: an arbitrary description ("parm_p=...") and value
// ("p=...") applied to a symbol of arbitrary offset and size in a small
// section.  Every write must stay inside the section (ASan watches it).
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/messages.h"
#include "modules/modobj.h"
#include "modules/modparams.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 4096)
		return 0;
	// Two bytes place the symbol; then the description, a NUL, the value.
	uint32_t offset = data[0] % 80, sym_size = data[1] % 80;
	std::string rest((const char *)data + 2, size - 2);
	size_t nul = rest.find('\0');
	std::string desc = rest.substr(0, nul), value = nul == std::string::npos ? "" : rest.substr(nul + 1);
	value = value.substr(0, value.find('\0'));

	modobj *f = (modobj *)xzalloc(sizeof *f);
	f->load_order_search_start = &f->load_order;
	modobj_section *sec = modobj_create_alloced_section(f, ".data", 4, 64);
	std::string info = "parm_p=" + desc;
	modobj_section *mi = modobj_create_alloced_section(f, ".modinfo", 1, (uint32_t)info.size() + 1);
	memcpy(mi->contents, info.c_str(), info.size() + 1);
	modobj_add_symbol(f, "p", -1, STB_GLOBAL_ << 4 | 1, sec->idx, offset, sym_size);
	std::string arg = "p=" + value;
	px_fuzz_catch_exit([&] { modobj_apply_parameter(f, arg.c_str()); });
	modobj_free(f);
	return 0;
}
