/* The I/O bitmap across task switches: the task state segment holds one
 * task's bitmap at a time and is refilled at a task's first port access
 * after a switch.  A long-lived task with permission for port 0x80 (the
 * harmless POST port) keeps using it while other tasks run in between:
 * one with permission of its own, one whose bitmap denies the port and
 * one without a bitmap.  The last two must fault even though the TSS
 * still held the first task's open bitmap when they were switched in;
 * the first must work after every switch. */
#include "zrt.h"

static void port_use(void)
{
	unsigned char v;
	__asm__ volatile("inb $0x80, %%al" : "=a"(v));
	__asm__ volatile("outb %%al, $0x80" : : "a"(v));
}

static void put(int fd, char c) { CHECK_EQ(z_write(fd, &c, 1), 1); }
static char get(int fd)
{
	char c = 0;
	CHECK_EQ(z_read(fd, &c, 1), 1);
	return c;
}

/* 0 for a clean exit, else the signal that ended the child. */
static int reap(long pid)
{
	int st = -1;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	return st & 0x7f ? st & 0x7f : st >> 8;
}

/* The long-lived task: on 'u' it uses the port and answers 'k'; on 'r' it
 * revokes its permission and uses the port again (which must kill it). */
static void holder(int in, int out)
{
	if (SYS3(NR_ioperm, 0x80, 1, 1) != 0)
		z_exit(2);
	for (;;) {
		char c = get(in);
		if (c == 'u') {
			port_use();
			put(out, 'k');
		} else if (c == 'r') {
			SYS3(NR_ioperm, 0x80, 1, 0);
			port_use();
			z_exit(0);
		} else {
			z_exit(3);
		}
	}
}

/* A denying bitmap shorter than the holder's (port 0x40: 12 bytes against
 * 20), whose copy alone would leave the holder's byte for 0x80 in place,
 * and a longer one (port 0x2f8: 96 bytes).  The ports are only granted,
 * never used. */
enum other_kind { GRANTED, DENIED_SHORT, DENIED_LONG, NO_BITMAP };

/* A task that runs between two of the holder's accesses: it answers 'a'
 * once set up, and uses the port on 'g'. */
static void other(enum other_kind kind, int in, int out)
{
	if (kind == GRANTED) {
		if (SYS3(NR_ioperm, 0x80, 1, 1) != 0)
			z_exit(2);
		port_use();
	} else if (kind != NO_BITMAP) {
		if (SYS3(NR_ioperm, kind == DENIED_SHORT ? 0x40 : 0x2f8, 1, 1) != 0)
			z_exit(2);
	}
	put(out, 'a');
	get(in);
	port_use();
	z_exit(0);
}

int main(int argc, char** argv, char** envp)
{
	int to_h[2], from_h[2];
	CHECK_EQ(z_pipe(to_h), 0);
	CHECK_EQ(z_pipe(from_h), 0);
	long h = z_fork();
	if (h == 0)
		holder(to_h[0], from_h[1]);
	put(to_h[1], 'u');
	CHECK_EQ(get(from_h[0]), 'k');

	static const struct { enum other_kind kind; int want; } rounds[] = {
		{ NO_BITMAP, SIGSEGV }, { DENIED_SHORT, SIGSEGV }, { GRANTED, 0 },
		{ DENIED_LONG, SIGSEGV }, { NO_BITMAP, SIGSEGV }, { GRANTED, 0 },
		{ GRANTED, 0 }, { DENIED_SHORT, SIGSEGV }, { DENIED_LONG, SIGSEGV },
		{ DENIED_SHORT, SIGSEGV },
	};
	for (unsigned i = 0; i < sizeof(rounds) / sizeof(rounds[0]); i++) {
		int to_o[2], from_o[2];
		CHECK_EQ(z_pipe(to_o), 0);
		CHECK_EQ(z_pipe(from_o), 0);
		long o = z_fork();
		if (o == 0)
			other(rounds[i].kind, to_o[0], from_o[1]);
		CHECK_EQ(get(from_o[0]), 'a');
		/* The holder runs between the other task's set-up and its access. */
		put(to_h[1], 'u');
		CHECK_EQ(get(from_h[0]), 'k');
		for (int y = 0; y < 3; y++)
			z_sched_yield();
		put(to_o[1], 'g');
		CHECK_EQ(reap(o), rounds[i].want);
		/* And again after the other task's access. */
		put(to_h[1], 'u');
		CHECK_EQ(get(from_h[0]), 'k');
		z_close(to_o[0]);
		z_close(to_o[1]);
		z_close(from_o[0]);
		z_close(from_o[1]);
	}
	/* A revoked port is closed at once, though the holder's open bitmap
	 * is the one in the TSS. */
	put(to_h[1], 'r');
	CHECK_EQ(reap(h), SIGSEGV);
	/* The holder is gone: what it had opened does not outlive it. */
	long n = z_fork();
	if (n == 0) {
		port_use();
		z_exit(0);
	}
	CHECK_EQ(reap(n), SIGSEGV);
	z_test_done();
}
