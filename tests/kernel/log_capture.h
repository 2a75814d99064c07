// Test helper: swaps a private, empty log ring in for a scope, with the
// consoles silenced, so a test can read exactly what was logged.
#pragma once
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/log_ring.h>

class log_capture {
public:
	// len: the ring size in use, a power of two up to the buffer's size
	// (small rings let a test wrap the ring on purpose).
	explicit log_capture(unsigned len = sizeof(buf_))
		: ring_(log_ring), len_(log_buf_len), w_(log_write_index), r_(log_read_index),
		  c_(log_console_index), n_(log_logged_chars), levels_(printk_levels), time_(printk_time)
	{
		printk_levels.console_level = 0;
		printk_time = false;
		log_ring = buf_;
		log_buf_len = len;
		reset();
		printk("\n");   // the next message starts a line
		reset();
	}
	~log_capture()
	{
		log_ring = ring_;
		log_buf_len = len_;
		log_write_index = w_;
		log_read_index = r_;
		log_console_index = c_;
		log_logged_chars = n_;
		printk_levels = levels_;
		printk_time = time_;
	}
	void reset() { log_write_index = log_read_index = log_console_index = log_logged_chars = 0; }
	log_capture(const log_capture&) = delete;
	log_capture& operator=(const log_capture&) = delete;
	// What was logged so far, NUL-terminated (as long as the ring has not
	// wrapped).
	const char* text()
	{
		unsigned n = log_write_index < sizeof(text_) - 1 ? log_write_index : sizeof(text_) - 1;
		memcpy(text_, buf_, n);
		text_[n] = 0;
		return text_;
	}
private:
	static inline char buf_[16384];
	static inline char text_[8192];
	char* ring_;
	unsigned len_, w_, r_, c_, n_;
	printk_levels_t levels_;
	bool time_;
};

// Puts back what a deliberate warning or oops report changes (the taint,
// the oops flag, lock debugging that the first report turns off), so the
// suites after it run as before.
struct report_state_guard {
	ktest_expected_reports expected;
	unsigned long taint = tainted_mask;
	int oops = oops_in_progress;
	int locks = lock_debugging;
	~report_state_guard()
	{
		tainted_mask = taint;
		oops_in_progress = oops;
		lock_debugging = locks;
	}
};
