// Every system-call handler of the table in arch/x86/kernel/syscall_table.S,
// declared once.  Each file that defines a handler includes this header, so
// a definition that drifts from its declaration fails to compile, and the
// build checks each table entry against its declaration's argument count
// (tools/gen-syscall-check).  The handlers read their arguments from the
// saved registers ebx, ecx, edx, esi, edi, ebp in that order; a 64-bit
// argument takes two of them.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/signal_types.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

// Incomplete types are enough here because the handlers take these records by user-space pointer.
// A file that copies such a record needs its full definition from elsewhere.
struct cap_user_data;
struct cap_user_header;
struct descriptor_info;
struct fs_statistics;
struct iovec;
struct itimerspec;
struct itimerval;
struct k_sigaction;
struct new_utsname;
struct old_sigaction;
struct old_stat;
struct pollfd;
struct rlimit;
struct rusage_record;
struct robust_list_head;
struct sigevent_rec;
struct stat32;
struct stat64_user;
struct statfs32;
struct sysctl_args;
struct sysinfo_rec;
struct timespec;
struct timex_rec;
struct timeval;
struct timeval_user;
struct timezone_rec;
struct tms_rec;
struct ustat_record;
struct utimbuf_user;

// How many 32-bit argument registers a handler reads.
template <typename R, typename... A>
constexpr unsigned syscall_arg_words(R(__attribute__((regparm(0))) *)(A...))
{
	// Each argument is rounded up to whole 4-byte words before summing: a short gives (2 + 3) / 4
	// = 1 and a loff_t gives (8 + 3) / 4 = 2, so sys_pread64 yields 1 + 1 + 1 + 2 = 5. The leading
	// 0u makes the fold valid for an empty parameter list, where the result is 0. More than 6
	// would exceed the argument registers.
	return (0u + ... + static_cast<unsigned>((sizeof(A) + 3) / 4));
}

// arch/x86/kernel/ioport.cpp
asmlinkage long sys_ioperm(unsigned long from, unsigned long num, int on);
// One table entry serves a family of operations: call selects one, and args points to a user array
// holding that operation's own arguments. The word count is 2 whatever the operation, so the build
// check cannot cover the array's length.
asmlinkage long sys_socketcall(int call, user_ptr<unsigned long> args);
asmlinkage long sys_iopl(unsigned long level);

// arch/x86/kernel/ldt.cpp
asmlinkage long sys_modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount);

// arch/x86/kernel/process_32.cpp
asmlinkage long sys_fork();
// The elements of argv and envp have a plain pointer type, yet they are user addresses too. Both
// the array slot and the string it points to have to be fetched with user-space accessors.
asmlinkage long sys_execve(user_ptr<const char> path, user_ptr<const char* const> argv, user_ptr<const char* const> envp);
// The unnamed fourth parameter holds the place of esi. Dropping it would make child_tid come from
// esi instead of edi and break existing callers.
asmlinkage long sys_clone(unsigned long flags, unsigned long newsp, user_ptr<int> parent_tid, unsigned long, user_ptr<int> child_tid);
asmlinkage long sys_vfork();

// arch/x86/kernel/signal.cpp
asmlinkage long sys_sigaction(int sig, user_ptr<const old_sigaction> act, user_ptr<old_sigaction> oact);
// The two unnamed parameters skip ebx and ecx, so the mask is taken from edx. It is a single
// 32-bit word, unlike the sigset_t of sys_rt_sigsuspend.
asmlinkage long sys_sigsuspend(int, int, unsigned long mask);
// These three read the whole saved frame (their stubs pass its address on).
asmlinkage long sys_sigreturn();
// With an empty parameter list syscall_arg_words gives 0, although the handler reads the frame;
// the count check therefore says nothing about what it uses.
asmlinkage long sys_rt_sigreturn();
asmlinkage long sys_sigaltstack();

// ipc/mqueue.cpp
struct mq_attr;
asmlinkage long sys_mq_open(user_ptr<const char> u_name, int oflag, int mode, user_ptr<mq_attr> u_attr);
asmlinkage long sys_mq_unlink(user_ptr<const char> u_name);
asmlinkage long sys_mq_timedsend(int mqd, user_ptr<const char> u_text, size_t len, unsigned prio,
	user_ptr<const timespec> u_timeout);
// The priority goes out through u_prio, as the return value is taken by the message length. POSIX
// defines the timeout of both timed calls as an absolute time, not an interval.
asmlinkage long sys_mq_timedreceive(int mqd, user_ptr<char> u_buf, size_t len, user_ptr<unsigned> u_prio,
	user_ptr<const timespec> u_timeout);
