/* System V identifiers, permissions and message queues through call 117:
 * the first ids of an empty table, slot reuse answering -EIDRM, key
 * lookup errors, owner/group/other checks as uid 1000, the old layouts'
 * 16-bit fields, /proc/sysvipc/msg, and the message cases (type
 * selection, E2BIG and MSG_NOERROR, the count bounded by the byte
 * capacity, long messages, removal waking sleepers, IPC_SET rules). */
#include "ipc_probe.h"

static void test_ids(void)
{
	struct k_msginfo mi;
	/* An empty table: INFO answers 0. */
	CHECK_EQ(k_msgctl(0, K_IPC_INFO, &mi), 0);
	CHECK_EQ(mi.msgmax, 8192);
	CHECK_EQ(mi.msgmnb, 16384);
	CHECK_EQ(mi.msgseg, 16384);
	long a = k_msgget(0, 0600), b = k_msgget(0, 0600);
	CHECK_EQ(a, 0);
	CHECK_EQ(b, 32769);
	/* Slot 0 reused: the old id is stale, the slot reaches the new queue. */
	CHECK_EQ(k_msgctl(a, K_IPC_RMID, NULL), 0);
	long c = k_msgget(0, 0600);
	CHECK_EQ(c, 2 * 32768);
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(a, K_IPC_STAT | K_IPC_64, &ds), -EIDRM);
	CHECK_EQ(k_msgctl(0, K_MSG_STAT | K_IPC_64, &ds), c);
	CHECK_EQ(k_msgctl(1, K_MSG_STAT | K_IPC_64, &ds), b);
	CHECK_EQ(k_msgctl(5, K_MSG_STAT | K_IPC_64, &ds), -EINVAL);
	CHECK_EQ(k_msgctl(0, K_MSG_INFO, &mi), 1);
	CHECK_EQ(mi.msgpool, 2);
	CHECK_EQ(k_msgctl(b, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_msgctl(c, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_msgctl(c, K_IPC_RMID, NULL), -EINVAL);

	/* Keys: create, find, refuse. */
	long k = k_msgget(0x1234, K_IPC_CREAT | 0640);
	CHECK(k >= 0);
	CHECK_EQ(k_msgget(0x1234, 0), k);
	CHECK_EQ(k_msgget(0x1234, K_IPC_CREAT), k);
	CHECK_EQ(k_msgget(0x1234, K_IPC_CREAT | K_IPC_EXCL), -EEXIST);
	CHECK_EQ(k_msgget(0x4321, 0), -ENOENT);
	long p = k_msgget(0, K_IPC_CREAT | 0600);
	CHECK(p >= 0 && p != k);
	CHECK_EQ(k_msgctl(-1, K_IPC_STAT, &ds), -EINVAL);
	CHECK_EQ(k_msgctl(k, 7, &ds), -EINVAL);
	CHECK_EQ(k_msgctl(k, K_IPC_STAT, NULL), -EFAULT);
	CHECK_EQ(k_msgctl(k, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_msgctl(p, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_msgctl(0, K_IPC_INFO, &mi), 0);
}

/* The permission cases, as uid/gid 1000 without capabilities. */
static int send_one(long id)
{
	struct kmsg m = { .type = 1 };
	long r = k_msgsnd(id, &m, 1, K_IPC_NOWAIT);
	return r < 0 ? (int)-r : 0;
}
static int remove_queue(long id) { long r = k_msgctl(id, K_IPC_RMID, NULL); return r < 0 ? (int)-r : 0; }
static int raise_qbytes(long id)
{
	struct k_msqid64_ds ds;
	if (k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds))
		return 98;
	ds.qbytes = 16385;
	long r = k_msgctl(id, K_IPC_SET | K_IPC_64, &ds);
	if (r)
		return (int)-r;
	ds.qbytes = 100;
	r = k_msgctl(id, K_IPC_SET | K_IPC_64, &ds);
	return r ? 97 : 0;
}

static void set_owner(long id, unsigned uid, unsigned gid, unsigned mode)
{
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.perm.uid = uid;
	ds.perm.gid = gid;
	ds.perm.mode = mode;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
}

static void test_permissions(void)
{
	long id = k_msgget(0, 0600);
	CHECK(id >= 0);
	static const struct { unsigned uid, gid, mode; int want; } cases[] = {
		{ 0, 0, 0600, EACCES },     /* other, no other bits */
		{ 0, 0, 0602, 0 },          /* other bits allow */
		{ 0, 1000, 0602, EACCES },  /* in the group: group bits judge, even where other would allow */
		{ 0, 1000, 0620, 0 },       /* group bits allow */
		{ 1000, 0, 0200, 0 },       /* the owner */
		{ 1000, 0, 0022, EACCES },  /* the owner judged by the owner bits only */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		set_owner(id, cases[i].uid, cases[i].gid, cases[i].mode);
		int got = as_user(send_one, id);
		if (got != cases[i].want)
			printf("permission case %u: got %d want %d\n", i, got, cases[i].want);
		CHECK_EQ(got, cases[i].want);
	}
	/* Root passes every mode (CAP_IPC_OWNER) although neither owner nor in the group. */
	set_owner(id, 1000, 1000, 0);
	CHECK_EQ(send_one(id), 0);
	/* The owner may raise the capacity only up to msgmnb without CAP_SYS_RESOURCE. */
	set_owner(id, 1000, 1000, 0600);
	CHECK_EQ(as_user(raise_qbytes, id), EPERM);
	/* A non-owner may not remove it. */
	set_owner(id, 0, 0, 0666);
	CHECK_EQ(as_user(remove_queue, id), EPERM);

	/* The old layout: ids above 65535 show as overflowuid (65534), the
	 * 16-bit capacity field saturates while the 32-bit one is whole. */
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.perm.uid = 70000;
	ds.qbytes = 70000;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
	struct k_msqid_ds old;
	memset(&old, 0xff, sizeof(old));
	CHECK_EQ(k_msgctl(id, K_IPC_STAT, &old), 0);
	CHECK_EQ(old.perm.uid, 65534);
	CHECK_EQ(old.perm.cuid, 0);
	CHECK_EQ(old.qbytes, 65535);
	CHECK_EQ(old.lqbytes, 70000);
	CHECK_EQ(old.first, 0);
	CHECK_EQ(old.pad, 0);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.perm.uid, 70000);
	CHECK_EQ(ds.qbytes, 70000);
	/* IPC_SET through the old layout takes the 16-bit capacity, or the 32-bit one when it is 0. */
	old.perm.uid = 0;
	old.qbytes = 0;
	old.lqbytes = 20000;
	CHECK_EQ(k_msgctl(id, K_IPC_SET, &old), 0);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.qbytes, 20000);
	CHECK_EQ(ds.perm.uid, 0);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
}

