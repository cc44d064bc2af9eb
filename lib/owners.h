// Owners for descriptors, directory streams, stdio streams and heap blocks:
// each closes or frees what it holds when it goes out of scope, so an early
// return cannot leak.  Plain structs: the handle stays a public member, so
// the C calls take it as they are.
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

struct fd_owner {
	int fd = -1;
	fd_owner() = default;
	explicit fd_owner(int f) : fd(f) {}
	fd_owner(const fd_owner &) = delete;
	fd_owner &operator=(const fd_owner &) = delete;
	~fd_owner()
	{
		if (fd >= 0)
			close(fd);
	}
	// Closes now and reports whether that worked.
	bool close_ok()
	{
		int rc = close(fd);
		fd = -1;
		return rc == 0;
	}
	// Gives the descriptor up without closing it.
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
};

struct dir_owner {
	DIR *dir = nullptr;
	dir_owner() = default;
	explicit dir_owner(DIR *d) : dir(d) {}
	dir_owner(const dir_owner &) = delete;
	dir_owner &operator=(const dir_owner &) = delete;
	~dir_owner()
	{
		if (dir)
			closedir(dir);
	}
};

struct file_owner {
	FILE *fp = nullptr;
	file_owner() = default;
	explicit file_owner(FILE *f) : fp(f) {}
	file_owner(const file_owner &) = delete;
	file_owner &operator=(const file_owner &) = delete;
	~file_owner()
	{
		if (fp)
			fclose(fp);
	}
};

// A block from malloc (xmalloc, xstrdup, xasprintf, concat_path_file...).
template <typename T = char>
struct heap_owner {
	T *p = nullptr;
	heap_owner() = default;
	explicit heap_owner(T *q) : p(q) {}
	heap_owner(const heap_owner &) = delete;
	heap_owner &operator=(const heap_owner &) = delete;
	~heap_owner() { free(p); }
	void reset(T *q = nullptr)
	{
		free(p);
		p = q;
	}
	T *release()
	{
		T *q = p;
		p = nullptr;
		return q;
	}
};
