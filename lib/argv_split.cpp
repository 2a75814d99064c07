// Splitting a command line into a NULL-terminated vector of words.
#include <zuvex/argv_split.h>
#include <zuvex/ctype.h>
#include <zuvex/kernel.h>

// Counts the words first, then allocates a pointer vector and a separate copy of each word;
// argv_free releases both. An empty or blank string gives a vector holding just NULL, with argc 0.
static const char* skip_blanks(const char* s)
{
	while (isspace(*s))
		s++;
	return s;
}

static const char* skip_word(const char* s)
{
	while (*s && !isspace(*s))
		s++;
	return s;
}

static int count_words(const char* s)
{
	int count = 0;
	for (s = skip_blanks(s); *s; s = skip_blanks(skip_word(s)))
		count++;
	return count;
}

void argv_free(char** argv)
{
	if (!argv)
		return;
	for (char** p = argv; *p; p++)
		kfree(*p);
	kfree(argv);
}

char** argv_split(gfp_t gfp, const char* str, int* argcp)
{
	int argc = count_words(str);
	char** argv = kzalloc_array<char*>(argc + 1, gfp);
	if (!argv)
		return nullptr;

	char** out = argv;
	for (const char* s = skip_blanks(str); *s; s = skip_blanks(s)) {
		const char* end = skip_word(s);
		*out = kstrndup(s, end - s, gfp);
		// The zero-filled vector is NULL-terminated at every stage, so argv_free can release a
		// partial result.
		if (!*out) {
			argv_free(argv);
			return nullptr;
		}
		out++;
		s = end;
	}
	if (argcp)
		*argcp = argc;
	return argv;
}
