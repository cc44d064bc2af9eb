// Build-time tool: lays out the usage texts and turns the compressed block
// into a C++ source file.
//   mkusage raw OUT          write the texts, each NUL-terminated, plus one NUL
//   mkusage carray IN OUT    write IN as the array px_usage_block
#include <cstdio>
#include <cstring>
#include <vector>

struct usage_text {
	const char *name;
	const char *text;
};

static const usage_text texts[] = {
#define PX_USAGE(name, text) {name, text},
#include "core/usage_texts.h"
#undef PX_USAGE
};

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "raw") == 0) {
		FILE *out = fopen(argv[2], "wb");
		if (!out)
			return 1;
		for (const usage_text &u : texts)
			fwrite(u.text, 1, strlen(u.text) + 1, out);
		fputc(0, out);
		return fclose(out) != 0;
	}
	if (argc == 4 && strcmp(argv[1], "carray") == 0) {
		FILE *in = fopen(argv[2], "rb");
		if (!in)
			return 1;
		std::vector<unsigned char> data;
		int c;
		while ((c = fgetc(in)) != EOF)
			data.push_back((unsigned char)c);
		fclose(in);
		FILE *out = fopen(argv[3], "w");
		if (!out)
			return 1;
		size_t raw = 0;
		for (const usage_text &u : texts)
			raw += strlen(u.text) + 1;
		raw += 1;
		fprintf(out, "// Generated from core/usage_texts.h; do not edit.\n");
		fprintf(out, "#include <cstddef>\n");
		fprintf(out, "extern const unsigned char px_usage_block[] = {");
		for (size_t i = 0; i < data.size(); i++)
			fprintf(out, "%s0x%02x,", i % 16 ? "" : "\n\t", data[i]);
		fprintf(out, "\n};\n");
		fprintf(out, "extern const size_t px_usage_block_len = %zu;\n", data.size());
		fprintf(out, "extern const size_t px_usage_texts_len = %zu;\n", raw);
		fprintf(out, "extern const int px_usage_text_count = %zu;\n",
			sizeof(texts) / sizeof(texts[0]));
		return fclose(out) != 0;
	}
	fprintf(stderr, "usage: mkusage raw OUT | carray IN OUT\n");
	return 2;
}
