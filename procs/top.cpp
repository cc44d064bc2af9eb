// top: memory totals, the load average and the busiest processes, redrawn
// every few seconds (or printed repeatedly in batch mode).
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/options.h"
#include "lib/process.h"
#include "lib/xfuncs.h"
#include "procs/procps.h"

// Samples the process table over and over and shows which processes used the most CPU between two
// samples. top_main fills an array through procps_scan, and do_stats turns each running tick total
// into a difference from the round before. The first round has nothing to compare with and prints
// nothing; later ones are sorted and passed to display_status. One top_state carries the old
// samples along, and the loop ends through 'q', end of input, a signal or a fatal error.
enum {
	TOP_WIDTH = 79,
	TOP_SCREEN_LINES = 21,
};
constexpr const char top_opts[] = "d:n:b";

struct top_entry {
	unsigned long vsz;
	unsigned long ticks;    // utime + stime
	unsigned pcpu;          // ticks used since the previous sample
	unsigned pid;
	unsigned ppid;
	unsigned uid;
	char state[4];
	char name[16];
};

// What must outlive a round to work out the next one's differences; the full entries are freed
// each time.
struct top_history {
	unsigned long ticks;
	unsigned pid;
};

struct jiffy_counts {
	unsigned long long usr, nic, sys, idle, iowait, irq, softirq, steal;
	unsigned long long total, busy;
};

struct top_state {
	top_entry *top;
	unsigned ntop;
	top_history *prev_hist;
	unsigned prev_hist_count;
	jiffy_counts jif, prev_jif;
	unsigned total_pcpu;
};

static void get_jiffy_counts(jiffy_counts *jif)
{
	FILE *fp = xfopen("stat", "r");
	*jif = {};
	// Four fields are enough, and those a kernel does not supply keep the zero set above.
	if (fscanf(fp, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu", &jif->usr, &jif->nic,
		    &jif->sys, &jif->idle, &jif->iowait, &jif->irq, &jif->softirq, &jif->steal) < 4)
		px_error_msg_and_die("failed to read /proc/stat");
	fclose(fp);
	jif->total = jif->usr + jif->nic + jif->sys + jif->idle + jif->iowait + jif->irq
		+ jif->softirq + jif->steal;
	// Waiting for I/O counts as idle time here.
	jif->busy = jif->total - jif->idle - jif->iowait;
}

static void do_stats(top_state *s)
{
	s->prev_jif = s->jif;
	get_jiffy_counts(&s->jif);

	s->total_pcpu = 0;
	top_history *new_hist = static_cast<top_history *>(xmalloc(sizeof(top_history) * (s->ntop + 1)));
	unsigned last = 0;
	for (unsigned n = 0; n < s->ntop; n++) {
		top_entry *proc = &s->top[n];
		new_hist[n].ticks = proc->ticks;
		new_hist[n].pid = proc->pid;
		proc->pcpu = 0;
		if (s->prev_hist_count == 0)
			continue;
		// Both samples come in /proc order, so the match is usually the
		// next entry after the last one found.
		unsigned i = last;
		// Searches once around the ring: with 6 old entries and last at 4, it tries 4, 5, 0, 1, 2,
		// 3. A process with no old entry keeps a pcpu of 0 and leaves last where it was.
		do {
			if (s->prev_hist[i].pid == proc->pid) {
				proc->pcpu = proc->ticks - s->prev_hist[i].ticks;
				s->total_pcpu += proc->pcpu;
				last = i;
				break;
			}
			i = (i + 1) % s->prev_hist_count;
		} while (i != last);
	}
	free(s->prev_hist);
	s->prev_hist = new_hist;
	s->prev_hist_count = s->ntop;
}

