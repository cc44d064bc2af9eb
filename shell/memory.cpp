// Shell memory (the scratch stack and the guarded heap), error exits,
// interrupt deferral and the format of the shell's messages.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <unistd.h>

#include "lib/forever.h"
#include "lib/xfuncs.h"
#include "shell/shell.h"

namespace shell {

enum { MIN_BLOCK = 504 };

// A link in the scratch stack's chain, where prev leads to the block used before it. Blocks from
// malloc may hold more than MIN_BLOCK bytes at data, so the room is told by stack_left, not by the
// array bound.
struct scratch_block {
	scratch_block *prev;
	alignas(8) char data[MIN_BLOCK];
};
enum { BLOCK_HEADER = offsetof(scratch_block, data) };

static scratch_block first_block;
static scratch_block *stack_block = &first_block;
char *stack_top = first_block.data;
size_t stack_left = MIN_BLOCK;
// Read at the shell's start before any of its zeroed variables is written:
// kept with the start-up data, so that this first read does not map that
// page read-only only for the next write to fault it in again.
PX_STARTUP_DATA static scratch_mark *mark_chain;

static size_t align8(size_t n)
{
	return (n + 7) & ~(size_t)7;
}

void *heap_alloc(size_t n)
{
	// malloc(0) may return null, which would look like exhausted memory, so at least one byte is
	// asked for.
	void *p = malloc(n ? n : 1);
	if (!p)
		shell_error("%s", px_msg_memory_exhausted);
	return p;
}

void *heap_realloc(void *old, size_t n)
{
	void *p = realloc(old, n ? n : 1);
	if (!p)
		shell_error("%s", px_msg_memory_exhausted);
	return p;
}

char *heap_strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	return (char *)memcpy(heap_alloc(n), s, n);
}

// Moves the top up by n rounded to 8, so 13 bytes take 16. When the current block is too short,
// its remaining bytes stay unused until a mark release makes it current again.
void *scratch_alloc(size_t n)
{
	n = align8(n);
	if (n > stack_left) {
		size_t size = n > (size_t)MIN_BLOCK ? n : (size_t)MIN_BLOCK;
		if (size > 0xffffffffu - BLOCK_HEADER)
			shell_error("%s", px_msg_memory_exhausted);
		hold_guard hold;
		scratch_block *b = (scratch_block *)malloc(BLOCK_HEADER + size);
		if (!b)
			shell_error("%s", px_msg_memory_exhausted);
		b->prev = stack_block;
		stack_block = b;
		stack_top = b->data;
		stack_left = size;
		hold.release();
	}
	char *p = stack_top;
	stack_top += n;
	stack_left -= n;
	return p;
}

// Drops p and everything allocated after it. It only moves the top, so p must lie in the current
// block.
void scratch_unalloc(void *p)
{
	stack_left += stack_top - (char *)p;
	stack_top = (char *)p;
}

char *scratch_strdup(const char *s)
{
	size_t n = strlen(s) + 1;
	return (char *)memcpy(scratch_alloc(n), s, n);
}

// Marks must be released newest first, because a release sets the chain to this mark's
// predecessor.
void scratch_mark_set(scratch_mark *m)
{
	m->block = stack_block;
	m->top = stack_top;
	m->left = stack_left;
	m->prev = mark_chain;
	mark_chain = m;
}

void scratch_mark_release(scratch_mark *m)
{
	if (!m->block)
		return;
	interrupt_hold++;
	mark_chain = m->prev;
	// Blocks newer than the mark are freed here, so no pointer to scratch memory taken after the
	// mark may be used afterwards.
	while (stack_block != m->block) {
		scratch_block *b = stack_block;
		stack_block = b->prev;
		free(b);
	}
	stack_top = m->top;
	stack_left = m->left;
	interrupt_hold--;
}

// Enlarges the room for the unfinished string that starts at stack_top and returns p at the same
// offset. The string may move, so callers must keep offsets rather than pointers into it.
char *string_grow(char *p)
{
	size_t used = p - stack_top;
	size_t new_size = stack_left * 2;
	// With 40 bytes left the request is 80 + 128 = 208; with 504 left it is 1008.
	if (new_size < 128)
		new_size += 128;
	if (new_size < stack_left || new_size > 0x7fffffffu)
		shell_error("%s", px_msg_memory_exhausted);
	// Nothing is allocated below a string at the very start of a block, so the block itself can be
	// resized. The static first block cannot be given to realloc.
	if (stack_top == stack_block->data && stack_block != &first_block) {
		hold_guard hold;
		scratch_block *old = stack_block;
		scratch_block *b = (scratch_block *)realloc(old, BLOCK_HEADER + new_size);
		if (!b)
			shell_error("%s", px_msg_memory_exhausted);
		stack_block = b;
		stack_top = b->data;
		stack_left = new_size;
		// Marks set while this block was still empty point to its old address and would release to
		// freed memory.
		for (scratch_mark *m = mark_chain; m && m->block == old; m = m->prev) {
			m->block = b;
			m->top = b->data;
			m->left = new_size;
		}
		hold.release();
	} else {
		char *old_top = stack_top;
		size_t old_left = stack_left;
		char *q = (char *)scratch_alloc(new_size);
		memcpy(q, old_top, old_left < used ? old_left : used);
		// Takes back the allocation just made: the string stays uncommitted, with the whole new
		// block as its room.
		stack_top = q;
		stack_left += new_size;
	}
	return stack_top + used;
}

