// The registry generator: refuses a list whose rows do not fit together and
// writes the sorted table, texts and links of one that does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "tests/support/run.h"

namespace {

// What one run leaves behind. The three texts are filled in only when the generator compiled, and
// `run` then belongs to the generator; after a failed compile it holds the compiler's status and
// messages instead.
struct generated {
	run_result run;     // the generator's own run
	std::string table;  // applet_table.cpp
	std::string raw;    // usage.raw
	std::string links;  // install_links.cmake
};

// Builds the generator against a registry holding `rows` and runs it.
generated generate(const std::string &rows)
{
	generated g;
	std::string dir = px_make_temp_dir();
	if (dir.empty())
		return g;
	// The rows sit under core/ in the temporary directory, which is passed with -I, so that an
	// include of core/applets.def can find them there.
	mkdir((dir + "/core").c_str(), 0755);
	px_write_file(dir + "/core/applets.def", rows);
	run_options o;
	o.exe = "c++";
	// Two minutes, in milliseconds. The same options serve the generator's run below, with only
	// `exe` changed.
	o.timeout_ms = 120000;
	g.run = px_run({"c++", "-std=c++20", "-O0", "-I" + dir, "-o", dir + "/mkapplets",
		PLEXORA_SOURCE_DIR "/tools/mkapplets.cpp"}, o);
	if (g.run.status == 0) {
		o.exe = dir + "/mkapplets";
		g.run = px_run({"mkapplets", "table", dir}, o);
		g.table = px_read_file(dir + "/applet_table.cpp");
		g.raw = px_read_file(dir + "/usage.raw");
		g.links = px_read_file(dir + "/install_links.cmake");
	}
	// The outputs must be read into `g` before this, as they lie in the same directory.
	px_remove_tree(dir);
	return g;
}

} // namespace

TEST(Registry, RefusesRowsThatDoNotFit)
{
	// Each entry breaks one rule. In the last, halt is BUILT and reboot PENDING, yet both name
	// halt_main.
	struct {
		const char *rows;
		const char *complaint;
	} cases[] = {
		{"PX_APPLET(\"cat\", cat_main, PRIV_DROP, BIN, BUILT, \"\")\n"
		 "PX_APPLET(\"cat\", cat_main, PRIV_DROP, BIN, BUILT, \"\")\n",
			"\"cat\": the name has two rows"},
		{"PX_APPLET(\"cat\", , PRIV_DROP, BIN, BUILT, \"\")\n", "\"cat\": no main function"},
		{"PX_APPLET(\"cat\", cat_main, PRIV_DROP, OPT, BUILT, \"\")\n", "\"cat\": unknown install folder"},
		{"PX_APPLET(\"cat\", cat_main, PRIV_ALL, BIN, BUILT, \"\")\n", "\"cat\": unknown privilege"},
		{"PX_APPLET(\"cat\", cat_main, PRIV_DROP, BIN, DONE, \"\")\n", "\"cat\": unknown state"},
		{"PX_APPLET(\"a/b\", cat_main, PRIV_DROP, BIN, BUILT, \"\")\n", "\"a/b\": the name must be"},
		{"PX_APPLET(\"halt\", halt_main, PRIV_DROP, SBIN, BUILT, \"\")\n"
		 "PX_APPLET(\"reboot\", halt_main, PRIV_DROP, SBIN, PENDING, \"\")\n",
			"\"reboot\": shares its main function with a row of another state"},
	};
	for (const auto &c : cases) {
		generated g = generate(c.rows);
		EXPECT_EQ(g.run.status, 1) << c.rows << g.run.err;
		// Status 1 alone proves little, since a failed compile can also end with it; the complaint
		// shows that the generator itself refused the rows.
		EXPECT_NE(g.run.err.find(c.complaint), std::string::npos) << c.rows << g.run.err;
		EXPECT_EQ(g.table, "") << c.rows;
	}
}

TEST(Registry, WritesTheSortedTable)
{
	// The rows are given out of order. Sorting by byte value puts "[" (0x5B) before the lower-case
	// letters, giving [, arp, linuxrc, tty.
	generated g = generate(
		"PX_APPLET(\"tty\", tty_main, PRIV_DROP, USRBIN, BUILT, \"\")\n"
		"PX_APPLET(\"arp\", arp_main, PRIV_DROP, SBIN, PENDING, \"-a\")\n"
		"PX_APPLET(\"[\", test_main, PRIV_DROP, USRBIN, BUILT, \"EXPR\")\n"
		"PX_APPLET(\"linuxrc\", init_main, PRIV_KEEP, ROOT, BUILT, \"\\b\")\n");
	ASSERT_EQ(g.run.status, 0) << g.run.err;
	EXPECT_NE(g.table.find("PX_STARTUP_TABLE static const char name_0[] = \"[\";\n"
			       "PX_STARTUP_TABLE static const char name_1[] = \"arp\";\n"
			       "PX_STARTUP_TABLE static const char name_2[] = \"linuxrc\";\n"
			       "PX_STARTUP_TABLE static const char name_3[] = \"tty\";\n"),
		std::string::npos) << g.table;
	// The PENDING row arp gets the placeholder in place of arp_main.
	EXPECT_NE(g.table.find("\t{name_0, test_main, PRIV_DROP},\n"
			       "\t{name_1, px_applet_not_built, PRIV_DROP},\n"
			       "\t{name_2, init_main, PRIV_KEEP},\n"
			       "\t{name_3, tty_main, PRIV_DROP},\n"
			       "\t{nullptr, nullptr, 0},\n"),
		std::string::npos) << g.table;
	// Texts follow the sorted order, each with its NUL: 5 + 3 + 2 bytes, 1 for tty's empty text
	// and 1 for the terminating entry make 12. Without the explicit length the string would stop
	// at the first NUL.
	EXPECT_EQ(g.raw, std::string("EXPR\0-a\0\b\0\0\0", 12));
	// Targets are relative, with one "../" per folder level: two for usr/bin, one for sbin, none
	// for the root. The pending arp is linked too.
	for (const char *link : {
		     "file(CREATE_LINK \"../../bin/plexora\" \"${px_root}/usr/bin/[\" SYMBOLIC)\n",
		     "file(CREATE_LINK \"../bin/plexora\" \"${px_root}/sbin/arp\" SYMBOLIC)\n",
		     "file(CREATE_LINK \"bin/plexora\" \"${px_root}/linuxrc\" SYMBOLIC)\n",
		     "file(CREATE_LINK \"../../bin/plexora\" \"${px_root}/usr/bin/tty\" SYMBOLIC)\n"})
		EXPECT_NE(g.links.find(link), std::string::npos) << link << g.links;
}
