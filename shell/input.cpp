// Shell input: the stack of sources (descriptors, strings, alias texts) and
// the character reader the lexer uses.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/xfuncs.h"
#include "shell/shell.h"

namespace shell {

// Feeds the lexer one character at a time from a stack of sources, each with its own stack of
// pushed strings that are read before the source's own text. input_getc takes bytes from the
// current line and falls to input_refill when the count drops below zero; that pops finished
// strings, reads another block through read_more, or reports the end. Pushing saves the outer
// position and popping restores it. One pending character serves the whole stack, so a push first
// returns it to its source.
struct pushed_string {
	pushed_string *prev;
	const char *saved_next;
	int saved_left;
	alias *ap;
	char *text; // heap copy owned by this record, or null
	bool end_sent;
};

struct input_source {
	input_source *prev;
	int saved_line;
	int fd;
	// Bytes of the current line not yet delivered; buffer_left counts the bytes in buf that follow
	// that line.
	int line_left;
	int buffer_left;
	const char *next;
	char *buf;
	pushed_string *strings;
	pushed_string first_push;
	bool first_push_used;
};

enum { INPUT_BUFSIZE = 4096, EOF_LEFT = -99 };

static input_source bottom_source;
static input_source *in = &bottom_source;
int line_number = 1;
const char *current_prompt = "";
static bool unget_pending;
static int last_char;
extern int check_keyword_flags_alias();

int plain_read_line(const char *prompt, char *buf, int size)
{
	if (prompt && *prompt) {
		fputs(prompt, stderr);
		fflush(stderr);
	}
	for (;;) {
		ssize_t n = read(0, buf, size - 1);
		if (n < 0 && errno == EINTR) {
			check_interrupt();
			continue;
		}
		// End of input and a read error both return -1; an errno of 0 tells read_more that it was
		// the end.
		if (n == 0)
			errno = 0;
		return n <= 0 ? -1 : (int)n;
	}
}

int (*interactive_read_line)(const char *prompt, char *buf, int size) = terminal_read_line;

void input_init()
{
	bottom_source.fd = 0;
	bottom_source.buf = px_common_bufsiz1;
	in = &bottom_source;
}

int input_fd_of_current()
{
	return in->fd;
}

static void pop_pushed_string()
{
	pushed_string *sp = in->strings;
	in->next = sp->saved_next;
	in->line_left = sp->saved_left;
	in->strings = sp->prev;
	if (sp->ap)
		alias_done(sp->ap);
	free(sp->text);
	// The first record is embedded in the source, so it is only marked unused; later ones came
	// from heap_alloc.
	if (sp == &in->first_push)
		in->first_push_used = false;
	else
		free(sp);
}

static int read_more()
{
	for (;;) {
		ssize_t n;
		if (opt_on(interactive) && in->fd == 0) {
			int r = interactive_read_line(current_prompt, in->buf, INPUT_BUFSIZE);
			// Zero is not the end of input: with a SIGINT trap set it becomes an empty line plus
			// the signal, otherwise the read is repeated.
			if (r == 0) {
				if (trap_text[SIGINT]) {
					in->buf[0] = '\n';
					raise(SIGINT);
					return 1;
				}
				continue;
			}
			if (r < 0 && errno == 0)
				r = 0;
			n = r;
		} else {
			n = read(in->fd, in->buf, INPUT_BUFSIZE - 1);
			if (n < 0 && errno == EINTR) {
				check_interrupt();
				continue;
			}
			// The non-blocking flag belongs to the open file description, so another process
			// sharing descriptor 0 can have set it.
			if (n < 0 && errno == EAGAIN && in->fd == 0) {
				int fl = fcntl(0, F_GETFL);
				if (fl >= 0 && (fl & O_NONBLOCK)) {
					fcntl(0, F_SETFL, fl & ~O_NONBLOCK);
					fputs("sh: turning off NDELAY mode\n", stderr);
					continue;
				}
			}
		}
		return (int)n;
	}
}

static int input_refill()
{
	for (;;) {
		// A pushed string ran out.
		while (in->strings) {
			pushed_string *sp = in->strings;
			// An alias that sends END_OF_ALIAS is popped only on the next call, so it is still on
			// the stack when the lexer sees the marker. The text "ls" sends one; "sudo " or an
			// empty text does not and is popped at once.
			if (sp->ap && !sp->end_sent) {
				sp->end_sent = true;
				char before = in->next > sp->text ? in->next[-1] : ' ';
				if (sp->text && before != ' ' && before != '\t') {
					in->line_left = 0;
					return END_OF_ALIAS;
				}
			}
			if (sp->ap && sp->text) {
				char before = in->next > sp->text ? in->next[-1] : 0;
				if (before == ' ' || before == '\t')
					check_keyword_flags_alias();
			}
			pop_pushed_string();
			if (--in->line_left >= 0)
				return (unsigned char)*in->next++;
		}
		if (in->line_left == EOF_LEFT || !in->buf) {
			in->line_left = EOF_LEFT;
			return END_OF_INPUT;
		}
		flush_all();
		if (in->buffer_left <= 0) {
			int n = read_more();
			if (n <= 0) {
				in->line_left = in->buffer_left = EOF_LEFT;
				return END_OF_INPUT;
			}
			in->next = in->buf;
			in->buffer_left = n;
		}
		// Deliver up to and including the next newline, deleting NULs.
		char *start = (char *)in->next;
		char *end = start + in->buffer_left;
		char *q = start;
		char *p = start;
		while (p < end) {
			char c = *p++;
			if (c == '\0')
				continue;
			*q++ = c;
			if (c == '\n')
				break;
		}
		in->buffer_left = (int)(end - p);
		int len = (int)(q - start);
		// The rest moves down to q, where next stands once the line is used up. For the six bytes
		// a, NUL, b, newline, c, d, p stops at offset 4 and q at 3, so len is 3 and two bytes
		// move.
		if (in->buffer_left > 0 && q != p)
			memmove(q, p, in->buffer_left);
		if (len == 0)
			continue;
		if (opt_on(verbose)) {
			fwrite(start, 1, len, stderr);
			fflush(stderr);
		}
		in->line_left = len - 1;
		in->next = start + 1;
		return (unsigned char)start[0];
	}
}

int input_getc()
{
	if (unget_pending) {
		unget_pending = false;
		return last_char;
	}
	if (--in->line_left >= 0)
		return last_char = (unsigned char)*in->next++;
	return last_char = input_refill();
}

int input_getc_skip_alias_end()
{
	int c;
	do
		c = input_getc();
	while (c == END_OF_ALIAS);
	return c;
}

void input_ungetc()
{
	// There is one slot: a second call before the next input_getc changes nothing.
	unget_pending = true;
}

char *input_gets(char *buf, int size)
{
	int i = 0;
	while (i < size - 1) {
		int c = input_getc();
		if (c == END_OF_INPUT) {
			if (i == 0)
				return nullptr;
			break;
		}
		if (c < 0)
			continue;
		buf[i++] = (char)c;
		if (c == '\n')
			break;
	}
	buf[i] = '\0';
	return buf;
}

// A character pushed back by the lexer must be read after a newly pushed
// source, so it goes back into the source it came from.
static void give_back_pending_char()
{
	// Stepping back works because next stands just past the character last delivered. A negative
	// marker stands for no byte, so it is dropped.
	if (unget_pending && last_char >= 0) {
		in->next--;
		in->line_left++;
	}
	unget_pending = false;
}

static void push_string_record(const char *text, size_t len, alias *ap, char *owned)
{
	pushed_string *sp;
	if (!in->first_push_used) {
		sp = &in->first_push;
		in->first_push_used = true;
	} else {
		sp = (pushed_string *)heap_alloc(sizeof *sp);
	}
	sp->prev = in->strings;
	sp->ap = ap;
	sp->text = owned;
	sp->end_sent = false;
	// A pending unread character belongs after the pushed text.
	give_back_pending_char();
	sp->saved_next = in->next;
	sp->saved_left = in->line_left;
	in->strings = sp;
	in->next = text;
	in->line_left = (int)len;
}

void input_push_text_back(const char *text, size_t len)
{
	// The copy lets the caller reuse its buffer; with no alias attached, the text ends without a
	// marker.
	char *copy = (char *)heap_alloc(len + 1);
	memcpy(copy, text, len);
	copy[len] = 0;
	hold_guard hold;
	push_string_record(copy, len, nullptr, copy);
	hold.release();
}

void input_push_alias(const char *text, alias *ap)
{
	hold_guard hold;
	ap->flags |= ALIAS_IN_USE;
	char *copy = heap_strdup(text);
	push_string_record(copy, strlen(copy), ap, copy);
	hold.release();
}

static input_source *push_source()
{
	input_source *s = (input_source *)heap_alloc(sizeof *s);
	memset(s, 0, sizeof *s);
	give_back_pending_char();
	in->saved_line = line_number;
	s->prev = in;
	in = s;
	return s;
}

void input_push_string(const char *text)
{
	hold_guard hold;
	input_source *s = push_source();
	// The text is not copied, so it must stay valid until the source is popped. With no buffer to
	// refill, its end is the end of the source.
	s->fd = -1;
	s->next = text;
	s->line_left = (int)strlen(text);
	s->buf = nullptr;
	line_number = 1;
	hold.release();
}

void input_set_fd(int fd)
{
	in->fd = fd;
	if (!in->buf)
		in->buf = (char *)heap_alloc(INPUT_BUFSIZE + 1);
	in->line_left = in->buffer_left = 0;
	line_number = 1;
}

int input_push_file(const char *path, int flags)
{
	hold_guard hold;
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		if (flags & INPUT_MAY_FAIL)
			return -1;
		shell_error("can't open %s", path);
	}
	// Scripts name low descriptors in their redirections, so the shell's own is moved to 10 or
	// above.
	if (fd < 10) {
		int fd2 = fcntl(fd, F_DUPFD, 10);
		close(fd);
		if (fd2 < 0)
			shell_error("out of file descriptors");
		fd = fd2;
	}
	fcntl(fd, F_SETFD, FD_CLOEXEC);
	if (flags & INPUT_PUSH_SOURCE) {
		input_source *s = push_source();
		s->fd = fd;
		s->buf = (char *)heap_alloc(INPUT_BUFSIZE + 1);
		line_number = 1;
	} else {
		if (in == &bottom_source && in->buf == px_common_bufsiz1) {
			in->fd = fd;
			in->line_left = in->buffer_left = 0;
			line_number = 1;
		} else {
			input_set_fd(fd);
		}
	}
	hold.release();
	return fd;
}

