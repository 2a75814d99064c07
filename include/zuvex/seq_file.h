// Sequential text streams: an owner's record iterator turned into a
// readable, seekable text file (fs/seq_file.cpp).
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/types.h>

struct dentry;
struct file;
struct inode;
struct path;
struct seq_stream;

struct seq_ops {
	void* (*start)(seq_stream*, loff_t* pos);
	void (*stop)(seq_stream*, void* v);
	void* (*next)(seq_stream*, void* v, loff_t* pos);
	int (*show)(seq_stream*, void* v);
};

struct seq_stream {
	char* buffer;
	u32 buffer_size;
	u32 copy_from;
	u32 pending;
	loff_t record_index;
	loff_t stream_pos;
	u64 version_copy;
	mutex lock;
	const seq_ops* iter_ops;
	void* owner_data;
};

// The conventional element of a header line at position 0.
inline void* const seq_start_token = reinterpret_cast<void*>(1);

[[nodiscard]] int seq_open(file* f, const seq_ops* ops);
[[nodiscard]] int single_open(file* f, int (*show)(seq_stream*, void*), void* data);
void* __seq_open_private(file* f, const seq_ops* ops, int size);
[[nodiscard]] int seq_open_private(file* f, const seq_ops* ops, int size);
int seq_release(inode* ino, file* f);
int seq_release_private(inode* ino, file* f);
int single_release(inode* ino, file* f);

ssize_t seq_read(file* f, user_ptr<char> buf, size_t size, loff_t* ppos);
loff_t seq_lseek(file* f, loff_t offset, int whence);

int seq_printf(seq_stream* m, const char* fmt, ...) __printf(2, 3);
int seq_puts(seq_stream* m, const char* s);
int seq_putc(seq_stream* m, char c);
int seq_escape(seq_stream* m, const char* s, const char* esc);
char* mangle_path(char* dest, char* src, const char* esc);
int seq_path(seq_stream* m, const path* p, const char* esc);
// The same with d's path inside its own filesystem.
int seq_put_dentry_path(seq_stream* m, dentry* d, const char* esc);
int seq_bitmap(seq_stream* m, const unsigned long* bits, unsigned nr_bits);
int seq_bitmap_list(seq_stream* m, const unsigned long* bits, unsigned nr_bits);

list_head* seq_list_start(list_head* head, loff_t pos);
list_head* seq_list_start_head(list_head* head, loff_t pos);
list_head* seq_list_next(void* v, list_head* head, loff_t* ppos);
