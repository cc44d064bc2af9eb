// modprobe's readers on arbitrary files: the input, split at its first NUL,
// is a modules.dep and a configuration file (an include may name the file
// itself: it is /proc/self/fd/N);
// then a name from the configuration is resolved into the work list.  The
// options splitter dies on an unterminated quote, as modprobe does.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "modules/modprobe_conf.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_support_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 16384)
		return 0;
	std::string in((const char *)data, size);
	size_t nul = in.find('\0');
	std::string dep = in.substr(0, nul), conf = nul == std::string::npos ? "" : in.substr(nul + 1);
	int conf_fd = px_fuzz_memfd((const uint8_t *)conf.data(), conf.size());
	if (conf_fd < 0)
		return 0;
	std::string conf_path = "/proc/self/fd/" + std::to_string(conf_fd);
	// Other descriptors and devices are the fuzzer's own (its pipes block a
	// read for as long as it lives): an include may name only this file.
	std::string rest = conf;
	for (size_t at; (at = rest.find(conf_path)) != std::string::npos;)
		rest.erase(at, conf_path.size());
	if (rest.find("/proc/") != std::string::npos || rest.find("/dev/") != std::string::npos ||
		rest.find("/sys/") != std::string::npos) {
		close(conf_fd);
		return 0;
	}

	modprobe_state st = {};
	st.tail = &st.entries;
	st.release = "2.6.32";
	st.version = 6;
	px_fuzz_catch_exit([&] {
		FILE *f = fmemopen((void *)dep.data(), dep.size(), "r");
		if (f) {
			read_dependency_lines(st, f);
			fclose(f);
		}
		read_config(st, conf_path.c_str(), 0);
		for (dep_entry *e = st.entries; e; e = e->next)
			if (e->name) {
				st.head = st.last = nullptr;
				resolve(st, e->name, 0);
				break;
			}
	});
	close(conf_fd);
	return 0;
}