asmlinkage long sys_mq_notify(int mqd, user_ptr<const sigevent_rec> u_notification);
// One entry covers both reading and setting attributes: u_new is input, hence const, and u_old
// receives the previous values.
asmlinkage long sys_mq_getsetattr(int mqd, user_ptr<const mq_attr> u_new, user_ptr<mq_attr> u_old);
// arch/x86/kernel/sys_ipc.cpp
asmlinkage long sys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void* ptr, long fifth);

// arch/x86/kernel/syscall_table.cpp
asmlinkage long sys_not_implemented();
// The module image is bounded by len, but uargs comes without a length and ends at its terminating
// NUL.
asmlinkage long sys_init_module(user_ptr<void> umod, unsigned long len, user_ptr<const char> uargs);
asmlinkage long sys_delete_module(user_ptr<const char> name, unsigned flags);

// arch/x86/kernel/tls.cpp
asmlinkage long sys_set_thread_area(user_ptr<descriptor_info> u_info);
asmlinkage long sys_get_thread_area(user_ptr<descriptor_info> u_info);

// fs/buffer.cpp
asmlinkage long sys_bdflush(int func, long data);

// fs/dcache.cpp
asmlinkage long sys_getcwd(user_ptr<char> ubuf, unsigned long size);

// fs/exec.cpp
asmlinkage long sys_uselib(user_ptr<const char> library);

// fs/fcntl.cpp
asmlinkage long sys_dup(unsigned fd);
// arg is an integer or a user address depending on cmd, so its type gives no protection. A command
// that treats it as an address must turn it into a user pointer before access.
asmlinkage long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg);
asmlinkage long sys_dup2(unsigned oldfd, unsigned newfd);
asmlinkage long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg);
// The flags need a separate entry because callers of sys_dup2 load just two registers; a third
// parameter there would read whatever edx happened to hold. The same reasoning applies to
// sys_pipe2, sys_eventfd2, sys_signalfd4 and sys_inotify_init1.
asmlinkage long sys_dup3(unsigned oldfd, unsigned newfd, int flags);

// fs/fdtable.cpp
asmlinkage long sys_close(unsigned fd);

// fs/file_table.cpp
asmlinkage long sys_umask(int mask);

// fs/filesystems.cpp
asmlinkage long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

// fs/ioctl.cpp
asmlinkage long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg);

// fs/namei.cpp
asmlinkage long sys_link(user_ptr<const char> oldname, user_ptr<const char> newname);
asmlinkage long sys_unlink(user_ptr<const char> name);
asmlinkage long sys_chdir(user_ptr<const char> user_name);
asmlinkage long sys_mknod(user_ptr<const char> name, int mode, unsigned dev);
asmlinkage long sys_rename(user_ptr<const char> oldname, user_ptr<const char> newname);
asmlinkage long sys_mkdir(user_ptr<const char> name, int mode);
asmlinkage long sys_rmdir(user_ptr<const char> name);
asmlinkage long sys_chroot(user_ptr<const char> user_name);
asmlinkage long sys_symlink(user_ptr<const char> target, user_ptr<const char> name);
asmlinkage long sys_fchdir(unsigned fd);
// In the calls ending in "at", a relative name is resolved from the directory dfd and an absolute
// one ignores it. dfd is signed, unlike the fd of older calls, because the Linux value of AT_FDCWD
// is negative.
asmlinkage long sys_mkdirat(int dfd, user_ptr<const char> name, int mode);
asmlinkage long sys_mknodat(int dfd, user_ptr<const char> name, int mode, unsigned dev);
asmlinkage long sys_unlinkat(int dfd, user_ptr<const char> name, int flags);
asmlinkage long sys_renameat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname);
asmlinkage long sys_linkat(int olddfd, user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname, int flags);
// There is one dfd, and it belongs to name. The target is text stored in the link and is not
// resolved when the link is made, so it needs no directory.
asmlinkage long sys_symlinkat(user_ptr<const char> user_target, int dfd, user_ptr<const char> name);

// fs/namespace.cpp
asmlinkage long sys_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type,
	unsigned long flags, user_ptr<const void> data);
asmlinkage long sys_umount(user_ptr<const char> name);
asmlinkage long sys_umount2(user_ptr<const char> user_name, int flags);
asmlinkage long sys_pivot_root(user_ptr<const char> user_new_root, user_ptr<const char> user_put_old);

