// Option parsing: getopt_long plus the rule language of opt_complementary.
#include "lib/options.h"

#include <cctype>
#include <cstdarg>

#include "lib/applet.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

uint32_t option_mask32;
const char *opt_complementary;
static const struct option no_long_options[1] = {};
const struct option *applet_long_options = no_long_options;

enum { MAX_OPTIONS = 32 };
const uint32_t CONFLICT_BIT = 1u << 31;

struct option_rule {
	int letter;
	int list_mode;
	uint32_t turns_on;
	uint32_t turns_off;
	uint32_t conflicts_with;
	uint32_t needs_one_of;
	void *arg_dest;
	int *count_dest;
};

struct option_rules {
	option_rule rule[MAX_OPTIONS + 1];  // ends with a zeroed entry
	int count;
	uint32_t preset;
	uint32_t at_least_one_of;
	int min_args;
	int max_args;  // -1: no limit
	bool conflict_is_fatal;
	bool trailing_letters;
	bool first_arg_is_options;
};

static int find_rule(const option_rules *t, int letter)
{
	for (int i = 0; i < t->count; i++)
		if (t->rule[i].letter == letter)
			return i;
	return -1;
}

static void add_rule(option_rules *t, int letter, bool takes_arg, va_list *dest)
{
	option_rule *r = &t->rule[t->count];
	r->letter = letter;
	r->turns_on = 1u << t->count;
	if (takes_arg)
		r->arg_dest = va_arg(*dest, void *);
	t->count++;
}

static void register_options(option_rules *t, const char *optstring, va_list *dest)
{
	const char *s = optstring;
	if (*s == '+' || *s == '-')
		s++;
	for (; *s && t->count < MAX_OPTIONS; s++) {
		bool takes_arg = s[1] == ':';
		add_rule(t, (unsigned char)*s, takes_arg, dest);
		while (s[1] == ':')
			s++;
	}
	for (const struct option *lo = applet_long_options; lo && lo->name; lo++) {
		if (lo->flag || find_rule(t, lo->val) >= 0)
			continue;
		if (t->count >= MAX_OPTIONS)
			break;
		add_rule(t, lo->val, lo->has_arg != no_argument, dest);
	}
}

// One element that starts with an option letter; returns where the next
// element may start.
static const char *read_letter_rule(option_rules *t, const char *e, va_list *dest)
{
	static option_rule unused;  // sink for rules about letters not registered
	unused = option_rule{};
	int idx = find_rule(t, (unsigned char)*e);
	option_rule *r = idx >= 0 ? &t->rule[idx] : &unused;
	uint32_t own = idx >= 0 ? 1u << idx : 0;
	char letter = *e++;

	if (*e == ':' && e[1] == ':') {
		// A list needs somewhere to go: a letter without an argument stays plain.
		r->list_mode = r->arg_dest != nullptr;
		return e + 2;
	}
	if (*e == ':' || !*e) {
		t->at_least_one_of |= own;
		return e;
	}
	if (*e == '-' && (e[1] == ':' || !e[1])) {
		t->preset |= own;
		r->conflicts_with |= own;
		return e + 1;
	}
	if (*e == letter) {
		// Consumed even for an unknown letter, so that the destinations
		// that follow stay where the caller put them.
		r->count_dest = va_arg(*dest, int *);
		e++;
	}
	uint32_t *target = &r->turns_on;
	for (; *e && *e != ':'; e++) {
		if (*e == '-') {
			target = target == &r->turns_off ? &r->conflicts_with : &r->turns_off;
		} else if (*e == '?') {
			target = &r->needs_one_of;
		} else {
			int other = find_rule(t, (unsigned char)*e);
			if (other >= 0)
				*target |= 1u << other;
		}
	}
	return e;
}

static void read_rules(option_rules *t, const char *s, va_list *dest)
{
	while (s && *s) {
		char c = *s;
		bool digit = isdigit((unsigned char)s[1]);
		int n = digit ? s[1] - '0' : 0;
		if (c == ':') {
			s++;
		} else if (c == '?') {
			if (digit)
				t->max_args = n;
			else
				t->conflict_is_fatal = true;
			s += 1 + digit;
		} else if (c == '-') {
			if (digit) {
				t->min_args = n;
				s += 2;
			} else if (s[1] == '-') {
				t->first_arg_is_options = true;
				s += 2;
			} else {
				t->trailing_letters = true;
				s++;
			}
		} else if (c == '=') {
			if (digit)
				t->min_args = t->max_args = n;
			s += 1 + digit;
		} else {
			s = read_letter_rule(t, s, dest);
		}
	}
}

static uint32_t apply_option(const option_rules *t, int c, uint32_t mask, char *arg,
	bool trailing)
{
	const option_rule *r = t->rule;
	while (r->letter && r->letter != c)
		r++;
	// c == 0 is a long option that set its own flag: the empty end entry.
	if (!r->letter && c)
		px_show_usage();
	// A letter met after the options has no argument to take; storing a null
	// would hand the applet a pointer it is sure to dereference.
	if (trailing && r->arg_dest)
		px_show_usage();
	if (mask & r->conflicts_with) {
		if (t->conflict_is_fatal)
			px_show_usage();
		mask |= CONFLICT_BIT;
	}
	uint32_t both = r->turns_on & r->turns_off;
	mask &= ~(r->turns_off & ~both);
	mask |= r->turns_on & ~both;
	mask ^= both;
	if (r->count_dest)
		++*r->count_dest;
	if (r->list_mode)
		llist_add_to_end((llist **)r->arg_dest, arg);
	else if (r->arg_dest)
		*(char **)r->arg_dest = arg;
	return mask;
}

uint32_t getopt32(int argc, char **argv, const char *optstring, ...)
{
	option_rules t = {};
	t.max_args = -1;
	va_list dest;
	va_start(dest, optstring);
	register_options(&t, optstring, &dest);
	read_rules(&t, opt_complementary, &dest);
	va_end(dest);

	if (t.first_arg_is_options && argc > 1 && argv[1] && argv[1][0] && argv[1][0] != '-')
		argv[1] = xasprintf("-%s", argv[1]);
	// 0 rather than 1: glibc (and musl) then drop the scanner state of any
	// earlier call in this process, such as the shell's kill built-in.
	optind = 0;

	uint32_t mask = t.preset;
	int c;
	// getopt's own messages name argv[0]: the applet, not the path it was
	// started by.
	char *started_as = argv[0];
	argv[0] = const_cast<char *>(applet_name);
	while ((c = getopt_long(argc, argv, optstring, applet_long_options, nullptr)) != -1)
		mask = apply_option(&t, (unsigned char)c, mask, optarg, false);
	argv[0] = started_as;

	if (t.trailing_letters) {
		for (int i = optind; i < argc; i++)
			for (const char *p = argv[i]; *p; p++)
				mask = apply_option(&t, (unsigned char)*p, mask, nullptr, true);
	}

	for (int i = 0; i < t.count; i++) {
		const option_rule *r = &t.rule[i];
		if (r->needs_one_of && (mask & (1u << i)) && !(mask & r->needs_one_of))
			px_show_usage();
	}
	if (t.at_least_one_of && !(mask & t.at_least_one_of))
		px_show_usage();
	int remaining = argc - optind;
	if (remaining < t.min_args || (t.max_args >= 0 && remaining > t.max_args))
		px_show_usage();

	option_mask32 = mask;
	return mask;
}