static long send_type(long id, int type, int len)
{
	static struct kmsg m;
	m.type = type;
	memset(m.text, 'a' + type % 26, len);
	return k_msgsnd(id, &m, len, K_IPC_NOWAIT);
}

static void test_messages(void)
{
	static struct kmsg m;
	long id = k_msgget(0, 0600);
	CHECK(id >= 0);
	/* Selection: types 7, 3, 5, 3 queued oldest first. */
	static const int types[] = { 7, 3, 5, 3 };
	for (int i = 0; i < 4; i++) {
		m.type = types[i];
		m.text[0] = (char)('0' + i);
		CHECK_EQ(k_msgsnd(id, &m, 1, 0), 0);
	}
	static const struct { long type; int flags; int want_type; char want_seq; } sel[] = {
		{ -5, 0, 3, '1' },            /* lowest type up to 5: the first 3 */
		{ 5, 0, 5, '2' },             /* equal */
		{ 5, K_MSG_EXCEPT, 7, '0' },  /* not equal: the oldest other */
		{ 0, 0, 3, '3' },             /* any: the oldest left */
	};
	for (int i = 0; i < 4; i++) {
		memset(&m, 0, sizeof(m));
		CHECK_EQ(k_msgrcv(id, &m, 16, sel[i].type, K_IPC_NOWAIT | sel[i].flags), 1);
		CHECK_EQ(m.type, sel[i].want_type);
		CHECK_EQ(m.text[0], sel[i].want_seq);
	}
	CHECK_EQ(k_msgrcv(id, &m, 16, 0, K_IPC_NOWAIT), -ENOMSG);

	/* A buffer shorter than the message: E2BIG and it stays; MSG_NOERROR cuts it. */
	CHECK_EQ(send_type(id, 4, 20), 0);
	CHECK_EQ(k_msgrcv(id, &m, 10, 0, K_IPC_NOWAIT), -E2BIG);
	CHECK_EQ(k_msgrcv(id, &m, 10, 0, K_IPC_NOWAIT | K_MSG_NOERROR), 10);
	CHECK_EQ(k_msgrcv(id, &m, 100, 0, K_IPC_NOWAIT), -ENOMSG);

	/* Sending rules. */
	CHECK_EQ(send_type(id, 0, 1), -EINVAL);
	CHECK_EQ(send_type(id, -3, 1), -EINVAL);
	CHECK_EQ(k_msgsnd(id, &m, 8193, 0), -EINVAL);
	CHECK_EQ(k_msgsnd(id, &m, -1, 0), -EINVAL);
	CHECK_EQ(k_msgsnd(id, (void*)16, 1, 0), -EFAULT);
	CHECK_EQ(send_type(id, 1, 0), 0);
	CHECK_EQ(k_msgrcv(id, &m, 0, 0, K_IPC_NOWAIT), 0);

	/* qbytes 100: a hundred empty messages fill it although no byte is queued. */
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.qbytes = 100;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
	for (int i = 0; i < 100; i++)
		CHECK_EQ(send_type(id, 1, 0), 0);
	CHECK_EQ(send_type(id, 1, 0), -EAGAIN);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.qnum, 100);
	CHECK_EQ(ds.cbytes, 0);
	CHECK_EQ(ds.lspid, getpid());
	for (int i = 0; i < 100; i++)
		CHECK_EQ(k_msgrcv(id, &m, 0, 0, K_IPC_NOWAIT), 0);
	/* Bytes: 60 + 41 > 100. */
	CHECK_EQ(send_type(id, 2, 60), 0);
	CHECK_EQ(send_type(id, 2, 41), -EAGAIN);
	CHECK_EQ(k_msgrcv(id, &m, 100, 0, K_IPC_NOWAIT), 60);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.lrpid, getpid());
	ds.qbytes = 16384;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);

	/* 9000 bytes: a first block and two segments, received intact. */
	static struct kmsg big, back;
	big.type = 9;
	for (int i = 0; i < 9000; i++)
		big.text[i] = (char)(i * 7 + i / 4093);
	struct k_msqid64_ds q;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &q), 0);
	q.qbytes = 16384;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &q), 0);
	/* msgmax is 8192: raise it for this case through the tunable. */
	CHECK(put_text("/proc/sys/kernel/msgmax", "9000") > 0);
	CHECK_EQ(k_msgsnd(id, &big, 9000, 0), 0);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &q), 0);
	CHECK_EQ(q.cbytes, 9000);
	CHECK_EQ(k_msgrcv(id, &back, sizeof(back.text), 9, 0), 9000);
	CHECK(!memcmp(big.text, back.text, 9000));
	CHECK(put_text("/proc/sys/kernel/msgmax", "8192") > 0);

	/* The old receive convention: a {buffer, type} record at the pointer. */
	CHECK_EQ(send_type(id, 6, 3), 0);
	struct { void* buf; long type; } rec = { &m, 6 };
	CHECK_EQ(k_ipc(MSGRCV, id, 16, K_IPC_NOWAIT, &rec, 0), 3);
	CHECK_EQ(m.type, 6);
	CHECK_EQ(k_ipc(MSGRCV, id, 16, K_IPC_NOWAIT, NULL, 0), -EINVAL);
	CHECK_EQ(k_ipc(MSGRCV, id, 16, K_IPC_NOWAIT, (void*)8, 0), -EFAULT);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
}

