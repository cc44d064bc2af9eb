// Build-time tool: turns the applet registry (core/applets.def) into the
// sorted applet table, the laid-out usage texts and the install links, after
// checking the rows against each other.
//   mkapplets table DIR      write DIR/applet_table.cpp, DIR/usage.raw (the
//                            texts in table order, each NUL-terminated, plus
//                            one NUL) and DIR/install_links.cmake
//   mkapplets carray IN OUT  write the compressed texts IN as the array
//                            px_usage_block in the C++ source OUT
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct row {
	const char *name;
	const char *main;
	const char *privilege;
	const char *folder;
	const char *state;
	const char *usage;
};

static std::vector<row> rows = {
#define PX_APPLET(name, fn, privilege, folder, state, usage) \
	{name, #fn, #privilege, #folder, #state, usage},
#include "core/applets.def"
#undef PX_APPLET
};

struct folder {
	const char *key;
	const char *dir;    // below the install prefix
	const char *target; // the executable, seen from there
};

static const folder folders[] = {
	{"ROOT", "", "bin/plexora"},
	{"BIN", "bin", "plexora"},
	{"SBIN", "sbin", "../bin/plexora"},
	{"USRBIN", "usr/bin", "../../bin/plexora"},
	{"USRSBIN", "usr/sbin", "../../bin/plexora"},
};

static const char *const privileges[] = {"PRIV_DROP", "PRIV_KEEP", "PRIV_REQUIRE_ROOT"};

static bool is_built(const row &r)
{
	return strcmp(r.state, "BUILT") == 0;
}

static const folder *find_folder(const char *key)
{
	for (const folder &f : folders)
		if (strcmp(f.key, key) == 0)
			return &f;
	return nullptr;
}

static bool is_identifier(const char *s)
{
	if (!*s || isdigit((unsigned char)*s))
		return false;
	for (; *s; s++)
		if (!isalnum((unsigned char)*s) && *s != '_')
			return false;
	return true;
}

// A name goes into C strings, a CMake script and file names unquoted by
// anything but double quotes.
static bool is_plain_name(const char *s)
{
	if (!*s)
		return false;
	for (; *s; s++)
		if (*s <= ' ' || *s > '~' || strchr("/\\\"$;#", *s))
			return false;
	return true;
}

static int complain(const row &r, const char *what)
{
	fprintf(stderr, "core/applets.def: \"%s\": %s\n", r.name, what);
	return 1;
}

// Every fault in the list, each reported once; the rows come sorted.
static int check_rows()
{
	int faults = 0;
	for (size_t i = 0; i < rows.size(); i++) {
		const row &r = rows[i];
		if (!is_plain_name(r.name))
			faults += complain(r, "the name must be printable, without blanks, slashes or quotes");
		if (i > 0 && strcmp(rows[i - 1].name, r.name) == 0)
			faults += complain(r, "the name has two rows");
		if (!is_identifier(r.main))
			faults += complain(r, "no main function");
		if (std::none_of(std::begin(privileges), std::end(privileges),
				[&](const char *p) { return strcmp(p, r.privilege) == 0; }))
			faults += complain(r, "unknown privilege (PRIV_DROP, PRIV_KEEP or PRIV_REQUIRE_ROOT)");
		if (!find_folder(r.folder))
			faults += complain(r, "unknown install folder (ROOT, BIN, SBIN, USRBIN or USRSBIN)");
		if (strcmp(r.state, "BUILT") != 0 && strcmp(r.state, "PENDING") != 0)
			faults += complain(r, "unknown state (BUILT or PENDING)");
		for (size_t j = 0; j < i; j++) {
			if (strcmp(rows[j].main, r.main) == 0 && is_built(rows[j]) != is_built(r)) {
				faults += complain(r, "shares its main function with a row of another state");
				break;
			}
		}
	}
	return faults;
}

static size_t raw_length()
{
	size_t n = 1;
	for (const row &r : rows)
		n += strlen(r.usage) + 1;
	return n;
}

static int write_table(const std::string &dir)
{
	FILE *out = fopen((dir + "/applet_table.cpp").c_str(), "w");
	if (!out)
		return 1;
	fprintf(out, "// Generated from core/applets.def; do not edit.\n"
		"#include \"core/applets.h\"\n\n");
	// The names beside the table, where every start's search reads them.
	size_t i = 0;
	for (const row &r : rows)
		fprintf(out, "PX_STARTUP_TABLE static const char name_%zu[] = \"%s\";\n", i++, r.name);
	fprintf(out, "\nPX_STARTUP_TABLE const applet_entry applets[] = {\n");
	i = 0;
	for (const row &r : rows)
		fprintf(out, "\t{name_%zu, %s, %s},\n", i++,
			is_built(r) ? r.main : "px_applet_not_built", r.privilege);
	fprintf(out, "\t{nullptr, nullptr, 0},\n};\n"
		"static_assert(sizeof(applets) / sizeof(applets[0]) == PX_APPLET_COUNT + 1);\n");
	return fclose(out) != 0;
}

static int write_raw(const std::string &dir)
{
	FILE *out = fopen((dir + "/usage.raw").c_str(), "wb");
	if (!out)
		return 1;
	for (const row &r : rows)
		fwrite(r.usage, 1, strlen(r.usage) + 1, out);
	fputc(0, out);
	return fclose(out) != 0;
}

// An install script: a link for each name in its folder, pointing at the
// executable in /bin.
static int write_links(const std::string &dir)
{
	FILE *out = fopen((dir + "/install_links.cmake").c_str(), "w");
	if (!out)
		return 1;
	fprintf(out, "# Generated from core/applets.def; do not edit.\n"
		"set(px_root \"$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}\")\n");
	for (const folder &f : folders)
		if (*f.dir)
			fprintf(out, "file(MAKE_DIRECTORY \"${px_root}/%s\")\n", f.dir);
	for (const row &r : rows) {
		const folder *f = find_folder(r.folder);
		fprintf(out, "file(CREATE_LINK \"%s\" \"${px_root}/%s%s%s\" SYMBOLIC)\n",
			f->target, f->dir, *f->dir ? "/" : "", r.name);
	}
	return fclose(out) != 0;
}

static int write_carray(const char *in_path, const char *out_path)
{
	FILE *in = fopen(in_path, "rb");
	if (!in)
		return 1;
	std::vector<unsigned char> data;
	int c;
	while ((c = fgetc(in)) != EOF)
		data.push_back((unsigned char)c);
	fclose(in);
	FILE *out = fopen(out_path, "w");
	if (!out)
		return 1;
	fprintf(out, "// Generated from core/applets.def; do not edit.\n"
		"#include <cstddef>\n"
		"extern const unsigned char px_usage_block[] = {");
	for (size_t i = 0; i < data.size(); i++)
		fprintf(out, "%s0x%02x,", i % 16 ? "" : "\n\t", data[i]);
	fprintf(out, "\n};\n");
	fprintf(out, "extern const size_t px_usage_block_len = %zu;\n", data.size());
	fprintf(out, "extern const size_t px_usage_texts_len = %zu;\n", raw_length());
	return fclose(out) != 0;
}

int main(int argc, char **argv)
{
	std::stable_sort(rows.begin(), rows.end(),
		[](const row &a, const row &b) { return strcmp(a.name, b.name) < 0; });
	if (check_rows())
		return 1;
	if (argc == 3 && strcmp(argv[1], "table") == 0)
		return write_table(argv[2]) || write_raw(argv[2]) || write_links(argv[2]);
	if (argc == 4 && strcmp(argv[1], "carray") == 0)
		return write_carray(argv[2], argv[3]);
	fprintf(stderr, "usage: mkapplets table DIR | carray IN OUT\n");
	return 2;
}
