/* Threads of one process open, read and close the same few /proc files
 * while other threads come and go (what stress-ng's pthread stressor does
 * with /proc/sys/kernel/pid_max).  A /proc file's inode goes with its last
 * close; an open that looked it up between that last put and its eviction
 * took the inode being freed: the open or the close then met a null entry
 * ("unable to handle kernel NULL pointer dereference" in guarded_open or
 * guarded_release), or wrote into freed memory that the name cache's next
 * user tripped over. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { CHURNERS = 2, ROUNDS = 400, READERS = 8, OPENS = 20 };

static const char* const files[] = { "/proc/sys/kernel/pid_max", "/proc/sys/kernel/threads-max", "/proc/uptime" };
static unsigned long wrong, opens;

static void* reader(void* arg)
{
	long id = (long)arg;
	char buf[64];
	for (int n = 0; n < OPENS; n++) {
		int fd = open(files[(id + n) % 3], O_RDONLY);
		if (fd < 0 || read(fd, buf, sizeof(buf)) <= 0)
			__sync_fetch_and_add(&wrong, 1);
		if (fd >= 0)
			close(fd);
		__sync_fetch_and_add(&opens, 1);
	}
	return NULL;
}

static void* churner(void* arg)
{
	(void)arg;
	for (int r = 0; r < ROUNDS; r++) {
		pthread_t t[READERS];
		int made = 0;
		for (long i = 0; i < READERS; i++)
			if (pthread_create(&t[made], NULL, reader, (void*)i) == 0)
				made++;
		for (int i = 0; i < made; i++)
			pthread_join(t[i], NULL);
	}
	return NULL;
}

int main(void)
{
	pthread_t c[CHURNERS];
	for (int i = 0; i < CHURNERS; i++)
		if (pthread_create(&c[i], NULL, churner, NULL)) {
			printf("l_threads_opening_proc_files_met_a_freed_inode: FAIL pthread_create\n");
			return 1;
		}
	for (int i = 0; i < CHURNERS; i++)
		pthread_join(c[i], NULL);
	printf("l_threads_opening_proc_files_met_a_freed_inode: %lu opens, %lu wrong\n", opens, wrong);
	return wrong != 0 || opens != (unsigned long)CHURNERS * ROUNDS * READERS * OPENS;
}