// fs/open.cpp
asmlinkage long sys_open(user_ptr<const char> name, int flags, int mode);
asmlinkage long sys_creat(user_ptr<const char> name, int mode);
asmlinkage long sys_chmod(user_ptr<const char> name, unsigned mode);
// A 16-bit id still takes a whole register, but just the low half belongs to the parameter: a
// register holding 65541 (0x10005) is seen as 5. Ids above 65535 need sys_lchown.
asmlinkage long sys_lchown16(user_ptr<const char> name, unsigned short uid, unsigned short gid);
asmlinkage long sys_utime(user_ptr<const char> name, user_ptr<const utimbuf_user> times);
asmlinkage long sys_access(user_ptr<const char> name, int mode);
asmlinkage long sys_readlink(user_ptr<const char> name, user_ptr<char> buf, int size);
asmlinkage long sys_truncate(user_ptr<const char> name, long length);
asmlinkage long sys_ftruncate(unsigned fd, unsigned long length);
asmlinkage long sys_fchmod(unsigned fd, unsigned mode);
asmlinkage long sys_fchown16(unsigned fd, unsigned short uid, unsigned short gid);
asmlinkage long sys_chown16(user_ptr<const char> name, unsigned short uid, unsigned short gid);
// The 64-bit length takes two registers, low half first: for 4 GiB, ecx holds 0 and edx holds 1.
// With the name that makes three words, against two for sys_truncate, whose signed 32-bit length
// ends at 2147483647.
asmlinkage long sys_truncate64(user_ptr<const char> name, loff_t length);
asmlinkage long sys_ftruncate64(unsigned fd, loff_t length);
asmlinkage long sys_lchown(user_ptr<const char> name, unsigned uid, unsigned gid);
asmlinkage long sys_fchown(unsigned fd, unsigned uid, unsigned gid);
asmlinkage long sys_chown(user_ptr<const char> name, unsigned uid, unsigned gid);
// times is the address of two consecutive records, access time first and modification time second,
// although the type shows a pointer to one.
asmlinkage long sys_utimes(user_ptr<const char> name, user_ptr<const timeval_user> utimes);
// The mode register is read whether or not the caller supplied it, because the kernel side is not
// variadic. It has meaning when a file may be created; otherwise it can be a leftover value.
asmlinkage long sys_openat(int dfd, user_ptr<const char> user_name, int flags, int mode);
asmlinkage long sys_fchownat(int dfd, user_ptr<const char> name, unsigned uid, unsigned gid, int flags);
asmlinkage long sys_futimesat(int dfd, user_ptr<const char> name, user_ptr<const timeval_user> utimes);
asmlinkage long sys_readlinkat(int dfd, user_ptr<const char> name, user_ptr<char> buf, int size);
// POSIX gives fchmodat and faccessat a flags argument, but these entries read three words. A
// library that offers the flags has to deal with them itself.
asmlinkage long sys_fchmodat(int dfd, user_ptr<const char> name, unsigned mode);
asmlinkage long sys_faccessat(int dfd, user_ptr<const char> name, int mode);
// The pair of times is given in nanoseconds here, as timespec, where sys_utimes and sys_futimesat
// take microseconds. Mixing up the two record types would misread the fraction by a factor of
// 1000.
asmlinkage long sys_utimensat(int dfd, user_ptr<const char> name, user_ptr<const timespec> utimes, int flags);
// The two 64-bit values fill the register set: fd in ebx, mode in ecx, offset in edx and esi, len
// in edi and ebp. No further argument can be added.
asmlinkage long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
asmlinkage long sys_vhangup();

// fs/pipe.cpp
asmlinkage long sys_pipe(user_ptr<int> fildes);
// fildes is the address of two ints; the read end is stored first and the write end second.
asmlinkage long sys_pipe2(user_ptr<int> fildes, int flags);