static int compare_entries(const void *a, const void *b)
{
	const top_entry *p = static_cast<const top_entry *>(a);
	const top_entry *q = static_cast<const top_entry *>(b);
	// Busiest first, then largest, then most total ticks. The fields are unsigned, so they are
	// compared rather than subtracted, which could wrap.
	if (p->pcpu != q->pcpu)
		return p->pcpu < q->pcpu ? 1 : -1;
	if (p->vsz != q->vsz)
		return p->vsz < q->vsz ? 1 : -1;
	if (p->ticks != q->ticks)
		return p->ticks < q->ticks ? 1 : -1;
	return 0;
}

struct mem_totals {
	unsigned long total, used, free, shared, buffers, cached;
};

// Reads "meminfo" by field name: current kernels insert fields (MemAvailable)
// between the ones shown here.  Kernels older than 2.6 wrote a "Mem:" line
// in bytes after a heading line instead.
static void read_meminfo(mem_totals *mem)
{
	FILE *fp = xfopen("meminfo", "r");
	char line[128];
	*mem = {};
	if (!fgets(line, sizeof(line), fp)) {
		fclose(fp);
		return;
	}
	if (strncmp(line, "MemTotal:", 9) != 0) {
		if (fgets(line, sizeof(line), fp)) {
			sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &mem->total, &mem->used, &mem->free,
				&mem->shared, &mem->buffers, &mem->cached);
		}
		mem->total >>= 10;
		mem->used >>= 10;
		mem->free >>= 10;
		mem->shared >>= 10;
		mem->buffers >>= 10;
		mem->cached >>= 10;
		fclose(fp);
		return;
	}
	static const struct {
		const char *name;
		size_t offset;
	} fields[] = {
		{"MemTotal", offsetof(mem_totals, total)},
		{"MemFree", offsetof(mem_totals, free)},
		{"MemShared", offsetof(mem_totals, shared)},
		{"Buffers", offsetof(mem_totals, buffers)},
		{"Cached", offsetof(mem_totals, cached)},
	};
	do {
		char *colon = strchr(line, ':');
		// In a do loop, continue jumps to the condition, so this still reads the next line.
		if (!colon)
			continue;
		*colon = '\0';
		// Names must match whole, which keeps SwapCached from being taken for Cached. A field the
		// kernel does not list stays 0.
		for (const auto &f : fields) {
			if (strcmp(line, f.name) == 0) {
				auto *value = reinterpret_cast<unsigned long *>(
					reinterpret_cast<char *>(mem) + f.offset);
				*value = strtoul(colon + 1, nullptr, 10);
				break;
			}
		}
	} while (fgets(line, sizeof(line), fp));
	fclose(fp);
	mem->used = mem->total - mem->free;
}

