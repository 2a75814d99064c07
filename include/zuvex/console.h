// Console registry: drivers that print the kernel log without user space.
#pragma once
#include <zuvex/types.h>

struct tty_driver;

constexpr u16 CONSOLE_PRINT_BUFFER = 1;   // print the log backlog when registered
constexpr u16 CONSOLE_DEVICE = 2;         // this console is /dev/console
constexpr u16 CONSOLE_ENABLED = 4;        // receives output
constexpr u16 CONSOLE_BOOT = 8;           // temporary boot console
constexpr u16 CONSOLE_ANYTIME = 16;

struct console {
	char name[16];
	void (*write)(console*, const char*, unsigned);
	int (*read)(console*, char*, unsigned);
	tty_driver* (*device)(console*, int*);
	void (*unblank)();
	int (*setup)(console*, char*);
	int (*early_setup)();
	u16 flags;
	s16 index;
	u32 cflag;
	void* data;
	console* next;
};

extern console* console_drivers;
extern int console_set_on_cmdline;
extern int console_suspend_enabled;

void register_console(console* con);
int unregister_console(console* con);
void console_start(console* con);
void console_stop(console* con);
void acquire_console_sem();
[[nodiscard]] int try_acquire_console_sem();
void release_console_sem();
int console_lock_held();

// The console semaphore for the guard's scope; unlock() lets it go early
// and lock() takes it again (each release prints what the holder logged
// meanwhile).
class console_sem_guard {
public:
	console_sem_guard() { acquire_console_sem(); }
	~console_sem_guard()
	{
		if (held_)
			release_console_sem();
	}
	void unlock()
	{
		if (held_) {
			held_ = false;
			release_console_sem();
		}
	}
	// Takes the semaphore again after an unlock() (a user copy between
	// passes runs without it).
	void lock()
	{
		if (!held_) {
			acquire_console_sem();
			held_ = true;
		}
	}
	console_sem_guard(const console_sem_guard&) = delete;
	console_sem_guard& operator=(const console_sem_guard&) = delete;

private:
	bool held_ = true;
};
void console_print(const char* text);
[[nodiscard]] int console_add_preferred(const char* name, int idx, char* options);
int console_cmdline_rename(const char* name, int idx, const char* name_new, int idx_new, char* options);

// Forced reset of the console semaphore during an oops (the log code's
// last resort when the holder will never release it).
void console_sem_zap();

tty_driver* console_tty_driver_lookup(int* index);
// A console= option of the command line names this console (any index).
[[nodiscard]] bool console_cmdline_names(const char* name);
void console_conditional_schedule();
void console_unblank_all();
void console_suspend_all();
void console_resume_all();
