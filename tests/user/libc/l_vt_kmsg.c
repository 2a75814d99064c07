/* Kernel messages on the virtual console: "l_vt_kmsg on" expects a message
 * written to /dev/kmsg on console 1's screen (a boot with console=tty0),
 * "l_vt_kmsg off" expects it only on the serial line. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int main(int argc, char** argv)
{
	int want = argc > 1 && !strcmp(argv[1], "on");
	mknod("/tmp/kmsg", S_IFCHR | 0644, makedev(1, 11));
	mknod("/tmp/vcs1", S_IFCHR | 0644, makedev(7, 1));
	int k = open("/tmp/kmsg", O_WRONLY);
	const char msg[] = "<4>l_vt_kmsg marker line\n";
	if (k < 0 || write(k, msg, sizeof(msg) - 1) != (ssize_t)sizeof(msg) - 1) {
		perror("kmsg");
		return 1;
	}
	close(k);
	char screen[80 * 25 + 1] = { 0 };
	int v = open("/tmp/vcs1", O_RDONLY);
	if (v < 0 || read(v, screen, 80 * 25) != 80 * 25) {
		perror("vcs1");
		return 1;
	}
	close(v);
	int found = strstr(screen, "l_vt_kmsg marker line") != NULL;
	printf("l_vt_kmsg: marker %s console 1's screen\n", found ? "on" : "not on");
	return found != want;
}