// fs/read_write.cpp
asmlinkage ssize_t sys_read(unsigned fd, user_ptr<char> buf, size_t count);
asmlinkage ssize_t sys_write(unsigned fd, user_ptr<const char> buf, size_t count);
asmlinkage long sys_lseek(unsigned fd, long offset, unsigned whence);
// The third word is left unnamed, so the handler cannot use a count passed there. sys_getdents is
// the call that honours a buffer size.
asmlinkage long sys_readdir(unsigned fd, user_ptr<char> record, unsigned);
// The offset arrives as two halves, high before low, the reverse of a loff_t in registers: high =
// 1 and low = 0 mean 4294967296. The new position goes out through result because a 32-bit return
// value cannot hold it.
asmlinkage long sys_llseek(unsigned fd, unsigned long high, unsigned long low, user_ptr<loff_t> result, unsigned whence);
asmlinkage long sys_getdents(unsigned fd, user_ptr<char> buf, unsigned count);
// vlen counts iovec records, not bytes; the byte total is the sum of their lengths.
asmlinkage ssize_t sys_readv(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen);
asmlinkage ssize_t sys_writev(unsigned fd, user_ptr<const iovec> vec, unsigned long vlen);
// pos occupies esi and edi, making five words. The transfer happens at pos and, by POSIX, leaves
// the descriptor's own offset unchanged.
asmlinkage ssize_t sys_pread64(unsigned fd, user_ptr<char> buf, size_t count, loff_t pos);
asmlinkage ssize_t sys_pwrite64(unsigned fd, user_ptr<const char> buf, size_t count, loff_t pos);
asmlinkage long sys_getdents64(unsigned fd, user_ptr<char> buf, unsigned count);
// The offset is a 32-bit signed value in user memory, so it reaches at most 2147483647. Larger
// files need sys_sendfile64, which has the same word count but an 8-byte record behind the
// pointer; the two must not share a copy size.
asmlinkage ssize_t sys_sendfile(int out_fd, int in_fd, user_ptr<s32> offset, size_t count);
asmlinkage ssize_t sys_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count);

// fs/splice.cpp
asmlinkage long sys_splice(int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out, size_t len,
	unsigned flags);
asmlinkage long sys_tee(int fd_in, int fd_out, size_t len, unsigned flags);
// nr_segs counts iovec records, as vlen does in sys_writev.
asmlinkage long sys_vmsplice(int fd, user_ptr<const iovec> iov, unsigned long nr_segs, unsigned flags);

// fs/select.cpp
asmlinkage long sys_old_select(user_ptr<const unsigned long> args);
// n is one more than the highest descriptor to test. The sets are bitmaps of 32-bit words, so
// descriptor 33 is bit 1 of word 1. Their pointers are not const because the results overwrite the
// input sets, and callers must refill them before the next call.
asmlinkage long sys_select(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, user_ptr<timeval> tvp);
// The timeout is signed: by the poll convention a negative value waits without limit and 0 returns
// at once.
asmlinkage long sys_poll(user_ptr<pollfd> ufds, unsigned count, long timeout_ms);
// Five pointers and n already fill the six registers, so a separate size for the signal mask has
// no place. sys_ppoll has one argument fewer before its mask and passes the size directly.
asmlinkage long sys_pselect(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, user_ptr<timespec> tsp,
	user_ptr<const void> sig);
asmlinkage long sys_ppoll(user_ptr<pollfd> ufds, unsigned count, user_ptr<timespec> tsp, user_ptr<const u64> sigmask,
	size_t sigsetsize);

// fs/stat.cpp
asmlinkage long sys_oldstat(user_ptr<const char> name, user_ptr<old_stat> buf);
// Three generations of file status coexist, with old_stat, stat32 and stat64_user as their user
// layouts. Each handler must keep to its own record, since existing programs have allocated a
// buffer of just that size.
asmlinkage long sys_oldfstat(unsigned fd, user_ptr<old_stat> buf);
asmlinkage long sys_oldlstat(user_ptr<const char> name, user_ptr<old_stat> buf);
asmlinkage long sys_statfs(user_ptr<const char> name, user_ptr<statfs32> buf);
asmlinkage long sys_fstatfs(unsigned fd, user_ptr<statfs32> buf);
asmlinkage long sys_stat(user_ptr<const char> name, user_ptr<stat32> buf);
asmlinkage long sys_lstat(user_ptr<const char> name, user_ptr<stat32> buf);
asmlinkage long sys_fstat(unsigned fd, user_ptr<stat32> buf);
asmlinkage long sys_stat64(user_ptr<const char> name, user_ptr<stat64_user> buf);
asmlinkage long sys_lstat64(user_ptr<const char> name, user_ptr<stat64_user> buf);
asmlinkage long sys_fstat64(unsigned fd, user_ptr<stat64_user> buf);
// The size comes before the buffer, unlike in calls such as sys_ppoll where it comes last. It lets
// the handler compare the caller's idea of the record with its own before writing.
asmlinkage long sys_statfs64(user_ptr<const char> name, size_t size, user_ptr<fs_statistics> buf);
asmlinkage long sys_fstatfs64(unsigned fd, size_t size, user_ptr<fs_statistics> buf);
asmlinkage long sys_fstatat64(int dfd, user_ptr<const char> name, user_ptr<stat64_user> buf, int flags);

