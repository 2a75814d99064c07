/* date [-u] [+FORMAT]: the wall clock through the classic gettimeofday
 * call (time as the fallback), printed like busybox date ("%a %b %e
 * %H:%M:%S UTC %Y" by default) in UTC, the only zone this system knows.
 * The C library of the distribution reads the clock through a clock id
 * this system does not have, so its programs see garbage; this one comes
 * ahead of busybox's in the PATH of the `make run` system.  Any other
 * option (setting the clock, -d, -r, ...) is handed to busybox's date. */
#include "zrt.h"

enum { NR_time = 13 };

static const char* const day_abbr[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
static const char* const day_name[] = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
	"Saturday" };
static const char* const mon_abbr[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
	"Nov", "Dec" };
static const char* const mon_name[] = { "January", "February", "March", "April", "May", "June", "July", "August",
	"September", "October", "November", "December" };

struct civil {
	long long secs;
	int year, mon, mday, yday, wday, hour, min, sec;
};

static int leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

/* Seconds since 1970 (UTC) to the calendar. */
static void to_civil(long long t, struct civil* c)
{
	c->secs = t;
	long long days = t / 86400;
	long long rem = t % 86400;
	if (rem < 0) {
		rem += 86400;
		days--;
	}
	c->hour = (int)(rem / 3600);
	c->min = (int)(rem % 3600 / 60);
	c->sec = (int)(rem % 60);
	c->wday = (int)(((days % 7) + 11) % 7);   /* 1970-01-01 was a Thursday */
	int y = 1970;
	for (;;) {
		int len = leap(y) ? 366 : 365;
		if (days >= 0 && days < len)
			break;
		if (days < 0) {
			y--;
			days += leap(y) ? 366 : 365;
		} else {
			days -= len;
			y++;
		}
	}
	c->year = y;
	c->yday = (int)days;
	static const int mdays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	int m = 0;
	while (days >= mdays[m] + (m == 1 && leap(y))) {
		days -= mdays[m] + (m == 1 && leap(y));
		m++;
	}
	c->mon = m;
	c->mday = (int)days + 1;
}

static char out[4096];
static size_t len;

static void put(const char* s)
{
	while (*s && len < sizeof(out) - 1)
		out[len++] = *s++;
}

static void putf(const char* fmt, long v)
{
	char b[32];
	z_snprintf(b, sizeof(b), fmt, v);
	put(b);
}

static void format(const char* f, const struct civil* c)
{
	for (; *f; f++) {
		if (*f != '%' || !f[1]) {
			char s[2] = { *f, 0 };
			put(s);
			continue;
		}
		switch (*++f) {
		case 'a': put(day_abbr[c->wday]); break;
		case 'A': put(day_name[c->wday]); break;
		case 'b': case 'h': put(mon_abbr[c->mon]); break;
		case 'B': put(mon_name[c->mon]); break;
		case 'c': format("%a %b %e %H:%M:%S %Y", c); break;
		case 'C': putf("%02ld", c->year / 100); break;
		case 'd': putf("%02ld", c->mday); break;
		case 'D': format("%m/%d/%y", c); break;
		case 'e': putf("%2ld", c->mday); break;
		case 'F': format("%Y-%m-%d", c); break;
		case 'H': putf("%02ld", c->hour); break;
		case 'I': putf("%02ld", (c->hour + 11) % 12 + 1); break;
		case 'j': putf("%03ld", c->yday + 1); break;
		case 'k': putf("%2ld", c->hour); break;
		case 'l': putf("%2ld", (c->hour + 11) % 12 + 1); break;
		case 'm': putf("%02ld", c->mon + 1); break;
		case 'M': putf("%02ld", c->min); break;
		case 'n': put("\n"); break;
		case 'p': put(c->hour < 12 ? "AM" : "PM"); break;
		case 'R': format("%H:%M", c); break;
		case 's': {
			char b[32];
			z_snprintf(b, sizeof(b), "%lld", c->secs);
			put(b);
			break;
		}
		case 'S': putf("%02ld", c->sec); break;
		case 't': put("\t"); break;
		case 'T': format("%H:%M:%S", c); break;
		case 'u': putf("%ld", c->wday ? c->wday : 7); break;
		case 'w': putf("%ld", c->wday); break;
		case 'y': putf("%02ld", c->year % 100); break;
		case 'Y': putf("%ld", c->year); break;
		case 'z': put("+0000"); break;
		case 'Z': put("UTC"); break;
		case '%': put("%"); break;
		default: {
			char s[3] = { '%', *f, 0 };
			put(s);
		}
		}
	}
}

int main(int argc, char** argv, char** envp)
{
	const char* fmt = "%a %b %e %H:%M:%S %Z %Y";
	for (int i = 1; i < argc; i++) {
		if (!z_strcmp(argv[i], "-u") || !z_strcmp(argv[i], "--utc"))
			continue;
		if (argv[i][0] == '+' && i == argc - 1) {
			fmt = argv[i] + 1;
			continue;
		}
		/* Everything else is busybox's. */
		z_execve("/bin/busybox", argv, envp);
		z_dprintf(2, "date: cannot run busybox\n");
		return 1;
	}
	long long now;
	struct { long sec, usec; } tv;
	if (SYS2(NR_gettimeofday, &tv, 0) == 0)
		now = tv.sec;
	else
		now = SYS1(NR_time, 0);
	struct civil c;
	to_civil(now, &c);
	format(fmt, &c);
	put("\n");
	z_write(1, out, len);
	return 0;
}
