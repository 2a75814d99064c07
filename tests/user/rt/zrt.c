/* The runtime's C part: start-up, strings, formatted output, checks. */
#include "zrt.h"

char** z_environ;
uint32_t* z_auxv;
unsigned long zrt_initial_sp;
const char* z_progname = "?";
int z_checks, z_failures;

/* Runs before main so that z_getenv, z_getauxval and z_test_done find their state already set; the
   value main returns becomes the exit status. */
void zrt_start_main(int argc, char** argv, char** envp)
{
	z_environ = envp;
	char** e = envp;
	while (*e)
		e++;
	/* The auxiliary vector starts right after the null pointer that ends envp, so the walk above
	   has to stop on that null. */
	z_auxv = (uint32_t*)(e + 1);
	if (argc > 0 && argv[0])
		z_progname = argv[0];
	z_exit(main(argc, argv, envp));
}

void z_exit(int code)
{
	for (;;)
		SYS1(NR_exit_group, code);
}

void z_exit_group(int code)
{
	for (;;)
		SYS1(NR_exit_group, code);
}

unsigned long z_getauxval(unsigned long type)
{
	/* Entries are pairs of 32-bit words, type then value, ended by type 0. An absent type gives 0,
	   the same as an entry whose value is 0. */
	for (uint32_t* a = z_auxv; a[0]; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

size_t z_strlen(const char* s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

int z_strcmp(const char* a, const char* b)
{
	while (*a && *a == *b)
		a++, b++;
	/* Comparing as unsigned char puts byte 0x80 above the ASCII characters even where char is
	   signed. */
	return (unsigned char)*a - (unsigned char)*b;
}

int z_strncmp(const char* a, const char* b, size_t n)
{
	for (; n; n--, a++, b++) {
		if (*a != *b)
			return (unsigned char)*a - (unsigned char)*b;
		if (!*a)
			return 0;
	}
	return 0;
}

char* z_strcpy(char* d, const char* s)
{
	char* r = d;
	while ((*d++ = *s++))
		;
	return r;
}

char* z_strchr(const char* s, int c)
{
	for (;; s++) {
		/* Testing for a match before the end lets a search for 0 return the terminator's address. */
		if (*s == (char)c)
			return (char*)s;
		if (!*s)
			return 0;
	}
}

/* This and the next two keep their standard names because the compiler may emit calls to them on
   its own. */
void* memcpy(void* d, const void* s, size_t n)
{
	char* dd = d;
	const char* ss = s;
	while (n--)
		*dd++ = *ss++;
	return d;
}

void* memset(void* d, int c, size_t n)
{
	char* dd = d;
	while (n--)
		*dd++ = (char)c;
	return d;
}

int memcmp(const void* a, const void* b, size_t n)
{
	const unsigned char *x = a, *y = b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

long z_atol(const char* s)
{
	long v = 0;
	int neg = 0;
	if (*s == '-')
		neg = 1, s++;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return neg ? -v : v;
}

const char* z_getenv(const char* name)
{
	size_t n = z_strlen(name);
	/* For "HOME", n is 4, so "HOME=/" yields "/" while "HOMER=x" fails the '=' test. An entry
	   shorter than the name already differs at its terminator, so index n is not read. */
	for (char** e = z_environ; e && *e; e++)
		if (!z_strncmp(*e, name, n) && (*e)[n] == '=')
			return *e + n + 1;
	return 0;
}

struct outbuf {
	char* p;
	size_t size, len;
};

static void out_c(struct outbuf* o, char c)
{
	/* Keeps one byte free for the terminator; len counts on past the end so the caller learns the
	   full length. */
	if (o->len + 1 < o->size)
		o->p[o->len] = c;
	o->len++;
}

static void out_num(struct outbuf* o, unsigned long long v, unsigned base, int upper, int width, char pad, int neg)
{
	/* Digits are stored lowest first and emitted backwards. The longest case, 20 decimal digits of
	   a 64-bit value plus a sign, fits. */
	char tmp[24];
	int n = 0;
	const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	do {
		tmp[n++] = digits[v % base];
		v /= base;
	} while (v);
	if (neg)
		tmp[n++] = '-';
	while (width > n) {
		out_c(o, pad);
		width--;
	}
	while (n)
		out_c(o, tmp[--n]);
}

int z_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
	struct outbuf o = { buf, size, 0 };
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			out_c(&o, *fmt);
			continue;
		}
		fmt++;
		char pad = ' ';
		int width = 0, lng = 0;
		if (*fmt == '0')
			pad = '0', fmt++;
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		while (*fmt == 'l')
			lng++, fmt++;
		switch (*fmt) {
		case 'd':
		case 'i': {
			long long v = lng > 1 ? va_arg(ap, long long) : lng ? va_arg(ap, long) : va_arg(ap, int);
			/* Negating after the cast to unsigned also gives the right magnitude for the smallest
			   long long. */
			out_num(&o, v < 0 ? -(unsigned long long)v : (unsigned long long)v, 10, 0, width, pad, v < 0);
			break;
		}
		case 'u':
		case 'x':
		case 'X': {
			unsigned long long v = lng > 1 ? va_arg(ap, unsigned long long) : lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
			out_num(&o, v, *fmt == 'u' ? 10 : 16, *fmt == 'X', width, pad, 0);
			break;
		}
		case 'p':
			out_c(&o, '0');
			out_c(&o, 'x');
			out_num(&o, (unsigned long)va_arg(ap, void*), 16, 0, 8, '0', 0);
			break;
		case 's': {
			const char* s = va_arg(ap, const char*);
			if (!s)
				s = "(null)";
			int n = (int)z_strlen(s);
			while (width > n) {
				out_c(&o, ' ');
				width--;
			}
			while (*s)
				out_c(&o, *s++);
			break;
		}
		case 'c':
			out_c(&o, (char)va_arg(ap, int));
			break;
		case '%':
			out_c(&o, '%');
			break;
		default:
			out_c(&o, '%');
			out_c(&o, *fmt);
			break;
		}
	}
	/* With size 4, "hello" leaves "hel" and a terminator at index 3, and the result is 5. Size 0
	   writes nothing. */
	if (size)
		buf[o.len < size ? o.len : size - 1] = 0;
	return (int)o.len;
}

int z_snprintf(char* buf, size_t size, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = z_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

static int vdprintf_(int fd, const char* fmt, va_list ap)
{
	char buf[512];
	int n = z_vsnprintf(buf, sizeof(buf), fmt, ap);
	/* The formatter returns the untruncated length, so it is cut to the 511 characters buf really
	   holds. */
	if (n > (int)sizeof(buf) - 1)
		n = sizeof(buf) - 1;
	z_write(fd, buf, (size_t)n);
	return n;
}

int z_printf(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf_(1, fmt, ap);
	va_end(ap);
	return n;
}

int z_dprintf(int fd, const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf_(fd, fmt, ap);
	va_end(ap);
	return n;
}

void z_check(int ok, const char* file, int line, const char* expr)
{
	z_checks++;
	if (!ok) {
		z_failures++;
		/* CHECK_EQ passes a null file because it has already printed its own failure line. */
		if (file)
			z_printf("%s:%d: FAIL %s\n", file, line, expr);
	}
}

void z_test_done(void)
{
	z_printf("%s: %d checks, %d failed\n", z_progname, z_checks, z_failures);
	/* The count itself would not do as a status: only its low 8 bits survive, so 256 failures
	   would read as success. */
	z_exit(z_failures ? 1 : 0);
}