// fs/super.cpp
asmlinkage long sys_ustat(unsigned dev, user_ptr<ustat_record> buf);

// fs/sync.cpp
asmlinkage long sys_sync();
asmlinkage long sys_fsync(unsigned fd);
asmlinkage long sys_fdatasync(unsigned fd);
// This is another call that uses the full register set: fd in ebx, offset in ecx and edx, nbytes
// in esi and edi, flags in ebp.
asmlinkage long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned flags);

// kernel/capability.cpp
asmlinkage long sys_capget(user_ptr<cap_user_header> header, user_ptr<cap_user_data> data);
asmlinkage long sys_capset(user_ptr<cap_user_header> header, user_ptr<const cap_user_data> data);

// kernel/exec_domain.cpp
asmlinkage long sys_personality(unsigned long personality);

// kernel/exit.cpp
asmlinkage long sys_exit(int code);
asmlinkage long sys_waitpid(int pid, user_ptr<int> status, int options);
asmlinkage long sys_wait4(int pid, user_ptr<int> status, int options, user_ptr<rusage_record> usage);
// sys_exit ends the calling thread, while this ends the whole thread group; for a single-threaded
// process the two have the same reach.
asmlinkage long sys_exit_group(int code);
// The meaning of id depends on which, for example a process or a process group. The usage pointer
// is an addition to the POSIX waitid, which has four arguments.
asmlinkage long sys_waitid(int which, int id, user_ptr<siginfo> info, int options, user_ptr<rusage_record> usage);

// kernel/fork.cpp
asmlinkage long sys_set_tid_address(user_ptr<int> tidptr);
asmlinkage long sys_unshare(unsigned long flags);

// kernel/futex.cpp
asmlinkage long sys_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<const timespec> utime, user_ptr<u32> uaddr2, u32 val3);
asmlinkage long sys_set_robust_list(user_ptr<robust_list_head> head, size_t len);
// The stored list head is itself a user address, so head_ptr points to a pointer: the handler
// writes the address there, not the list's contents.
asmlinkage long sys_get_robust_list(int pid, user_ptr<robust_list_head*> head_ptr, user_ptr<size_t> len_ptr);

// kernel/hrtimer_sleep.cpp
asmlinkage long sys_nanosleep(user_ptr<timespec> rqtp, user_ptr<timespec> rmtp);

// kernel/itimer.cpp
asmlinkage long sys_alarm(unsigned seconds);
asmlinkage long sys_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue);
asmlinkage long sys_getitimer(int which, user_ptr<itimerval> value);

// kernel/posix-timers.cpp
asmlinkage long sys_timer_create(int clock, user_ptr<const sigevent_rec> uevent, user_ptr<int> created_id);
asmlinkage long sys_timer_settime(int id, int flags, user_ptr<const itimerspec> unew, user_ptr<itimerspec> uold);
asmlinkage long sys_timer_gettime(int id, user_ptr<itimerspec> uv);
asmlinkage long sys_timer_getoverrun(int id);
asmlinkage long sys_timer_delete(int id);
asmlinkage long sys_clock_settime(int clock, user_ptr<const timespec> tp);
asmlinkage long sys_clock_gettime(int clock, user_ptr<timespec> tp);
asmlinkage long sys_clock_getres(int clock, user_ptr<timespec> tp);
// flags decides whether rqtp is an interval or an absolute time. An absolute sleep can be
// restarted with the same rqtp, so rmtp matters for the relative form.
asmlinkage long sys_clock_nanosleep(int clock, int flags, user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp);

// kernel/printk.cpp
asmlinkage long sys_syslog(int type, user_ptr<char> buf, int len);

// kernel/ptrace.cpp
asmlinkage long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

// kernel/sched_account.cpp
asmlinkage long sys_nice(int increment);
// The scheduling parameter record consists of one int, which is why a plain int pointer stands for
// it here.
asmlinkage long sys_sched_setparam(int pid, user_ptr<const int> param);
asmlinkage long sys_sched_getparam(int pid, user_ptr<int> param);
asmlinkage long sys_sched_setscheduler(int pid, int policy, user_ptr<const int> param);
asmlinkage long sys_sched_getscheduler(int pid);
asmlinkage long sys_sched_yield();
asmlinkage long sys_sched_get_priority_max(int policy);
asmlinkage long sys_sched_get_priority_min(int policy);
asmlinkage long sys_sched_rr_get_interval(int pid, user_ptr<timespec> interval);
// len is the size of the mask in bytes, with one bit for each processor: a length of 4 describes
// processors 0 to 31.
asmlinkage long sys_sched_setaffinity(int pid, unsigned len, user_ptr<const unsigned long> user_mask);
asmlinkage long sys_sched_getaffinity(int pid, unsigned len, user_ptr<unsigned long> user_mask);

