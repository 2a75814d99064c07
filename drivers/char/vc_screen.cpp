// Screen-memory devices: /dev/vcsN shows console N's glyph bytes, /dev/vcsaN
// a header (rows, columns, cursor column and line) and the cells with
// their attributes; minors 0 and 128 follow the foreground console.
#include <zuvex/cdev.h>
#include <zuvex/console.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/panic.h>
#include <zuvex/smp_lock.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/vt.h>

namespace {

// Maps file offsets on the screen devices to console cells and copies them through one shared
// buffer. Reads and writes hold con_buf_mtx from start to end and take the console lock inside it,
// dropping that lock around each user copy. Because the console can change or vanish in that gap,
// it is looked up again and its size recomputed before the screen is touched. A transfer runs in
// rounds of at most CON_BUF_SIZE bytes, and a failure after some progress reports the bytes
// already moved.
constexpr size_t CON_BUF_SIZE = 4096;
constexpr unsigned HEADER_SIZE = 4;

mutex con_buf_mtx = { { 1 }, {}, { &con_buf_mtx.wait_list, &con_buf_mtx.wait_list } };
u8 con_buf[CON_BUF_SIZE];
class_* vc_class;

unsigned minor_of(file* f) { return MINOR(f->f_path.dentry->d_inode->i_rdev); }
bool is_attr(unsigned minor) { return minor & 128; }

// The console a minor names, with whether it is the following device.
vc_record* vcs_console(unsigned minor, bool* viewed)
{
	// The low seven bits choose the console: minors 3 and 131 both name index 2, and 0 and 128 use
	// whichever is in the foreground at the moment of the call.
	unsigned n = minor & 127;
	*viewed = n == 0;
	unsigned c = n ? n - 1 : fg_console;
	return vc_is_allocated(c) ? vc_cons[c].d : nullptr;
}

int vcs_size(vc_record* vc, bool attr)
{
	// An 80 by 25 screen gives 2000 bytes, or 4 + 2 * 2000 = 4004 with attributes.
	int size = vc->rows * vc->columns;
	return attr ? HEADER_SIZE + 2 * size : size;
}

int vcs_file_open(inode* ino, file*)
{
	kernel_lock_guard bkl;
	// The following devices open without a check, as their console is not chosen until they are
	// used.
	unsigned n = MINOR(ino->i_rdev) & 127;
	if (n && !vc_is_allocated(n - 1))
		return -ENXIO;
	return 0;
}

loff_t vcs_file_seek(file* f, loff_t offset, int whence)
{
	mutex_guard g(&con_buf_mtx);
	bool viewed;
	acquire_console_sem();
	vc_record* vc = vcs_console(minor_of(f), &viewed);
	int size = vc ? vcs_size(vc, is_attr(minor_of(f))) : -ENXIO;
	release_console_sem();
	if (size < 0)
		return size;
	switch (whence) {
	case 0: break;
	case 1: offset += f->f_pos; break;
	case 2: offset += size; break;
	default: return -EINVAL;
	}
	// Seeking exactly to the end is allowed; a read there returns 0.
	if (offset < 0 || offset > size)
		return -EINVAL;
	f->f_pos = offset;
	return offset;
}

ssize_t vcs_file_read(file* f, user_ptr<char> ubuf, size_t count, loff_t* ppos)
{
	unsigned minor = minor_of(f);
	bool attr = is_attr(minor);
	mutex_guard g(&con_buf_mtx);
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	console_sem_guard console;
	ssize_t read = 0;
	ssize_t ret = 0;
	while (count) {
		bool viewed;
		vc_record* vc = vcs_console(minor, &viewed);
		if (!vc) {
			ret = -ENXIO;
			break;
		}
		int size = vcs_size(vc, attr);
		// Tested each round, since the screen may have shrunk while the lock was dropped.
		if (pos >= size)
			break;
		size_t this_round = count;
		if (this_round > CON_BUF_SIZE)
			this_round = CON_BUF_SIZE;
		if (static_cast<loff_t>(this_round) > size - pos)
			this_round = size - pos;
		u8* out = con_buf;
		size_t left = this_round;
		if (!attr) {
			int p = pos;
			while (left--) {
				u16* cell = vc_cell_address(vc, p++, viewed);
				*out++ = static_cast<u8>(vcs_cell_read(vc, cell));
			}
		} else {
			int p = pos;
			if (p < static_cast<int>(HEADER_SIZE)) {
				u8 header[HEADER_SIZE];
				header[0] = static_cast<u8>(vc->rows);
				header[1] = static_cast<u8>(vc->columns);
				vc_cursor_get(vc, header + 2);
				while (p < static_cast<int>(HEADER_SIZE) && left) {
					*out++ = header[p++];
					left--;
				}
			}
			// After the header a cell takes two bytes, glyph first. Offset 7 becomes 3, so it is
			// cell 1, and being odd it starts with that cell's attribute byte.
			p -= HEADER_SIZE;
			int cell_index = p / 2;
			if (left && (p & 1)) {
				u16 v = vcs_cell_read(vc, vc_cell_address(vc, cell_index++, viewed));
				*out++ = static_cast<u8>(v >> 8);
				left--;
			}
			while (left) {
				u16 v = vcs_cell_read(vc, vc_cell_address(vc, cell_index++, viewed));
				*out++ = static_cast<u8>(v);
				left--;
				if (left) {
					*out++ = static_cast<u8>(v >> 8);
					left--;
				}
			}
		}
		// Copying to user memory can fault and sleep, so other console users are let in meanwhile;
		// con_buf itself stays protected by con_buf_mtx.
		console.unlock();
		unsigned long missed = copy_to_user(ubuf, con_buf, this_round);
		console.lock();
		if (missed) {
			// The bytes that did arrive still count, so the caller sees -EFAULT only if nothing
			// was transferred.
			read += this_round - missed;
			ret = -EFAULT;
			break;
		}
		ubuf += this_round;
		pos += this_round;
		read += this_round;
		count -= this_round;
	}
	*ppos += read;
	console.unlock();
	if (read)
		return read;
	return ret;
}

ssize_t vcs_file_write(file* f, user_ptr<const char> ubuf, size_t count, loff_t* ppos)
{
	unsigned minor = minor_of(f);
	bool attr = is_attr(minor);
	mutex_guard g(&con_buf_mtx);
	loff_t pos = *ppos;
	console_sem_guard console;
	bool viewed;
	vc_record* vc = vcs_console(minor, &viewed);
	if (!vc)
		return -ENXIO;
	int size = vcs_size(vc, attr);
	if (pos < 0 || pos > size)
		return -EINVAL;
	if (count > static_cast<size_t>(size - pos))
		count = size - pos;
	ssize_t written = 0;
	while (count) {
		size_t this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;
		console.unlock();
		unsigned long missed = copy_from_user(con_buf, ubuf, this_round);
		console.lock();
		if (missed) {
			// A partial copy is still written to the screen. The next round then faults on its
			// first byte and ends the loop with what was written.
			this_round -= missed;
			if (!this_round) {
				if (!written)
					written = -EFAULT;
				break;
			}
		}
		vc = vcs_console(minor, &viewed);
		if (!vc) {
			if (!written)
				written = -ENXIO;
			break;
		}
		size = vcs_size(vc, attr);
		if (pos >= size)
			break;
		if (static_cast<loff_t>(this_round) > size - pos)
			this_round = size - pos;
		const u8* in = con_buf;
		size_t left = this_round;
		u16* first = nullptr;
		int first_index = -1, last_index = -1;
		// Cells are visited in rising order, so the first and last index bound the range to
		// redraw.
		auto touch = [&](int idx) {
			if (first_index < 0)
				first_index = idx;
			last_index = idx;
		};
		if (!attr) {
			int p = pos;
			while (left--) {
				u16* cell = vc_cell_address(vc, p, viewed);
				vcs_cell_write(vc, (vcs_cell_read(vc, cell) & 0xff00) | *in++, cell);
				touch(p++);
			}
		} else {
			int p = pos;
			if (p < static_cast<int>(HEADER_SIZE)) {
				u8 header[2];
				vc_cursor_get(vc, header);
				bool cursor_moved = false;
				while (p < static_cast<int>(HEADER_SIZE) && left) {
					// Writes to the rows and columns bytes are consumed but change nothing; only
					// the two cursor bytes take effect.
					if (p >= 2) {
						header[p - 2] = *in;
						cursor_moved = true;
					}
					in++;
					p++;
					left--;
				}
				// The following devices do not move the cursor, even though their cursor bytes are
				// accepted.
				if (cursor_moved && !viewed)
					vc_cursor_put(vc, header);
			}
			p -= HEADER_SIZE;
			int cell_index = p / 2;
			if (left && (p & 1)) {
				u16* cell = vc_cell_address(vc, cell_index, viewed);
				// Starting on an odd offset replaces the attribute alone and keeps the glyph.
				vcs_cell_write(vc, static_cast<u16>((*in++ << 8) | (vcs_cell_read(vc, cell) & 0xff)), cell);
				touch(cell_index++);
				left--;
			}
			while (left >= 2) {
				u16* cell = vc_cell_address(vc, cell_index, viewed);
				vcs_cell_write(vc, static_cast<u16>(in[0] | (in[1] << 8)), cell);
				in += 2;
				left -= 2;
				touch(cell_index++);
			}
			// A lone final byte is a glyph, and the cell keeps its attribute.
			if (left) {
				u16* cell = vc_cell_address(vc, cell_index, viewed);
				vcs_cell_write(vc, (vcs_cell_read(vc, cell) & 0xff00) | *in, cell);
				touch(cell_index);
			}
		}
		if (first_index >= 0) {
			// One redraw covers the round: cells 10 to 14 give a length of 5.
			first = vc_cell_address(vc, first_index, viewed);
			update_region(vc, first, last_index - first_index + 1);
		}
		ubuf += this_round;
		pos += this_round;
		written += this_round;
		count -= this_round;
	}
	if (written > 0)
		*ppos += written;
	return written;
}

const file_ops vcs_file_ops = {
	.llseek = vcs_file_seek,
	.read = vcs_file_read,
	.write = vcs_file_write,
	.open = vcs_file_open,
};

} // namespace

void vcs_nodes_add(tty* tp)
{
	if (!vc_class)
		return;
	// Minor 0 is the following device, so numbering is shifted by one: index 0 gets minors 1 and
	// 129, named vcs1 and vcsa1.
	unsigned index = tp->index;
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1);
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1);
}

void vcs_nodes_remove(tty* tp)
{
	if (!vc_class)
		return;
	unsigned index = tp->index;
	device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
	device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

void vcs_chrdev_init()
{
	if (register_chrdev(VCS_MAJOR, "vcs", &vcs_file_ops))
		panic("unable to get major %d for vcs device", VCS_MAJOR);
	class_* c = class_create(nullptr, "vcs");
	// Without the class the devices still work, but vc_class stays null and the node functions
	// return at once.
	if (IS_ERR(c))
		return;
	vc_class = c;
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
}
