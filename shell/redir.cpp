// Redirections: opening the files and here-documents, moving the
// descriptors into place, and the saved copies that undo them.
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/xfuncs.h"
#include "shell/shell.h"

namespace shell {

// ---------------------------------------------------------------- redirections

struct redir_save {
	redir_save *prev;
	// Indexed by descriptor 0 to 9: -2 means this level has not touched it, -1 that it was closed
	// beforehand, and any other value is the number of the saved copy, which is 10 or higher.
	int saved[10];
};
static redir_save *redir_stack;

int redirection_open_flags(int kind)
{
	switch (kind) {
	case NODE_FROM:
		return O_RDONLY;
	case NODE_FROM_TO:
		// Read-write without truncation: truncating would lose the file's data.
		return O_RDWR | O_CREAT;
	case NODE_APPEND:
		return O_WRONLY | O_CREAT | O_APPEND;
	default: // NODE_TO without noclobber, NODE_CLOBBER
		return O_WRONLY | O_CREAT | O_TRUNC;
	}
}

static int open_redirection_file(node *r)
{
	const char *fname = r->redirect.expanded;
	int fd;
	switch (r->kind) {
	case NODE_FROM:
		fd = open(fname, redirection_open_flags(r->kind));
		if (fd < 0)
			shell_error("cannot open %s: %s", fname, errno_text(errno, "no such file"));
		return fd;
	case NODE_TO:
		if (opt_on(noclobber)) {
			struct stat st;
			if (stat(fname, &st) < 0) {
				fd = open(fname, O_WRONLY | O_CREAT | O_EXCL, 0666);
			} else if (S_ISREG(st.st_mode)) {
				errno = EEXIST;
				fd = -1;
			} else {
				fd = open(fname, O_WRONLY | O_CREAT, 0666);
				struct stat st2;
				if (fd >= 0 && (fstat(fd, &st2) < 0 || S_ISREG(st2.st_mode) ||
						st2.st_dev != st.st_dev || st2.st_ino != st.st_ino)) {
					close(fd);
					errno = EEXIST;
					fd = -1;
				}
			}
			if (fd < 0)
				shell_error("cannot create %s: %s", fname, errno_text(errno, "nonexistent directory"));
			return fd;
		}
		[[fallthrough]];
	case NODE_CLOBBER:
	case NODE_APPEND:
	case NODE_FROM_TO:
		fd = open(fname, redirection_open_flags(r->kind), 0666);
		if (fd < 0)
			shell_error("cannot create %s: %s", fname, errno_text(errno, "nonexistent directory"));
		return fd;
	}
	return -1;
}

// Returns the read end of a pipe that carries the text.
static int open_here_document(node *r)
{
	int fds[2];
	if (pipe(fds) < 0)
		shell_error("pipe call failed");
	node *body = r->redirect.target;
	const char *text = body ? body->word.text : "";
	size_t len = strlen(text);
	// An expansion that nothing outside it could notice is done here; the
	// writer process is then needed only for a text too large for the pipe.
	mark_guard mark;
	bool expanded = r->kind == NODE_HEREDOC_EXPAND && body &&
		expand_here_document_quietly(body, &len);
	if (expanded)
		text = string_commit(len);
	// Nobody is reading the pipe yet, so writing more than it can hold would block the shell for
	// good. A text of 4096 bytes is written directly; one of 4097 goes to a child.
	if ((r->kind == NODE_HEREDOC || expanded) && len <= 4096) {
		full_write(fds[1], text, len);
	} else if (fork_shell(nullptr, nullptr, FORK_NO_JOB) == 0) {
		// With the child's own read end closed, a reader that quits early leaves the pipe without
		// readers, and the default SIGPIPE then ends the child.
		close(fds[0]);
		signal(SIGINT, SIG_IGN);
		signal(SIGQUIT, SIG_IGN);
		signal(SIGHUP, SIG_IGN);
		signal(SIGTSTP, SIG_IGN);
		signal(SIGPIPE, SIG_DFL);
		try {
			if (r->kind == NODE_HEREDOC || expanded)
				full_write(fds[1], text, len);
			else if (body)
				expand_here_document(body, fds[1]);
		} catch (shell_exception &) {
			flush_all();
			_exit(2);
		}
		flush_all();
		_exit(0);
	}
	// The reader sees end of file only when every write end is closed, including this one.
	close(fds[1]);
	return fds[0];
}

void expand_redirections(node *list)
{
	for (node *r = list; r; r = r->redirect.next) {
		// The range test relies on the order of the enumerators.
		if (r->kind >= NODE_TO && r->kind <= NODE_APPEND) {
			r->redirect.expanded = expand_word_to_string(r->redirect.target,
				EXPAND_TILDE | EXPAND_REDIRECTION);
		} else if ((r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN) && r->redirect.target) {
			field_list fl;
			fl.init();
			expand_word(r->redirect.target, &fl, EXPAND_FIELDS | EXPAND_TILDE);
			if (!fl.first)
				shell_error("redir error");
			// Only the first field counts, and it must be one character: "3" gives source 3, "-"
			// gives -1 for closing, and "10" is an error.
			const char *t = fl.first->text;
			if (t[0] >= '0' && t[0] <= '9' && !t[1])
				r->redirect.source = t[0] - '0';
			else if (t[0] == '-' && !t[1])
				r->redirect.source = -1;
			else
				shell_error("Bad fd number");
		}
	}
}

static bool redirections_pushed_any;

void apply_redirections(node *list, int flags)
{
	redir_save *rec = nullptr;
	redirections_pushed_any = false;
	if (!list)
		return;
	// Once a descriptor moves, echo's kept-back text might be overtaken
	// by writes to the same pipe through another one.
	if (px_echo_holding())
		px_echo_hold(false);
	if (flags & REDIR_SAVE) {
		hold_guard hold;
		rec = (redir_save *)heap_alloc(sizeof *rec);
		for (int &s : rec->saved)
			s = -2;
		rec->prev = redir_stack;
		redir_stack = rec;
		redirections_pushed_any = true;
		hold.release();
	}
	for (node *r = list; r; r = r->redirect.next) {
		int fd = r->redirect.fd;
		bool dup = r->kind == NODE_DUP_OUT || r->kind == NODE_DUP_IN;
		if (dup && r->redirect.source == fd)
			continue;
		int newfd = -1;
		if (dup)
			newfd = -1;
		else if (r->kind == NODE_HEREDOC || r->kind == NODE_HEREDOC_EXPAND)
			newfd = open_here_document(r);
		else
			newfd = open_redirection_file(r);
		if (newfd == fd)
			continue;
		hold_guard hold;
		if (rec && rec->saved[fd] == -2) {
			int s = fcntl(fd, F_DUPFD_CLOEXEC, 10);
			if (s < 0) {
				int e = errno;
				if (e != EBADF) {
					if (newfd >= 0)
						close(newfd);
					errno = e;
					shell_error("%d: %s", fd, strerror(e));
				}
				rec->saved[fd] = -1;
			} else {
				rec->saved[fd] = s;
			}
		}
		if (dup) {
			if (r->redirect.source >= 0) {
				if (dup2(r->redirect.source, fd) < 0 && errno != EMFILE)
					shell_error("%d: %s", r->redirect.source, strerror(errno));
			} else {
				close(fd);
			}
		} else {
			if (dup2(newfd, fd) < 0 && errno != EMFILE) {
				int e = errno;
				close(newfd);
				shell_error("%d: %s", fd, strerror(e));
			}
			close(newfd);
		}
		hold.release();
	}
	if (rec && (flags & (REDIR_SAVE | REDIR_SAVE_STDERR)) && rec->saved[2] >= 0)
		trace_fd = rec->saved[2];
}

void redirect_undo(int keep)
{
	redir_save *rec = redir_stack;
	if (!rec)
		return;
	interrupt_hold++;
	flush_pending(stdout);
	for (int fd = 0; fd < 10; fd++) {
		int s = rec->saved[fd];
		if (s == -2)
			continue;
		if (s == -1) {
			if (!keep)
				close(fd);
			continue;
		}
		if (!keep)
			dup2(s, fd);
		close(s);
	}
	redir_stack = rec->prev;
	free(rec);
	if (trace_fd > 2 && (!redir_stack || true))
		trace_fd = 2;
	interrupt_hold--;
}

void redirect_clear(int keep)
{
	while (redir_stack)
		redirect_undo(keep);
}

// Closes the copies without restoring anything, so the current descriptors stay as they are.
void discard_saved_redirections()
{
	while (redir_stack) {
		redir_save *rec = redir_stack;
		for (int s : rec->saved)
			if (s >= 0)
				close(s);
		redir_stack = rec->prev;
		free(rec);
	}
}

bool push_redirections(node *list, int flags, redir_level &level)
{
	int saved_hold = interrupt_hold;
	try {
		expand_redirections(list);
		apply_redirections(list, flags);
	} catch (shell_exception &e) {
		// Only EXC_ERROR becomes a false return; other kinds pass on to the caller.
		if (e.kind != EXC_ERROR)
			throw;
		interrupt_hold = saved_hold;
		level.pushed = redirections_pushed_any;
		return false;
	}
	level.pushed = redirections_pushed_any;
	return true;
}

} // namespace shell
