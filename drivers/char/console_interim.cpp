// An interim /dev/console (character device 5:1): writes go straight to
// the registered console drivers, reads see end of file.  The TTY layer's
// console device replaces it.
#include <zuvex/cdev.h>
#include <zuvex/console.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/uaccess.h>

__weak void ktest_run_all();

namespace {

ssize_t console_interim_write(file*, const char* buf, size_t count, loff_t*)
{
	char chunk[128];
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		if (copy_from_user(chunk, buf + done, n))
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		acquire_console_sem();
		for (console* con = console_drivers; con; con = con->next)
			if ((con->flags & CONSOLE_ENABLED) && con->write)
				con->write(con, chunk, static_cast<unsigned>(n));
		release_console_sem();
		done += n;
	}
	return static_cast<ssize_t>(done);
}

ssize_t console_interim_read(file*, char*, size_t, loff_t*)
{
	return 0;
}

int console_interim_open(inode*, file*) { return 0; }

const file_ops console_interim_fops = {
	.read = console_interim_read,
	.write = console_interim_write,
	.open = console_interim_open,
};

cdev console_interim_cdev;

int console_interim_init()
{
	// The test image's suites own the character-device numbers.
	if (&ktest_run_all)
		return 0;
	if (register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		return 0;   // the real console device is there
	cdev_init(&console_interim_cdev, &console_interim_fops);
	return cdev_add(&console_interim_cdev, MKDEV(5, 1), 1);
}

} // namespace

device_initcall(console_interim_init);
