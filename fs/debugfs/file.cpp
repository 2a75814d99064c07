// debugfs files bound to a kernel variable: integers of each width read
// as decimal or hexadecimal text, booleans as Y/N, read-only blobs.
#include <zuvex/debugfs.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/uaccess.h>

namespace {

// Widens the variable to u64, so the same %ll formats can print integers of each width.
template <typename T> int get_value(void* data, u64* val)
{
	*val = *static_cast<T*>(data);
	return 0;
}

// The cast keeps the low bits that fit in T: writing 300 to a u8 stores 44 (300 - 256).
template <typename T> int set_value(void* data, u64 val)
{
	*static_cast<T*>(data) = static_cast<T>(val);
	return 0;
}

// The formats are named arrays because create_typed takes its format as a template argument, and a
// string literal cannot be one.
constexpr char fmt_dec[] = "%llu\n";
// Hexadecimal text is zero-padded to the full width of the type, two digits per byte: a u8 holding
// 10 reads as 0x0a.
constexpr char fmt_x8[] = "0x%02llx\n";
constexpr char fmt_x16[] = "0x%04llx\n";
constexpr char fmt_x32[] = "0x%08llx\n";

// Read-only when the mode has no write bit, write-only without read bits.
template <typename T, const char* Fmt> dentry* create_typed(const char* name, u32 mode, dentry* parent, T* value)
{
	using rw = simple_attribute<get_value<T>, set_value<T>, Fmt>;
	using ro = simple_attribute<get_value<T>, nullptr, Fmt>;
	using wo = simple_attribute<nullptr, set_value<T>, Fmt>;
	// Mode 0444 picks ro, 0200 picks wo and 0644 picks rw. The write bits are tested first, so a
	// mode with no permission bits gets ro.
	const file_ops* fops = !(mode & 0222) ? &ro::fops : !(mode & 0444) ? &wo::fops : &rw::fops;
	// The file works on the caller's variable through this pointer, so the variable must outlive
	// the file.
	return debugfs_create_file(name, mode, parent, value, fops);
}

ssize_t bool_read(file* f, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	char text[3] = { *static_cast<u32*>(f->private_data) ? 'Y' : 'N', '\n', 0 };
	// The length 2 leaves out the terminating zero. Progress is kept in ppos, so a reader that has
	// taken both bytes gets 0, the end of file, next time.
	return simple_read_from_buffer(buf, count, ppos, text, 2);
}

// Only the first byte decides: "yes" stores 1 and "no" stores 0, while "2" or an empty write
// leaves the variable as it was.
ssize_t bool_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	char text[32];
	size_t n = min_t<size_t>(count, sizeof(text) - 1);
	if (copy_from_user(text, buf, n))
		return -EFAULT;
	u32* val = static_cast<u32*>(f->private_data);
	switch (n ? text[0] : 0) {
	case 'y': case 'Y': case '1':
		*val = 1;
		break;
	case 'n': case 'N': case '0':
		*val = 0;
		break;
	}
	// The whole count is reported as taken, even past the bytes copied or for an unknown letter,
	// so the writer does not send the rest again.
	return static_cast<ssize_t>(count);
}

// The read and write handlers here see only the file, so the pointer given at creation is carried
// over from the inode.
int private_open(inode* ino, file* f)
{
	f->private_data = ino->i_private;
	return 0;
}

const file_ops bool_fops = { .read = bool_read, .write = bool_write, .open = private_open };

ssize_t blob_read(file* f, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	auto* blob = static_cast<debugfs_blob*>(f->private_data);
	// Data and size are fetched from the descriptor on each read, so both the descriptor and its
	// buffer must stay valid while the file exists.
	return simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
}

const file_ops blob_fops = { .read = blob_read, .open = private_open };

} // namespace

dentry* debugfs_create_u8(const char* n, u32 m, dentry* p, u8* v) { return create_typed<u8, fmt_dec>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_u8);
dentry* debugfs_create_u16(const char* n, u32 m, dentry* p, u16* v) { return create_typed<u16, fmt_dec>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_u16);
dentry* debugfs_create_u32(const char* n, u32 m, dentry* p, u32* v) { return create_typed<u32, fmt_dec>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_u32);
dentry* debugfs_create_u64(const char* n, u32 m, dentry* p, u64* v) { return create_typed<u64, fmt_dec>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_u64);
dentry* debugfs_create_x8(const char* n, u32 m, dentry* p, u8* v) { return create_typed<u8, fmt_x8>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_x8);
dentry* debugfs_create_x16(const char* n, u32 m, dentry* p, u16* v) { return create_typed<u16, fmt_x16>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_x16);
dentry* debugfs_create_x32(const char* n, u32 m, dentry* p, u32* v) { return create_typed<u32, fmt_x32>(n, m, p, v); }
EXPORT_SYMBOL_GPL(debugfs_create_x32);
dentry* debugfs_create_size_t(const char* n, u32 m, dentry* p, size_t* v)
{
	return create_typed<size_t, fmt_dec>(n, m, p, v);
}
EXPORT_SYMBOL_GPL(debugfs_create_size_t);

// The variable must be a full u32, since the handlers load and store that width. Unlike the
// integer files, the same operations serve whatever the mode.
dentry* debugfs_create_bool(const char* name, u32 mode, dentry* parent, u32* value)
{
	return debugfs_create_file(name, mode, parent, value, &bool_fops);
}
EXPORT_SYMBOL_GPL(debugfs_create_bool);

dentry* debugfs_create_blob(const char* name, u32 mode, dentry* parent, debugfs_blob* blob)
{
	return debugfs_create_file(name, mode, parent, blob, &blob_fops);
}
EXPORT_SYMBOL_GPL(debugfs_create_blob);
