// Helpers for the archive tests: generated data, peer programs, a small tar
// writer for hand-made (and hostile) archives, and a tree description for
// comparing extractions.
#pragma once

#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/run.h"

// Deterministic text-like data: words from a small vocabulary.
inline std::string archive_test_text(size_t size, uint32_t seed)
{
	static const char *const words[] = {"gateway", "firmware", "the", "of", "packet", "route",
		"interface", "config", "0x1f8b", "ustar", "block", "window", "\n", "  ", "a", "deflate"};
	std::string out;
	uint32_t x = seed * 2654435761u + 1;
	while (out.size() < size) {
		x = x * 1103515245u + 12345u;
		out += words[(x >> 16) % (sizeof(words) / sizeof(words[0]))];
		out += (x & 0x100) ? ' ' : ',';
	}
	out.resize(size);
	return out;
}

inline std::string archive_test_random(size_t size, uint32_t seed)
{
	std::string out(size, '\0');
	uint32_t x = seed | 1;
	for (size_t i = 0; i < size; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		out[i] = (char)(x >> 24);
	}
	return out;
}

// Runs a peer program (an absolute path) and returns its result.
inline run_result archive_peer(const std::string &exe, const std::vector<std::string> &argv,
	const std::string &input = "", const std::string &cwd = "")
{
	run_options o;
	o.exe = exe;
	o.input = input;
	o.cwd = cwd;
	o.timeout_ms = 120000;
	return px_run(argv, o);
}

inline bool archive_have(const char *path)
{
	return access(path, X_OK) == 0;
}

// gzip encoders other than gzip itself: each picks its own block sizes,
// trees and header flags.  They are given a file name (zopfli reads no
// standard input) and write the stream on standard output.
struct gzip_encoder {
	const char *name;
	const char *exe;
	std::vector<std::string> argv;
};

// Test listings name the encoder, not the bytes of the record.
inline void PrintTo(const gzip_encoder &e, std::ostream *os)
{
	*os << e.name;
}

inline const std::vector<gzip_encoder> &archive_gzip_encoders()
{
	static const std::vector<gzip_encoder> table = {
		{"pigz_1", "/usr/bin/pigz", {"pigz", "-c", "-n", "-1"}},
		{"pigz_9", "/usr/bin/pigz", {"pigz", "-c", "-n", "-9"}},
		// An optimal encoder with unusual code lengths.
		{"pigz_11", "/usr/bin/pigz", {"pigz", "-c", "-n", "-11"}},
		{"zopfli", "/usr/bin/zopfli", {"zopfli", "--gzip", "-c"}},
		{"libdeflate_1", "/usr/bin/libdeflate-gzip", {"libdeflate-gzip", "-c", "-1"}},
		{"libdeflate_12", "/usr/bin/libdeflate-gzip", {"libdeflate-gzip", "-c", "-12"}},
	};
	return table;
}

// The gzip file the encoder makes of `data`.
inline run_result archive_compress(const gzip_encoder &e, const std::string &data)
{
	std::string dir = px_make_temp_dir();
	px_write_file(dir + "/data", data);
	std::vector<std::string> argv = e.argv;
	argv.push_back(dir + "/data");
	run_result r = archive_peer(e.exe, argv);
	px_remove_tree(dir);
	return r;
}

// ---------------------------------------------------------------- tar writer

struct test_member {
	std::string name{};
	char type = '0';
	std::string data{};
	std::string link{};
	unsigned mode = 0644;
	// Raw replacement texts for numeric fields ("" keeps the default).
	std::string size_field{};
	std::string mtime_field{};
	std::string uid_field{};
	bool signed_checksum = false;
	std::string magic = std::string("ustar  \0", 8);
};

inline void test_octal(char *field, unsigned width, unsigned long long value)
{
	char digits[32];
	snprintf(digits, sizeof(digits), "%0*llo", (int)(width - 1), value);
	memcpy(field, digits, width - 1);
}

// One member: its header block and its data padded to whole blocks.
inline std::string tar_member(const test_member &m)
{
	char h[512] = {};
	memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
	test_octal(h + 100, 8, m.mode);
	test_octal(h + 108, 8, 0);
	test_octal(h + 116, 8, 0);
	test_octal(h + 124, 12, m.data.size());
	test_octal(h + 136, 12, 1600000000);
	if (!m.size_field.empty())
		memcpy(h + 124, m.size_field.data(), std::min<size_t>(m.size_field.size(), 12));
	if (!m.mtime_field.empty())
		memcpy(h + 136, m.mtime_field.data(), std::min<size_t>(m.mtime_field.size(), 12));
	if (!m.uid_field.empty())
		memcpy(h + 108, m.uid_field.data(), std::min<size_t>(m.uid_field.size(), 8));
	h[156] = m.type;
	memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
	memcpy(h + 257, m.magic.data(), std::min<size_t>(m.magic.size(), 8));
	memset(h + 148, ' ', 8);
	long sum = 0;
	for (int i = 0; i < 512; i++)
		sum += m.signed_checksum ? (long)(signed char)h[i] : (long)(unsigned char)h[i];
	snprintf(h + 148, 8, "%06lo", (unsigned long)sum & 0777777);
	std::string out(h, 512);
	out += m.data;
	out.append((512 - m.data.size() % 512) % 512, '\0');
	return out;
}

// One record of a POSIX extended header: "LENGTH key=value\n", LENGTH
// counting the whole record with its own digits.
inline std::string pax_record(const std::string &key, const std::string &value)
{
	size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
	size_t len = body + 1;
	while (std::to_string(len).size() + body != len)
		len++;
	return std::to_string(len) + " " + key + "=" + value + "\n";
}

inline std::string tar_archive(const std::vector<test_member> &members)
{
	std::string out;
	for (const test_member &m : members)
		out += tar_member(m);
	out.append(1024, '\0');
	return out;
}

// ---------------------------------------------------------------- trees

// One line per entry below dir, sorted: path, type, mode, size or link
// target, mtime for files and links, and the data of regular files.
inline void describe_into(const std::string &dir, const std::string &rel, std::vector<std::string> &lines,
	bool with_times)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	closedir(d);
	for (const std::string &n : names) {
		std::string path = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		char buf[128];
		snprintf(buf, sizeof(buf), " %o %u:%u", (unsigned)st.st_mode, (unsigned)st.st_uid, (unsigned)st.st_gid);
		std::string line = r + buf;
		if (with_times && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
			line += " t" + std::to_string((long long)st.st_mtime);
		if (S_ISREG(st.st_mode)) {
			line += " nlink" + std::to_string((unsigned)st.st_nlink) + " data:" + px_read_file(path);
		} else if (S_ISLNK(st.st_mode)) {
			char target[4096];
			ssize_t len = readlink(path.c_str(), target, sizeof(target));
			line += " -> " + std::string(target, len > 0 ? (size_t)len : 0);
		} else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
			line += " dev" + std::to_string((unsigned long long)st.st_rdev);
		}
		lines.push_back(line);
		if (S_ISDIR(st.st_mode))
			describe_into(path, r, lines, with_times);
	}
}

inline std::string describe_tree(const std::string &dir, bool with_times = true)
{
	std::vector<std::string> lines;
	describe_into(dir, "", lines, with_times);
	std::sort(lines.begin(), lines.end());
	std::string out;
	for (const std::string &l : lines)
		out += l + "\n";
	return out;
}
