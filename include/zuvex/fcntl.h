// Descriptor and open-file control: fcntl commands, duplication, and
// signal-driven I/O (per-object fasync lists and the file owner).
#pragma once
#include <zuvex/fs.h>
#include <zuvex/signal.h>

// fcntl commands.
constexpr unsigned F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_GETLK = 5,
	F_SETLK = 6, F_SETLKW = 7, F_SETOWN = 8, F_GETOWN = 9, F_SETSIG = 10, F_GETSIG = 11,
	F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14, F_SETLEASE = 1024, F_GETLEASE = 1025,
	F_NOTIFY = 1026, F_DUPFD_CLOEXEC = 1030;
constexpr int FD_CLOEXEC = 1;
// The status flags F_SETFL may change.
constexpr unsigned SETFL_MASK = O_APPEND | O_NONBLOCK | FASYNC | O_DIRECT | O_NOATIME;
static_assert(SETFL_MASK == 0x46c00);

// The band field of SIGIO by reason (POLL_IN .. POLL_HUP), -1 for others.
long sigio_band(int reason);

constexpr int FASYNC_MAGIC = 0x4601;
struct fasync_struct {
	int fa_magic;
	int fa_fd;
	fasync_struct* fa_next;
	file* fa_file;
};

// 0 (nothing changed, or an entry updated), 1 (added or removed), -ENOMEM.
int fasync_helper(int fd, file* f, int on, fasync_struct** head);
// Signals every owner on the list; in line, the test of an empty list that
// every pipe and terminal read and write makes.
void kill_fasync_list(fasync_struct** head, int sig, int reason);
inline void kill_fasync(fasync_struct** head, int sig, int reason)
{
	if (*head)
		kill_fasync_list(head, sig, reason);
}
void __kill_fasync(fasync_struct* first, int sig, int reason);

[[nodiscard]] int f_setown(file* f, unsigned long arg, int force);
[[nodiscard]] int __f_setown(file* f, struct pid* p, int type, int force);
int f_owner_pid_nr(file* f);
void f_owner_clear(file* f);
int fown_send_sigio(file_owner* owner, int fd, int reason);
int fown_send_sigurg(file_owner* owner);

void fd_set_close_on_exec(unsigned fd, int on);
long fcntl_dispatch(unsigned fd, unsigned cmd, unsigned long arg, file* f);
void fasync_cache_init();