/* A receiver asleep on a queue that goes gets -EIDRM; so does a sender
 * asleep on a full one. */
static void test_removal_wakes(void)
{
	long id = k_msgget(0, 0600);
	pid_t r = fork();
	if (r == 0) {
		static struct kmsg m;
		long e = k_msgrcv(id, &m, 16, 0, 0);
		_exit(e < 0 ? (int)-e : 0);
	}
	wait_sleeping(r);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
	CHECK_EQ(child_status(r), EIDRM);

	id = k_msgget(0, 0600);
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.qbytes = 1;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
	CHECK_EQ(send_type(id, 1, 1), 0);
	pid_t s = fork();
	if (s == 0) {
		long e = send_type(id, 1, 1) == -EAGAIN ? k_msgsnd(id, &(struct kmsg){ .type = 1 }, 1, 0) : 98;
		_exit(e < 0 ? (int)-e : (int)e);
	}
	wait_sleeping(s);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
	CHECK_EQ(child_status(s), EIDRM);

	/* A sleeping receiver takes a message handed over by a sender, and one
	 * whose buffer is too small gets E2BIG while the message goes on. */
	id = k_msgget(0, 0600);
	pid_t small = fork();
	if (small == 0) {
		static struct kmsg m;
		long e = k_msgrcv(id, &m, 2, 0, 0);
		_exit(e < 0 ? (int)-e : 0);
	}
	wait_sleeping(small);
	pid_t fit = fork();
	if (fit == 0) {
		static struct kmsg m;
		long e = k_msgrcv(id, &m, 16, 0, 0);
		_exit(e == 5 && m.type == 3 ? 0 : 97);
	}
	wait_sleeping(fit);
	CHECK_EQ(send_type(id, 3, 5), 0);
	CHECK_EQ(child_status(small), E2BIG);
	CHECK_EQ(child_status(fit), 0);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.qnum, 0);
	CHECK_EQ(ds.lrpid, fit);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
}

/* IPC_SET sends a sleeping receiver to rescan the queue.  The receiver
 * took itself off the receiver list again after the change had already
 * done so, and that second unlinking went through the poisoned link (a
 * kernel oops in msgrcv).  It must sleep on and take the next message. */