// kernel/signal_calls.cpp
asmlinkage long sys_restart_syscall();
asmlinkage long sys_pause();
asmlinkage long sys_kill(int pid, int sig);
asmlinkage long sys_signal(int sig, sighandler_t handler);
asmlinkage long sys_sgetmask();
asmlinkage long sys_ssetmask(int newmask);
asmlinkage long sys_sigpending(user_ptr<unsigned long> set);
// The mask is one unsigned long, so it can name signals 1 to 32. sys_rt_sigprocmask takes a
// sigset_t and its size, which allows a caller with a different set size to be refused.
asmlinkage long sys_sigprocmask(int how, user_ptr<const unsigned long> set, user_ptr<unsigned long> oset);
asmlinkage long sys_rt_sigaction(int sig, user_ptr<const k_sigaction> act, user_ptr<k_sigaction> oact, size_t sigsetsize);
asmlinkage long sys_rt_sigprocmask(int how, user_ptr<const sigset_t> set, user_ptr<sigset_t> oset, size_t sigsetsize);
asmlinkage long sys_rt_sigpending(user_ptr<sigset_t> set, size_t sigsetsize);
asmlinkage long sys_rt_sigtimedwait(user_ptr<const sigset_t> uthese, user_ptr<siginfo> uinfo, user_ptr<const timespec> uts, size_t sigsetsize);
asmlinkage long sys_rt_sigqueueinfo(int pid, int sig, user_ptr<siginfo> uinfo);
asmlinkage long sys_rt_sigsuspend(user_ptr<const sigset_t> unewset, size_t sigsetsize);
asmlinkage long sys_tkill(int pid, int sig);
// Thread ids are reused, so a signal sent by pid alone may reach a stranger. Naming tgid as well
// lets a recycled id in another group be told apart.
asmlinkage long sys_tgkill(int tgid, int pid, int sig);

// kernel/sys.cpp
asmlinkage long sys_setpgid(int pid, int pgid);
// There are three generations of this call. The two old ones take an untyped character buffer, so
// the field layout is known to the handler alone; sys_uname uses new_utsname.
asmlinkage long sys_oldolduname(user_ptr<char> name);
asmlinkage long sys_getpgrp();
asmlinkage long sys_setsid();
// The length is passed explicitly, so the name need not end in a NUL and the handler must not rely
// on one.
asmlinkage long sys_sethostname(user_ptr<const char> name, int len);
asmlinkage long sys_setrlimit(unsigned resource, user_ptr<const rlimit> rlim);
asmlinkage long sys_old_getrlimit(unsigned resource, user_ptr<rlimit> rlim);
asmlinkage long sys_getrusage(int who, user_ptr<rusage_record> ru);
asmlinkage long sys_reboot(int magic1, int magic2, unsigned cmd, user_ptr<const char> arg);
asmlinkage long sys_getpriority(int which, int who);
asmlinkage long sys_setpriority(int which, int who, int niceval);
asmlinkage long sys_ioprio_set(int which, int who, int ioprio);
asmlinkage long sys_ioprio_get(int which, int who);
asmlinkage long sys_olduname(user_ptr<char> name);
asmlinkage long sys_setdomainname(user_ptr<const char> name, int len);
asmlinkage long sys_uname(user_ptr<new_utsname> name);
asmlinkage long sys_getpgid(int pid);
asmlinkage long sys_getsid(int pid);
// The four values after option have no fixed meaning: they can be numbers or user addresses
// according to option, so the address cases need converting before access.
asmlinkage long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
asmlinkage long sys_getrlimit(unsigned resource, user_ptr<rlimit> rlim);
// The unnamed third pointer keeps the calling convention at three words while the handler has no
// use for it.
asmlinkage long sys_getcpu(user_ptr<unsigned> cpup, user_ptr<unsigned> nodep, void*);

