// Character major 240 registered on load ("char-major-240" finds it): a
// read gives "reqchr <minor>\n", and an open file holds the module.
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>

MODULE_LICENSE("GPL");

namespace {

constexpr unsigned REQCHR_MAJOR = 240;

ssize_t reqchr_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	char text[32];
	int n = snprintf(text, sizeof(text), "reqchr %u\n", MINOR(f->f_path.dentry->d_inode->i_rdev));
	return simple_read_from_buffer(buf, count, pos, text, static_cast<size_t>(n));
}

const file_ops reqchr_fops = { .read = reqchr_read };

int reqchr_init() { return register_chrdev(REQCHR_MAJOR, "reqchr", &reqchr_fops); }
void reqchr_exit() { unregister_chrdev(REQCHR_MAJOR, "reqchr"); }

} // namespace

module_init(reqchr_init);
module_exit(reqchr_exit);