static void test_ipc_set_made_a_sleeping_receiver_unlink_itself_twice(void)
{
	long id = k_msgget(0, 0600);
	pid_t r = fork();
	if (r == 0) {
		static struct kmsg m;
		long e = k_msgrcv(id, &m, 16, 4, 0);
		_exit(e == 3 && m.type == 4 ? 0 : e < 0 ? (int)-e : 97);
	}
	wait_sleeping(r);
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.qbytes = 8000;
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
	/* Asleep again after its rescan; a message of another type leaves it there. */
	wait_sleeping(r);
	CHECK_EQ(send_type(id, 5, 1), 0);
	wait_sleeping(r);
	CHECK_EQ(send_type(id, 4, 3), 0);
	CHECK_EQ(child_status(r), 0);
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.qnum, 1);
	CHECK_EQ(ds.qbytes, 8000);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
}

/* A receiver that IPC_SET woke to rescan is off the receiver list; when
 * the queue was removed before the receiver took the lock again, nothing
 * told it, and it walked the removed queue's freed messages (an oops in
 * msgrcv at the type of a freed message) or went back to sleep on the
 * dead queue for good.  It must fail with -EIDRM.  The remover runs as
 * SCHED_FIFO from the change to the removal, so the receiver cannot run
 * in between; the queued messages are of a type it does not take. */
static int asleep_in_ipc(pid_t p)
{
	char path[64], st[512], sc[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", p);
	if (slurp(path, st, sizeof(st)) <= 0)
		return 0;
	char* e = strrchr(st, ')');
	if (!e || e[1] != ' ' || e[2] != 'S')
		return 0;
	snprintf(path, sizeof(path), "/proc/%d/syscall", p);
	return slurp(path, sc, sizeof(sc)) > 0 && strncmp(sc, "117 ", 4) == 0;
}

static void test_queue_removed_before_a_rescanning_receiver_relocked_left_it_on_freed_messages(void)
{
	long id = k_msgget(0, 0600);
	pid_t r = fork();
	if (r == 0) {
		static struct kmsg m;
		long e = k_msgrcv(id, &m, 16, 7, 0);
		_exit(e < 0 ? (int)-e : 97);
	}
	wait_sleeping(r);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(send_type(id, 3, 8), 0);
	struct k_msqid64_ds ds;
	CHECK_EQ(k_msgctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.qbytes = 9000;
	struct sched_param fifo = { .sched_priority = 10 }, other = { .sched_priority = 0 };
	CHECK_EQ(sched_setscheduler(0, SCHED_FIFO, &fifo), 0);
	CHECK_EQ(k_msgctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
	CHECK_EQ(sched_setscheduler(0, SCHED_OTHER, &other), 0);
	/* Woken by the change, the receiver ends, or sleeps in msgrcv again. */
	int st = -1;
	for (int i = 0; i < 100000 && st < 0; i++) {
		int w;
		if (waitpid(r, &w, WNOHANG) == r)
			st = WIFEXITED(w) ? WEXITSTATUS(w) : 200 + WTERMSIG(w);
		else if (asleep_in_ipc(r))
			break;
		else
			sched_yield();
	}
	if (st < 0) {
		printf("receiver %d still in msgrcv after its queue went\n", r);
		kill(r, SIGKILL);
		waitpid(r, NULL, 0);
	}
	CHECK_EQ(st, EIDRM);
}

/* /proc/sysvipc/msg: the header and a line with the values set here. */
static void test_proc_view(void)
{
	long id = k_msgget(0x5a5a, K_IPC_CREAT | 0640);
	CHECK_EQ(send_type(id, 2, 11), 0);
	CHECK_EQ(send_type(id, 2, 22), 0);
	static char buf[8192];
	CHECK(slurp("/proc/sysvipc/msg", buf, sizeof(buf)) > 0);
	const char* header =
		"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n";
	CHECK(!strncmp(buf, header, strlen(header)));
	char want[256];
	snprintf(want, sizeof(want), "%10d %10ld  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u ", 0x5a5a, id, 0640, 33ul,
		2ul, getpid(), 0, 0, 0, 0, 0);
	CHECK(strstr(buf, want) != NULL);
	if (!strstr(buf, want))
		printf("view:\n%swanted:\n%s\n", buf, want);
	CHECK_EQ(k_msgctl(id, K_IPC_RMID, NULL), 0);
	CHECK(slurp("/proc/sysvipc/msg", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, header));
}

int main(void)
{
	mount_proc();
	test_ids();
	test_permissions();
	test_messages();
	test_removal_wakes();
	test_ipc_set_made_a_sleeping_receiver_unlink_itself_twice();
	test_queue_removed_before_a_rescanning_receiver_relocked_left_it_on_freed_messages();
	test_proc_view();
	printf("l_sysv_msg: %d failed\n", failures);
	return failures ? 1 : 0;
}