static void display_status(top_state *s, unsigned count, bool batch)
{
	char buf[160];
	mem_totals mem;
	read_meminfo(&mem);

	char load[81];
	ssize_t n = open_read_close("loadavg", load, sizeof(load) - 1);
	load[n > 0 ? n : 0] = '\0';
	char *p = load;
	// Cuts at the third space, keeping the three averages and dropping the fields after them.
	for (int spaces = 0; (p = strchr(p, ' ')) != nullptr; p++) {
		if (++spaces == 3) {
			*p = '\0';
			break;
		}
	}

	// Both lines are cut to 78 characters.
	snprintf(buf, sizeof(buf), "Mem: %ldK used, %ldK free, %ldK shrd, %ldK buff, %ldK cached",
		static_cast<long>(mem.used), static_cast<long>(mem.free), static_cast<long>(mem.shared),
		static_cast<long>(mem.buffers), static_cast<long>(mem.cached));
	printf(batch ? "%.78s\n" : "\033[H\033[J%.78s\n", buf);
	snprintf(buf, sizeof(buf), "Load average: %s", load);
	printf("%.78s\n", buf);

	static const char header[] = "  PID USER     STATUS   VSZ  PPID %CPU %MEM COMMAND";
	printf(batch ? "%.*s" : "\033[7m%.*s\033[0m", TOP_WIDTH, header);

	// With the three heading lines this makes 24. Every row starts with its newline instead of
	// ending with one, so a 24-line terminal does not scroll.
	if (!batch && count > TOP_SCREEN_LINES)
		count = TOP_SCREEN_LINES;

	// Shares in tenths of a percent with 32-bit fixed point: a precomputed
	// scale and shift per screen, two multiplications per process.
	uint32_t pmem_scale = 1;
	int pmem_shift = 21;
	if (mem.total) {
		// Dividing the scale by 4 and lowering the shift by 2 keeps the ratio while the products
		// stay small. For 1048576 KiB in total the scale is 2000, then 500 with shift 19; a
		// process of 262144 KiB gets 262144 * 500 >> 19 = 250, shown as 25.0.
		pmem_scale = 1000u * (1u << 21) / static_cast<uint32_t>(mem.total);
		while (pmem_scale > 511) {
			pmem_scale /= 4;
			pmem_shift -= 2;
		}
	}

	uint32_t busy_delta = static_cast<uint32_t>(s->jif.busy - s->prev_jif.busy);
	uint32_t total_delta = static_cast<uint32_t>(s->jif.total - s->prev_jif.total);
	// Ticks that no listed process accounts for, such as those of processes already gone, must not
	// inflate the shares of the rest.
	if (s->total_pcpu < busy_delta)
		s->total_pcpu = busy_delta;
	// 64000 is 1000 tenths of a percent shifted left by 6, and the modulo keeps the product within
	// 32 bits. A zero must become 1, or the loop below would never end.
	uint32_t pcpu_scale = 64000u * (busy_delta % 65536u);
	if (pcpu_scale == 0)
		pcpu_scale = 1;
	int pcpu_shift = 6;
	while (pcpu_scale < (1u << 30)) {
		pcpu_scale *= 4;
		pcpu_shift += 2;
	}
	uint32_t div = (total_delta % 65536u) * s->total_pcpu;
	if (div)
		pcpu_scale /= div;
	// Example: busy 200, total 500 and total_pcpu 200 give 12800000, scaled up to 3276800000 with
	// shift 14, divided by 100000 to 32768, then reduced to 512 with shift 8. A process with 50
	// ticks gets 50 * 512 >> 8 = 100, shown as 10.0.
	while (pcpu_scale >= 1024 && pcpu_shift >= 2) {
		pcpu_scale /= 4;
		pcpu_shift -= 2;
	}

	for (unsigned i = 0; i < count; i++) {
		const top_entry *e = &s->top[i];
		char vsz_text[24];
		if (e->vsz > 102399)
			snprintf(vsz_text, sizeof(vsz_text), "%6ldM", static_cast<long>(e->vsz >> 10));
		else
			snprintf(vsz_text, sizeof(vsz_text), "%7ld", static_cast<long>(e->vsz));
		unsigned pmem = (e->vsz * pmem_scale) >> pmem_shift;
		unsigned pcpu = static_cast<uint32_t>(e->pcpu * pcpu_scale) >> pcpu_shift;
		int col = printf("\n%5u %-8s %s  %s%6u%3u.%c%3u.%c ", e->pid,
			get_cached_username(e->uid), e->state, vsz_text, e->ppid, pcpu / 10,
			'0' + pcpu % 10, pmem / 10, '0' + pmem % 10);
		// The count in col includes the leading newline, which takes no column, hence the 1 added
		// back.
		int room = TOP_WIDTH - col + 1;
		print_process_text(e->name, room);
	}
	fputs(batch ? "\n" : "\r", stdout);
	fflush(stdout);
}

// The interactive screen reads single keys without echo; the terminal is put
// back however top ends.
static struct termios saved_termios;
// Set only once the new mode is in force; it also tells wait_interval whether to watch for keys.
static bool termios_changed;

