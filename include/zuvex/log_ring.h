// The kernel log ring and its free-running indexes (kernel/printk.cpp);
// the console and syslog code read it.
#pragma once

extern char* log_ring;
extern unsigned log_buf_len;        // a power of two
extern unsigned log_write_index;    // next character stored
extern unsigned log_read_index;     // next character a destructive read returns
extern unsigned log_console_index;  // next character still to go to the consoles
extern unsigned log_logged_chars;   // what a non-destructive read may return
extern bool ignore_loglevel;
extern bool printk_time;

void log_buf_put_char(char c);
// Grows the ring to the next power of two of size (boot time only).
int log_buf_resize(unsigned long size);
