/* The console's escape language against pyte: each seeded stream of
 * /vt/streams.bin (tools/gen-vt-streams) is written to /dev/tty2 with output
 * processing off; /dev/vcs2 must then equal the screen pyte showed for the
 * same stream, and the cursor in /dev/vcsa2's header pyte's cursor. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* Loads the recorded cases into one buffer, writes each stream to the terminal and compares what
   the console then shows row by row, printing both versions of a row that differs. The cases share
   one open terminal with no reset between them here, so a stream starts on the state the previous
   one left. A bad case adds to failures and the loop goes on. */
enum { COLS = 80, ROWS = 25, SCREEN = COLS * ROWS };

static int failures;

static void show_row(const char* what, const unsigned char* row)
{
	printf("  %s |", what);
	for (int x = 0; x < COLS; x++)
		printf("%c", row[x] >= 0x20 && row[x] < 0x7f ? row[x] : '.');
	printf("|\n");
}

/* write may take fewer bytes than asked, so the loop advances by what was taken; a return of 0
   counts as failure and cannot spin. */
static int write_all(int fd, const unsigned char* p, size_t n)
{
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			return -1;
		p += w;
		n -= w;
	}
	return 0;
}

int main(void)
{
	int in = open("/vt/streams.bin", O_RDONLY);
	if (in < 0) {
		perror("streams.bin");
		return 1;
	}
	static unsigned char all[4 << 20];
	ssize_t total = read(in, all, sizeof(all));
	close(in);
	int tty = open("/dev/tty2", O_RDWR | O_NOCTTY);
	if (tty < 0) {
		perror("/dev/tty2");
		return 1;
	}
	struct termios t;
	if (tcgetattr(tty, &t) == 0) {
		/* With OPOST set, the terminal could send a newline on as carriage return and newline,
		   bytes the stream does not hold. */
		t.c_oflag &= ~OPOST;
		tcsetattr(tty, TCSANOW, &t);
	}
	int cases = 0;
	for (ssize_t off = 0; off + 8 <= total;) {
		uint32_t seed, len;
		memcpy(&seed, all + off, 4);
		memcpy(&len, all + off + 4, 4);
		const unsigned char* stream = all + off + 8;
		const unsigned char* want = stream + len;
		const unsigned char* want_cursor = want + SCREEN;
		/* A 10-byte stream makes a record of 8 + 10 + 2000 + 2 = 2020 bytes. Stepping over it here
		   lets every continue below reach the next record. */
		off += 8 + len + SCREEN + 2;
		cases++;
		if (write_all(tty, stream, len)) {
			printf("l_vt_pyte: seed %u: write failed\n", seed);
			failures++;
			continue;
		}
		unsigned char got[SCREEN], header[4];
		int vcs = open("/dev/vcs2", O_RDONLY);
		int vcsa = open("/dev/vcsa2", O_RDONLY);
		if (vcs < 0 || vcsa < 0 || read(vcs, got, SCREEN) != SCREEN || read(vcsa, header, 4) != 4) {
			printf("l_vt_pyte: seed %u: cannot read the screen\n", seed);
			failures++;
			continue;
		}
		close(vcs);
		close(vcsa);
		int bad_rows = 0;
		for (int y = 0; y < ROWS; y++) {
			if (!memcmp(got + y * COLS, want + y * COLS, COLS))
				continue;
			if (!bad_rows++)
				printf("l_vt_pyte: seed %u: screen differs from pyte's\n", seed);
			printf(" row %d:\n", y);
			show_row("console", got + y * COLS);
			show_row("pyte   ", want + y * COLS);
		}
		if (header[0] != ROWS || header[1] != COLS || header[2] != want_cursor[0] ||
		    header[3] != want_cursor[1]) {
			printf("l_vt_pyte: seed %u: header %u %u cursor %u,%u, pyte's cursor %u,%u\n", seed,
				header[0], header[1], header[2], header[3], want_cursor[0], want_cursor[1]);
			bad_rows++;
		}
		if (bad_rows)
			failures++;
		else
			printf("l_vt_pyte: seed %u: %u bytes, screen equal\n", seed, len);
	}
	printf("l_vt_pyte: %d cases, %d failed\n", cases, failures);
	/* A run that found no case fails too. */
	return failures || !cases;
}
