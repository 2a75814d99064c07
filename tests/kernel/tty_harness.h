// A loopback terminal driver for the terminal suites: output lands in a
// capture buffer, input is fed through the line's flip buffers.
#pragma once
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/tty.h>

struct ktty_capture {
	char out[8192];
	int len;
	int room;   // what write_room reports
};

inline ktty_capture ktty_cap;

inline int ktty_write(tty*, const u8* buf, int n)
{
	int take = n < ktty_cap.room ? n : ktty_cap.room;
	for (int i = 0; i < take && ktty_cap.len < static_cast<int>(sizeof(ktty_cap.out)) - 1; i++)
		ktty_cap.out[ktty_cap.len++] = static_cast<char>(buf[i]);
	ktty_cap.out[ktty_cap.len] = 0;
	return take;
}
inline int ktty_write_room(tty*) { return ktty_cap.room; }
inline int ktty_open(tty*, file*) { return 0; }

inline const tty_driver_ops ktty_ops = {
	.open = ktty_open, .write = ktty_write, .write_room = ktty_write_room,
};

inline tty_driver* ktty_driver;

inline tty_driver* ktty_get_driver()
{
	if (ktty_driver)
		return ktty_driver;
	tty_driver* d = alloc_tty_driver(4);
	d->driver_name = "ktest_tty";
	d->name = "ktt";
	d->type = TTY_DRIVER_TYPE_SYSTEM;
	d->init_termios = tty_std_termios;
	d->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(d, &ktty_ops);
	if (tty_register_driver(d))
		return nullptr;
	ktty_driver = d;
	return d;
}

// One open line with a file on it, released at the end of the scope.
struct ktty_line {
	tty* tp = nullptr;
	file f = {};
	explicit ktty_line(int idx = 0, bool low_latency = true)
	{
		ktty_cap.len = 0;
		ktty_cap.out[0] = 0;
		ktty_cap.room = 4096;
		tty_driver* d = ktty_get_driver();
		if (!d)
			return;
		mutex_lock(&tty_mutex);
		tty* t = tty_init_dev(d, idx, 0);
		mutex_unlock(&tty_mutex);
		if (IS_ERR(t))
			return;
		tp = t;
		tp->low_latency = low_latency;
		f.f_op = &tty_file_ops;
		f.f_flags = O_RDWR | O_NONBLOCK;
		f.f_count = 1;
		f.private_data = tp;
		INIT_LIST_HEAD(&f.f_list_link);
		list_add(&f.f_list_link, &tp->tty_files);
	}
	~ktty_line()
	{
		if (tp)
			tty_release_dev(&f);
	}
	void feed(const char* s, int n = -1)
	{
		if (n < 0)
			n = strlen(s);
		tty_insert_flip_string(tp, reinterpret_cast<const u8*>(s), n);
		tty_flip_buffer_push(tp);
	}
	ssize_t read(char* buf, size_t n)
	{
		return tp->ldisc.ops->read(tp, &f, ktest_kbuf(reinterpret_cast<u8*>(buf)), n);
	}
	void set_lflag(u32 set, u32 clear)
	{
		termios t = *tp->termios_p;
		t.c_lflag = (t.c_lflag | set) & ~clear;
		tty_change_termios(tp, &t);
	}
	void set_iflag(u32 set, u32 clear)
	{
		termios t = *tp->termios_p;
		t.c_iflag = (t.c_iflag | set) & ~clear;
		tty_change_termios(tp, &t);
	}
	void set_cc(int i, u8 v)
	{
		termios t = *tp->termios_p;
		t.c_cc[i] = v;
		tty_change_termios(tp, &t);
	}
};

#include <zuvex/sched.h>
#include <zuvex/signal.h>

// Job-control signals reach a kernel thread only while it blocks them
// (otherwise their default actions ignore them): they then stay pending
// where a test can look.
inline void ktty_block_job_signals()
{
	static const int sigs[] = { ttysig::HUP, ttysig::INT, ttysig::QUIT, ttysig::CONT, ttysig::TSTP,
		ttysig::TTIN, ttysig::TTOU, ttysig::WINCH, ttysig::IO };
	for (int s : sigs)
		sigaddset(&current->blocked, s);
}
inline bool ktty_sig_pending(task_struct* t, int sig)
{
	return sigismember(&t->pending.signal, sig) || sigismember(&t->signal->shared_pending.signal, sig);
}
inline void ktty_sig_clear(task_struct* t)
{
	flush_signals(t);
}