// kernel/sys_ids.cpp
asmlinkage long sys_setuid16(old_id_t uid);
asmlinkage long sys_getuid16();
asmlinkage long sys_setgid16(old_id_t gid);
asmlinkage long sys_getgid16();
asmlinkage long sys_geteuid16();
asmlinkage long sys_getegid16();
asmlinkage long sys_setreuid16(old_id_t r, old_id_t e);
asmlinkage long sys_setregid16(old_id_t r, old_id_t e);
// By the getgroups convention size counts entries, not bytes, and a size of 0 asks for the number
// of groups without storing a list.
asmlinkage long sys_getgroups16(int size, user_ptr<old_id_t> list);
asmlinkage long sys_setgroups16(int size, user_ptr<const old_id_t> list);
asmlinkage long sys_setfsuid16(old_id_t uid);
asmlinkage long sys_setfsgid16(old_id_t gid);
asmlinkage long sys_setresuid16(old_id_t r, old_id_t e, old_id_t s);
asmlinkage long sys_getresuid16(user_ptr<old_id_t> r, user_ptr<old_id_t> e, user_ptr<old_id_t> s);
asmlinkage long sys_setresgid16(old_id_t r, old_id_t e, old_id_t s);
asmlinkage long sys_getresgid16(user_ptr<old_id_t> r, user_ptr<old_id_t> e, user_ptr<old_id_t> s);
asmlinkage long sys_getuid();
asmlinkage long sys_getgid();
asmlinkage long sys_geteuid();
asmlinkage long sys_getegid();
// The id types are unsigned, so the customary argument -1, meaning that an id stays as it is,
// arrives as 4294967295.
asmlinkage long sys_setreuid(uid_t ruid, uid_t euid);
asmlinkage long sys_setregid(gid_t rgid, gid_t egid);
asmlinkage long sys_getgroups(int size, user_ptr<gid_t> list);
asmlinkage long sys_setgroups(int size, user_ptr<const gid_t> list);
asmlinkage long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
asmlinkage long sys_getresuid(user_ptr<uid_t> r, user_ptr<uid_t> e, user_ptr<uid_t> s);
asmlinkage long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
asmlinkage long sys_getresgid(user_ptr<gid_t> r, user_ptr<gid_t> e, user_ptr<gid_t> s);
asmlinkage long sys_setuid(uid_t uid);
asmlinkage long sys_setgid(gid_t gid);
asmlinkage long sys_setfsuid(uid_t uid);
asmlinkage long sys_setfsgid(gid_t gid);

// kernel/sysctl.cpp
asmlinkage long sys_sysctl(user_ptr<const sysctl_args> uargs);

// kernel/time_calls.cpp
asmlinkage long sys_time(user_ptr<s32> tloc);
asmlinkage long sys_getpid();
asmlinkage long sys_stime(user_ptr<const s32> tptr);
asmlinkage long sys_times(user_ptr<tms_rec> user);
asmlinkage long sys_getppid();
asmlinkage long sys_gettimeofday(user_ptr<timeval> tv, user_ptr<timezone_rec> tz);
asmlinkage long sys_settimeofday(user_ptr<const timeval> tv, user_ptr<const timezone_rec> tz);
asmlinkage long sys_sysinfo(user_ptr<sysinfo_rec> user);
// The record is both input and output, hence no const: the requested changes are read from it and
// the current clock values are written back.
asmlinkage long sys_adjtimex(user_ptr<timex_rec> utx);
asmlinkage long sys_gettid();

// fs/inotify_user.cpp
asmlinkage long sys_inotify_init();
asmlinkage long sys_inotify_init1(int flags);
asmlinkage long sys_inotify_add_watch(int fd, user_ptr<const char> pathname, u32 mask);
asmlinkage long sys_inotify_rm_watch(int fd, u32 wd);

// fs/eventpoll.cpp
struct epoll_event;
asmlinkage long sys_epoll_create(int size);
asmlinkage long sys_epoll_create1(int flags);
asmlinkage long sys_epoll_ctl(int epfd, int op, int fd, user_ptr<epoll_event> uevent);
asmlinkage long sys_epoll_wait(int epfd, user_ptr<epoll_event> events, int maxevents, int timeout);
// The mask and its size bring this to six words, the limit. sys_epoll_wait reads the first four in
// the same registers.
asmlinkage long sys_epoll_pwait(int epfd, user_ptr<epoll_event> events, int maxevents, int timeout,
	user_ptr<const u64> sigmask, size_t sigsetsize);

// fs/eventfd.cpp, fs/signalfd.cpp, fs/timerfd.cpp
asmlinkage long sys_eventfd(unsigned count);
asmlinkage long sys_eventfd2(unsigned count, int flags);
// ufd is signed so that -1 can ask for a new descriptor; another value names an existing one whose
// mask is to be replaced.
asmlinkage long sys_signalfd(int ufd, user_ptr<const sigset_t> user_mask, size_t sizemask);
asmlinkage long sys_signalfd4(int ufd, user_ptr<const sigset_t> user_mask, size_t sizemask, int flags);
asmlinkage long sys_timerfd_create(int clockid, int flags);
asmlinkage long sys_timerfd_settime(int ufd, int flags, user_ptr<const itimerspec> utmr, user_ptr<itimerspec> otmr);
asmlinkage long sys_timerfd_gettime(int ufd, user_ptr<itimerspec> otmr);