char *string_make_space(size_t n, char *p)
{
	while ((size_t)(stack_top + stack_left - p) < n)
		p = string_grow(p);
	return p;
}

char *string_put_bytes(const char *s, size_t n, char *p)
{
	p = string_make_space(n, p);
	memcpy(p, s, n);
	return p + n;
}

char *string_put_text(const char *s, char *p)
{
	return string_put_bytes(s, strlen(s), p);
}

// Turns the string grown at stack_top into an allocation and returns its start. Until then the
// next scratch_alloc would overwrite it.
char *string_commit(size_t len)
{
	char *p = stack_top;
	len = align8(len);
	if (len > stack_left)
		len = stack_left;
	stack_top += len;
	stack_left -= len;
	return p;
}

// ---------------------------------------------------------------- errors

int exception_kind;
int interrupt_hold;
volatile sig_atomic_t interrupt_pending;
volatile sig_atomic_t pending_signal;
volatile sig_atomic_t signal_caught[128];
int waiting_for_signal;
const char *shell_name = "sh";
const char *command_name;
int command_start_line;

// The hold stays raised during unwinding; whoever catches the exception has to reset it, as
// run_shell does.
void shell_raise(int kind)
{
	interrupt_hold++;
	exception_kind = kind;
	throw shell_exception{kind};
}

static void message_prefix()
{
	fflush(stdout);
	fputs(shell_name, stderr);
	fputs(": ", stderr);
	if (command_name) {
		if (strcmp(command_name, shell_name) != 0) {
			fputs(command_name, stderr);
			fputs(": ", stderr);
		}
		if (!(opt_on(interactive) && input_fd_of_current() == 0))
			fprintf(stderr, "line %d: ", command_start_line);
	}
}

PX_FORMAT(1, 0) static void vmessage(const char *fmt, va_list ap)
{
	interrupt_hold++;
	message_prefix();
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	fflush(stderr);
	interrupt_hold--;
}

void shell_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(fmt, ap);
	va_end(ap);
	flush_all();
	shell_raise(EXC_ERROR);
}

void shell_error_kind(int kind, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(fmt, ap);
	va_end(ap);
	flush_all();
	shell_raise(kind);
}

void shell_warning(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vmessage(fmt, ap);
	va_end(ap);
}

void syntax_error(const char *text)
{
	shell_error("syntax error: %s", text);
}

const char *errno_text(int err, const char *text)
{
	if (err == ENOENT || err == ENOTDIR)
		return text;
	return strerror(err);
}

// ---------------------------------------------------------------- interrupts

void interrupt_hold_reset()
{
	// Drops all nested holds at once, then acts on an interrupt that arrived meanwhile.
	interrupt_hold = 0;
	if (interrupt_pending)
		act_on_interrupt();
}

void act_on_interrupt()
{
	interrupt_pending = 0;
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	// Trapped signals, and those other than SIGINT that ended a wait, leave as EXC_SIGNAL with
	// signal_caught still set.
	if (!signal_caught[SIGINT] || trap_text[SIGINT]) {
		shell_raise(EXC_SIGNAL);
	}
	signal_caught[SIGINT] = 0;
	if (pending_signal == SIGINT)
		pending_signal = 0;
	if (subshell_level || !opt_on(interactive)) {
		flush_all();
		// Dying from the signal itself lets the parent process see SIGINT as the cause, which an
		// ordinary exit status would not show.
		signal(SIGINT, SIG_DFL);
		raise(SIGINT);
		// Only reached when SIGINT could not kill us (blocked elsewhere).
		_exit(128 + SIGINT);
	}
	shell_raise(EXC_INTERRUPT);
}

// Handlers only record: the shell acts on the flags at its own check points.
void signal_handler(int sig)
{
	if (sig <= 0 || sig >= 128)
		return;
	signal_caught[sig] = 1;
	pending_signal = sig;
	if (waiting_for_signal || (sig == SIGINT && !trap_text[SIGINT]))
		interrupt_pending = 1;
}

// ---------------------------------------------------------------- output

void flush_all()
{
	interrupt_hold++;
	px_echo_release();
	flush_pending(stdout);
	flush_pending(stderr);
	interrupt_hold--;
}

void out_str(const char *s)
{
	interrupt_hold++;
	fputs(s, stdout);
	interrupt_hold--;
}

void err_str(const char *s)
{
	interrupt_hold++;
	fputs(s, stderr);
	interrupt_hold--;
}

int out_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	interrupt_hold++;
	int n = vprintf(fmt, ap);
	interrupt_hold--;
	va_end(ap);
	return n;
}

} // namespace shell
