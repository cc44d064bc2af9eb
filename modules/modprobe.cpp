// modprobe: loads a module with the modules it needs, or removes them,
// from modules.dep and the configuration's alias, options and include
// lines.  insmod and rmmod run as programs of their own, found through the
// search path, with their arguments passed as they are: no shell sees them.
#include <sys/utsname.h>
#include <fnmatch.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "modules/kernel.h"
#include "modules/modprobe_conf.h"

namespace {

// The OPT_ bits are computed from this string, so they follow when letters move. The two letters
// that take an argument, t and C, must keep the order of the pointers given to getopt32.
constexpr const char modprobe_opts[] = "acdklnqrst:vVC:";
constexpr uint32_t OPT_k = opt_bit(modprobe_opts, 'k'), OPT_n = opt_bit(modprobe_opts, 'n'),
	OPT_q = opt_bit(modprobe_opts, 'q'), OPT_r = opt_bit(modprobe_opts, 'r'),
	OPT_s = opt_bit(modprobe_opts, 's'), OPT_v = opt_bit(modprobe_opts, 'v');

// Whether /proc/modules lists the module; when it cannot be read, the
// answer is the one that lets the work go on.
bool is_loaded(const char *name, bool if_unknown)
{
	FILE *f = fopen("/proc/modules", "r");
	if (!f)
		return if_unknown;
	// Both names are brought to the same form before they are compared, and each copy is freed
	// here.
	char *want = underscored(name);
	char line[4096];
	bool found = false;
	while (!found && fgets(line, sizeof line, f)) {
		line[strcspn(line, " ")] = 0;
		char *have = underscored(line);
		found = strcmp(have, want) == 0;
		free(have);
	}
	fclose(f);
	free(want);
	return found;
}

int run_command(word_list &cmd, bool dry_run)
{
	if (dry_run)
		return 0;
	pid_t pid = spawn(cmd.words);
	if (pid < 0) {
		px_perror_msg("%s", cmd.words[0]);
		return 1;
	}
	return wait4pid(pid);
}

// The named module stands at st.head with the modules it needs behind it, so the walk runs from
// st.last back: if a needs b, b is inserted first.
int load(modprobe_state &st, const char *name, char **extra)
{
	if (!resolve(st, name, 0))
		px_error_msg_and_die("failed to load module %s", name);
	if (!st.head)
		return 0;   // an alias to off or null
	// The command line's arguments go to the named module alone, not to the modules it needs.
	for (char **p = extra; *p; p++)
		add_word(&st.head->options, *p);
	int result = 0;
	for (work_node *n = st.last; n; n = n->prev) {
		if (is_loaded(n->name, false))
			continue;
		word_list cmd = {};
		add_word(&cmd, (char *)"insmod");
		if ((st.opts & OPT_s))
			add_word(&cmd, (char *)"-s");
		if ((st.opts & OPT_k))
			add_word(&cmd, (char *)"-k");
		if ((st.opts & OPT_q))
			add_word(&cmd, (char *)"-q");
		else if ((st.opts & OPT_v))
			add_word(&cmd, (char *)"-v");
		add_word(&cmd, (char *)n->path);
		for (unsigned i = 0; i < n->options.count; i++)
			add_word(&cmd, n->options.words[i]);
		if ((st.opts & OPT_v))
			printf("%s module %s\n", "Loading", n->name);
		fflush(stdout);
		result = run_command(cmd, (st.opts & OPT_n));
		free(cmd.words);
	}
	// result holds the status of the last insmod run. An earlier failure is not fatal by itself:
	// the named module comes last, and whether it is loaded settles the matter.
	if (result != 0 && !is_loaded(st.head->name, false))
		px_error_msg_and_die("failed to load module %s", name);
	return 0;
}

bool remove_one(modprobe_state &st, const char *name)
{
	// The list left by the previous name must go, or its modules would be walked again for this
	// one.
	st.head = st.last = nullptr;
	st.steps = 0;
	if (!resolve(st, name, 0))
		return false;
	bool ok = true;
	// Head first, the reverse of load: a module goes before those it needs, as the kernel refuses
	// to remove one in use.
	for (work_node *n = st.head; n; n = n->next) {
		if (!is_loaded(n->name, true))
			continue;
		word_list cmd = {};
		add_word(&cmd, (char *)"rmmod");
		if ((st.opts & OPT_s))
			add_word(&cmd, (char *)"-s");
		add_word(&cmd, (char *)n->name);
		if ((st.opts & OPT_v))
			printf("%s module %s\n", "Unloading", n->name);
		fflush(stdout);
		// The command runs even after an earlier failure, so the remaining modules are still
		// tried, and one failure makes the result false.
		ok &= run_command(cmd, (st.opts & OPT_n)) == 0;
		free(cmd.words);
	}
	return ok;
}

}  // namespace

int modprobe_main(int argc, char **argv)
{
	opt_complementary = "?V-:q-v:v-q";
	char *opt_t = nullptr, *opt_C = nullptr;
	modprobe_state st = {};
	// The tail of an empty list is its own head pointer, so this must be set before any entry is
	// added.
	st.tail = &st.entries;
	st.opts = getopt32(argc, argv, modprobe_opts, &opt_t, &opt_C);
	if (st.opts & (opt_bit(modprobe_opts, 'c') | opt_bit(modprobe_opts, 'l')))
		return 0;
	if (st.opts & (opt_bit(modprobe_opts, 't') | opt_bit(modprobe_opts, 'C')))
		px_error_msg_and_die("-t and -C not supported");
	argv += optind;

	struct utsname uts;
	if (uname(&uts) != 0)
		px_error_msg_and_die("can't determine kernel version");
	st.release = uts.release;
	st.version = px_module_kernel_version(uts.release);
	if (!read_dependencies(st))
		px_error_msg_and_die("cannot parse modules.dep");
	// Only the first of these files that opens is read; the alias file further down is read in
	// addition to it.
	for (const char *conf : {"/etc/modprobe.conf", "/etc/modules.conf", "/etc/conf.modules"}) {
		if (FILE *f = fopen(conf, "r")) {
			fclose(f);
			read_config(st, conf, 0);
			break;
		}
	}
	char *aliases = xasprintf("/lib/modules/%s/modules.alias", uts.release);
	if (FILE *f = fopen(aliases, "r")) {
		fclose(f);
		read_config(st, aliases, 0);
	} else {
		read_config(st, "/lib/modules/modules.alias", 0);
	}
	free(aliases);

	if ((st.opts & OPT_r)) {
		int status = 0;
		if (!*argv)
			return 0;   // nothing is loaded under the name "-a": nothing runs
		for (; *argv; argv++) {
			if (!remove_one(st, *argv)) {
				px_error_msg("failed to remove module %s", *argv);
				status = 1;
			}
		}
		return status;
	}
	if (!*argv)
		px_error_msg_and_die("no module or pattern provided");
	// The first word is the module and the rest are its options: "foo io=5 irq=7" loads foo with
	// two. Under -r each word is a module name instead.
	const char *name = *argv++;
	return load(st, name, argv);
}
