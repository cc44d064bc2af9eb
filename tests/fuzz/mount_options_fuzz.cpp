// mount's option texts, type lists, filesystem list lines and NFS options
// from arbitrary bytes (fstab fields and command-line options are outside
// input).  Checks that the data text holds only what came in.
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/mount_options.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	std::string text((const char *)data + 1, size - 1);
	uint32_t flags = 0x8000;
	std::string out;
	parse_mount_options(text, &flags, &out);
	if (out.size() > text.size())
		__builtin_trap();

	std::string merged = "rw,noexec";
	add_mount_options(&merged, text);
	if (merged.size() > text.size() + 10)
		__builtin_trap();

	std::string list = text.substr(0, text.find('\0'));
	match_fstype("nfs", list.c_str());
	filesystem_list_line(text);

	px_fuzz_catch_exit([&] {
		nfs_options o;
		parse_nfs_options(text, data[0] % 5, &o);
	});
	return 0;
}
