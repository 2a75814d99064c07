/* An exec starts the new image without the old one's robust-futex list:
 * the list head named memory of the old image, and walking it at exit
 * would write into whatever the new program keeps there. A forked child
 * keeps no list either. */
#include "zrt.h"

enum { NR_set_robust_list = 311, NR_get_robust_list = 312 };

struct robust_head {
	void* next;
	long futex_offset;
	void* pending;
};

static long robust_head_of_self(void)
{
	void* head = (void*)1;
	size_t len = 0;
	long r = SYS3(NR_get_robust_list, 0, &head, &len);
	return r ? r : (long)head;
}

int main(int argc, char** argv, char** envp)
{
	if (argc > 1 && !z_strcmp(argv[1], "after")) {
		CHECK_EQ(robust_head_of_self(), 0);
		z_test_done();
	}
	static struct robust_head h;
	h.next = &h;
	CHECK_EQ(SYS2(NR_set_robust_list, &h, sizeof(h)), 0);
	CHECK_EQ(robust_head_of_self(), (long)&h);
	long pid = z_fork();
	if (pid == 0)
		SYS1(NR_exit, robust_head_of_self() == 0 ? 0 : 1);
	int status = -1;
	CHECK_EQ(SYS4(NR_wait4, pid, &status, 0, 0), pid);
	CHECK_EQ(status, 0);
	char* args[] = { argv[0], "after", 0 };
	z_execve(argv[0], args, envp);
	CHECK(0);
	z_test_done();
}