static void restore_terminal()
{
	if (termios_changed)
		tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

// Whatever ends top, the shell's prompt starts on a line of its own.
static void quit_on_signal(int)
{
	restore_terminal();
	(void)!write(STDOUT_FILENO, "\n", 1);
	// A signal may arrive in the middle of a printf, so the handler uses write and _exit and keeps
	// away from stdio.
	_exit(EXIT_FAILURE);
}

static void setup_terminal()
{
	if (tcgetattr(STDIN_FILENO, &saved_termios) != 0)
		return;
	struct termios raw = saved_termios;
	// ISIG stays on, so Ctrl-C still raises SIGINT and reaches quit_on_signal.
	raw.c_lflag &= ~(ICANON | ECHO);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
		return;
	termios_changed = true;
	signal(SIGINT, quit_on_signal);
	signal(SIGTERM, quit_on_signal);
	signal(SIGHUP, quit_on_signal);
}

// Sleeps the interval; on a terminal a key ends the wait early, and 'q'
// ends top.
static void wait_interval(unsigned seconds)
{
	if (!termios_changed) {
		sleep(seconds);
		return;
	}
	struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
	// poll takes an int of milliseconds; the cap of 2000000000 stays below its maximum of
	// 2147483647.
	int timeout = seconds > 2000000u ? 2000000000 : static_cast<int>(seconds * 1000);
	if (poll(&pfd, 1, timeout) <= 0)
		return;
	char key;
	// End of input also ends top: poll would report it at once every time, and the screen would
	// redraw without pause.
	if (read(STDIN_FILENO, &key, 1) <= 0 || key == 'q') {
		restore_terminal();
		putchar('\n');
		fflush_stdout_and_exit(EXIT_SUCCESS);
	}
}

int top_main(int argc, char **argv)
{
	char *interval_text = nullptr, *count_text = nullptr;
	opt_complementary = "-";
	uint32_t opt = getopt32(argc, argv, top_opts, &interval_text, &count_text);
	unsigned interval = 5;
	if (opt & opt_bit(top_opts, 'd'))
		interval = xatoul(interval_text);
	if (opt & opt_bit(top_opts, 'n'))
		xatoul(count_text);  // accepted, but top runs until it is stopped
	bool batch = opt & opt_bit(top_opts, 'b');

	// stat, meminfo and loadavg are opened by relative name, so this must come before the loop.
	xchdir("/proc");
	if (!batch)
		setup_terminal();

	top_state s = {};
	for (;;) {
		unsigned capacity = 0;
		s.ntop = 0;
		process_record *sp = nullptr;
		while ((sp = procps_scan(sp, SCAN_PID | SCAN_PPID | SCAN_SID | SCAN_OWNER | SCAN_NAME
				  | SCAN_STATE | SCAN_VSZ | SCAN_STIME | SCAN_UTIME))) {
			if (s.ntop == capacity) {
				capacity = capacity ? capacity * 2 : 64;
				s.top = static_cast<top_entry *>(xrealloc(s.top, capacity * sizeof(top_entry)));
			}
			top_entry *e = &s.top[s.ntop++];
			e->vsz = sp->vsz;
			e->ticks = sp->utime + sp->stime;
			e->pcpu = 0;
			e->pid = sp->pid;
			e->ppid = sp->ppid;
			e->uid = sp->uid;
			memcpy(e->state, sp->state, sizeof(e->state));
			memcpy(e->name, sp->name, sizeof(e->name));
		}
		if (s.ntop == 0)
			px_error_msg_and_die("can't find process info in /proc");

		// Must be read before do_stats, which always leaves a history behind.
		bool first = s.prev_hist == nullptr;
		do_stats(&s);
		if (first) {
			wait_interval(1);
		} else {
			// Sorting waits until do_stats has saved the history in /proc order, which its search
			// relies on for speed.
			qsort(s.top, s.ntop, sizeof(top_entry), compare_entries);
			display_status(&s, s.ntop, batch);
			wait_interval(interval);
		}
		clear_username_cache();
		free(s.top);
		// The next round grows the array from this pointer, which must not be the freed one.
		s.top = nullptr;
	}
}