void input_pop()
{
	hold_guard hold;
	input_source *s = in;
	if (s == &bottom_source)
		return;
	// pop_pushed_string works on the current source, so this must come before in moves outward.
	while (s->strings)
		pop_pushed_string();
	if (s->fd > 0)
		close(s->fd);
	if (s->buf)
		free(s->buf);
	in = s->prev;
	line_number = in->saved_line;
	unget_pending = false;
	free(s);
	hold.release();
}

void input_pop_all()
{
	while (in != &bottom_source)
		input_pop();
}

void input_close_script()
{
	input_pop_all();
	if (bottom_source.fd > 0) {
		close(bottom_source.fd);
		bottom_source.fd = 0;
	}
}

bool input_rest_is_blank()
{
	// Only an unbuffered string with nothing pushed or pending is examined; all else counts as not
	// blank.
	if (in->buf || in->strings || (unget_pending && last_char >= 0))
		return false;
	const char *p = in->next;
	int left = in->line_left;
	while (left > 0) {
		char c = *p;
		if (c == '#') {
			while (left > 0 && *p != '\n') {
				p++;
				left--;
			}
			continue;
		}
		if (c != ' ' && c != '\t' && c != '\n')
			return false;
		p++;
		left--;
	}
	return true;
}

// The end-of-file key at the terminal ends one read, not the input: the
// shell may go on reading (ignoreeof, stopped jobs).
void input_clear_eof()
{
	if (in->fd == 0 && in->line_left == EOF_LEFT && !in->strings) {
		in->line_left = 0;
		in->buffer_left = 0;
	}
}

void input_reset()
{
	input_pop_all();
	while (in->strings)
		pop_pushed_string();
	// Clearing both counts discards the rest of the line and any bytes read ahead; the descriptor
	// stays open.
	in->line_left = 0;
	in->buffer_left = 0;
	unget_pending = false;
}

} // namespace shell
