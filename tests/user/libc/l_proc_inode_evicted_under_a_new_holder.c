/* Four processes open, read and close one /proc file as fast as they can.
 * Each last close evicts the file's inode; a lookup by another process
 * that ran while the closer was preempted between its last count and the
 * eviction took the inode back, and the eviction then freed it under the
 * new holder: an oops in the proc open (its entry cleared) or a corrupt
 * inode cache.  /proc/sysvipc/sem (a seq file over a table lock) showed it
 * under the sem-sysv stressor. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	for (int c = 0; c < 4; c++)
		if (fork() == 0) {
			char buf[4096];
			for (int i = 0; i < 5000; i++) {
				int fd = open("/proc/sysvipc/sem", O_RDONLY);
				if (fd < 0)
					_exit(1);
				while (read(fd, buf, sizeof(buf)) > 0)
					;
				close(fd);
			}
			_exit(0);
		}
	int st, bad = 0;
	while (wait(&st) > 0)
		bad |= !WIFEXITED(st) || WEXITSTATUS(st);
	/* The inode cache is still whole: more proc inodes come and go. */
	int fd = open("/proc/meminfo", O_RDONLY);
	char b[64];
	bad |= fd < 0 || read(fd, b, sizeof(b)) <= 0;
	printf("l_proc_inode_evicted_under_a_new_holder: %s\n", bad ? "failed" : "ok");
	return bad;
}