// mm/mm_syscalls.cpp
struct old_mmap_args;
// The mapping arguments sit in a user record behind one pointer, so this entry counts one word
// where sys_mmap2 counts six.
asmlinkage long sys_old_mmap(user_ptr<const old_mmap_args> arg);
asmlinkage long sys_flock(unsigned fd, unsigned cmd);
asmlinkage long sys_msync(unsigned long start, size_t len, int flags);
asmlinkage long sys_mlock(unsigned long start, size_t len);
asmlinkage long sys_munlock(unsigned long start, size_t len);
asmlinkage long sys_mlockall(int flags);
asmlinkage long sys_munlockall();
// pgoff is in units of 4096 bytes, so a byte offset of 8192 is passed as 2. This lets one 32-bit
// register reach offsets up to 16 TiB, while a loff_t would need a seventh word.
asmlinkage long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd, unsigned long pgoff);
asmlinkage long sys_mincore(unsigned long start, size_t len, user_ptr<unsigned char> vec);
asmlinkage long sys_madvise(unsigned long start, size_t len_in, int behavior);
asmlinkage long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff, unsigned long flags);

// mm/mmap.cpp
asmlinkage long sys_brk(unsigned long brk);
asmlinkage long sys_munmap(unsigned long addr, size_t len);

// mm/mprotect.cpp
asmlinkage long sys_mprotect(unsigned long start, size_t len, unsigned long prot);

// mm/mremap.cpp
asmlinkage long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags, unsigned long new_addr);

// fs/aio.cpp
struct iocb_record;
struct io_event_record;
// The new context's id is stored through ctxp. The other calls of this group take that id by
// value, not its address.
asmlinkage long sys_io_setup(unsigned nr_events, user_ptr<unsigned long> ctxp);
asmlinkage long sys_io_destroy(unsigned long ctx_id);
asmlinkage long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, user_ptr<io_event_record> events,
	user_ptr<const struct timespec> timeout);
// Two levels are in user memory: iocbpp is an array of nr entries, and each entry is a user
// pointer to a request. The nested type keeps the inner pointers from being dereferenced directly
// after the array is copied.
asmlinkage long sys_io_submit(unsigned long ctx_id, long nr, user_ptr<user_ptr<iocb_record>> iocbpp);
asmlinkage long sys_io_cancel(unsigned long ctx_id, user_ptr<iocb_record> iocb, user_ptr<io_event_record> result);

// fs/xattr.cpp
asmlinkage long sys_setxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<const void> value,
	size_t size, int flags);
// The "l" forms act on a symbolic link itself where the plain forms follow it; the "f" forms take
// an open descriptor and need no path lookup.
asmlinkage long sys_lsetxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<const void> value,
	size_t size, int flags);
asmlinkage long sys_fsetxattr(int fd, user_ptr<const char> name, user_ptr<const void> value, size_t size, int flags);
asmlinkage long sys_getxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value,
	size_t size);
asmlinkage long sys_lgetxattr(user_ptr<const char> pathname, user_ptr<const char> name, user_ptr<void> value,
	size_t size);
asmlinkage long sys_fgetxattr(int fd, user_ptr<const char> name, user_ptr<void> value, size_t size);
asmlinkage long sys_listxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size);
asmlinkage long sys_llistxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size);
// The names are returned one after another, each ended by a NUL, so the result has to be walked by
// string length. The total is in bytes, not a count of names.
asmlinkage long sys_flistxattr(int fd, user_ptr<char> list, size_t size);
asmlinkage long sys_removexattr(user_ptr<const char> pathname, user_ptr<const char> name);
asmlinkage long sys_lremovexattr(user_ptr<const char> pathname, user_ptr<const char> name);
asmlinkage long sys_fremovexattr(int fd, user_ptr<const char> name);

// mm/fadvise.cpp
asmlinkage long sys_posix_fadvise64(int fd, loff_t offset, loff_t len, int advice);
// len is one word here, making five in all, against six for sys_posix_fadvise64. Its advice is
// therefore read from edi, not ebp, and the two entries are not interchangeable.
asmlinkage long sys_posix_fadvise(int fd, loff_t offset, size_t len, int advice);

// mm/readahead.cpp
asmlinkage long sys_readahead(int fd, loff_t offset, size_t count);
