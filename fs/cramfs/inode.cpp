// cramfs: a compact read-only filesystem image on a block device.
// Directories and inode records are stored plainly; each 4096-byte page
// of file data is its own zlib stream, inflated by the distribution's
// zlib.  All reads of any cramfs image go through one two-buffer read
// cache and one inflate stream, under one mutex.
//
// The image is untrusted: every length and offset read from it is checked
// before use, a corrupt block reads as a page of zeroes with a message,
// and a directory walk cannot loop.
#include <zuvex/bdev.h>
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
// zlib as built for the kernel: without its C-library parts.
#define Z_SOLO 1
#include <zlib.h>

namespace {

constexpr u32 CRAMFS_MAGIC = 0x28CD3D45, CRAMFS_MAGIC_WEND = 0x453DCD28;
constexpr u32 CRAMFS_FLAG_FSID_VERSION_2 = 0x1, CRAMFS_FLAG_SORTED_DIRS = 0x2, CRAMFS_FLAG_HOLES = 0x100,
	CRAMFS_FLAG_WRONG_SIGNATURE = 0x200, CRAMFS_FLAG_SHIFTED_ROOT_OFFSET = 0x400;
constexpr u32 CRAMFS_SUPPORTED_FLAGS = 0x7FF;
constexpr unsigned CRAMFS_MAXPATHLEN = 252;
constexpr unsigned CRAMFS_PAGE = 4096;
constexpr unsigned BLKS_PER_BUF = 4;
constexpr unsigned BUFFER_SIZE = BLKS_PER_BUF * CRAMFS_PAGE;
constexpr unsigned MAX_COMPRESSED = 2 * CRAMFS_PAGE;
constexpr unsigned long BAD_BLOCK = ~0ul;

// The 12-byte inode record, as stored (little-endian words).
struct cramfs_inode_rec {
	u32 w0;     // mode 0-15, uid 16-31
	u32 w1;     // size 0-23, gid 24-31
	u32 w2;     // name length / 4 in 0-5, offset / 4 in 6-31
};
static_assert(sizeof(cramfs_inode_rec) == 12);

inline unsigned rec_mode(const cramfs_inode_rec& r) { return r.w0 & 0xffff; }
inline unsigned rec_uid(const cramfs_inode_rec& r) { return r.w0 >> 16; }
inline u32 rec_size(const cramfs_inode_rec& r) { return r.w1 & 0xffffff; }
inline unsigned rec_gid(const cramfs_inode_rec& r) { return r.w1 >> 24; }
inline unsigned rec_namelen(const cramfs_inode_rec& r) { return (r.w2 & 0x3f) << 2; }
inline u32 rec_offset(const cramfs_inode_rec& r) { return r.w2 >> 6; }

struct cramfs_super_rec {
	u32 magic;
	u32 size;
	u32 flags;
	u32 future;
	u8 signature[16];
	u32 fsid_crc, fsid_edition, fsid_blocks, fsid_files;
	u8 name[16];
	cramfs_inode_rec root;
};
static_assert(sizeof(cramfs_super_rec) == 76);
static_assert(__builtin_offsetof(cramfs_super_rec, root) == 64);

struct cramfs_sb_info {
	u32 magic, size, blocks, files, flags;
	bdev* bd;               // the superblock's device
	mapping* dev_cache;
};

cramfs_sb_info* CRAMFS_SB(superblock* sb) { return static_cast<cramfs_sb_info*>(sb->s_fs_info); }

// --- the shared read cache and inflate stream ---------------------------------------

mutex read_mutex = { { 1 }, {}, { &read_mutex.wait_list, &read_mutex.wait_list } };
u8 read_buffers[2][BUFFER_SIZE];
superblock* buffer_dev[2];
unsigned long buffer_blocknr[2] = { BAD_BLOCK, BAD_BLOCK };
unsigned next_buffer;

z_stream stream;
int stream_users;
void* stream_work;
size_t stream_work_used;
constexpr size_t STREAM_WORK_SIZE = 64 * 1024;   // state (7 KiB) and the 32 KiB window

// zlib takes its memory from one work area, allocated once.
void* stream_alloc(void*, unsigned items, unsigned size)
{
	size_t n = (static_cast<size_t>(items) * size + 15) & ~size_t(15);
	if (!stream_work || stream_work_used + n > STREAM_WORK_SIZE)
		return nullptr;
	void* p = static_cast<u8*>(stream_work) + stream_work_used;
	stream_work_used += n;
	return p;
}

void stream_free(void*, void*) {}

int stream_init()
{
	stream_work_used = 0;
	stream.zalloc = stream_alloc;
	stream.zfree = stream_free;
	stream.opaque = nullptr;
	stream.next_in = nullptr;
	stream.avail_in = 0;
	return inflateInit(&stream) == Z_OK ? 0 : -ENOMEM;
}

} // namespace

int cramfs_inflate_init()
{
	if (!stream_users) {
		stream_work = vmalloc(STREAM_WORK_SIZE);
		if (!stream_work)
			return -ENOMEM;
		if (stream_init()) {
			vfree(stream_work);
			stream_work = nullptr;
			return -ENOMEM;
		}
	}
	stream_users++;
	return 0;
}

void cramfs_inflate_exit()
{
	if (!--stream_users) {
		inflateEnd(&stream);
		vfree(stream_work);
		stream_work = nullptr;
	}
}

// Bytes produced, 0 on error (the page then reads as zeroes).  A failure
// names the block by its offset in the image and the page by its offset in
// the file: the log is readable by users, so it must not show where the
// read cache or the page sit in the kernel's memory.
int cramfs_block_inflate(void* dst, int dstlen, void* src, int srclen, u32 src_offset, u32 dst_offset)
	__must_hold(&read_mutex)
{
	stream.next_in = static_cast<Bytef*>(src);
	stream.avail_in = static_cast<uInt>(srclen);
	stream.next_out = static_cast<Bytef*>(dst);
	stream.avail_out = static_cast<uInt>(dstlen);
	int err = inflateReset(&stream);
	if (err != Z_OK) {
		printk("zlib_inflateReset error %d\n", err);
		inflateEnd(&stream);
		(void)stream_init();
	}
	err = inflate(&stream, Z_FINISH);
	if (err != Z_STREAM_END) {
		printk("Error %d while decompressing!\n", err);
		printk("%08x(%d)->%08x(%d)\n", src_offset, srclen, dst_offset, dstlen);
		return 0;
	}
	return static_cast<int>(stream.total_out);
}

namespace {

int device_page_fill(void*, page* p) { return p->mapping_ptr->a_ops->readpage(nullptr, p); }

// Up to len bytes of the image at offset, through the read cache: valid
// until the next call, under the read mutex.  Pages beyond the device or
// that could not be read are zeroes.
void* cramfs_image_read(superblock* sb, unsigned offset, unsigned len) __must_hold(&read_mutex)
{
	if (!len)
		return nullptr;
	unsigned long blocknr = offset / CRAMFS_PAGE;
	unsigned off = offset % CRAMFS_PAGE;
	for (int i = 0; i < 2; i++) {
		if (buffer_dev[i] != sb || buffer_blocknr[i] == BAD_BLOCK || blocknr < buffer_blocknr[i])
			continue;
		unsigned long blk_offset = (blocknr - buffer_blocknr[i]) * CRAMFS_PAGE + off;
		if (blk_offset + len <= BUFFER_SIZE)
			return read_buffers[i] + blk_offset;
	}
	cramfs_sb_info* sbi = CRAMFS_SB(sb);
	mapping* m = sbi->dev_cache;
	unsigned long devpages = static_cast<unsigned long>(bdev_size_bytes(sbi->bd) / CRAMFS_PAGE);
	page* pages[BLKS_PER_BUF] = {};
	for (unsigned i = 0; i < BLKS_PER_BUF; i++) {
		unsigned long idx = blocknr + i;
		if (idx >= devpages)
			continue;
		page* p = read_cache_page(m, idx, device_page_fill, nullptr);
		if (IS_ERR(p))
			continue;
		if (!page_test(p, PAGE_UPTODATE)) {
			put_page(p);
			continue;
		}
		pages[i] = p;
	}
	unsigned b = next_buffer;
	next_buffer ^= 1;
	buffer_dev[b] = sb;
	buffer_blocknr[b] = blocknr;
	u8* data = read_buffers[b];
	for (unsigned i = 0; i < BLKS_PER_BUF; i++) {
		if (pages[i]) {
			void* k = kmap(pages[i]);
			memcpy(data + i * CRAMFS_PAGE, k, CRAMFS_PAGE);
			kunmap(pages[i]);
			put_page(pages[i]);
		} else {
			memset(data + i * CRAMFS_PAGE, 0, CRAMFS_PAGE);
		}
	}
	return data + off;
}

void invalidate_read_buffers(superblock* sb) __must_hold(&read_mutex)
{
	for (int i = 0; i < 2; i++)
		if (buffer_dev[i] == sb || !sb) {
			buffer_dev[i] = nullptr;
			buffer_blocknr[i] = BAD_BLOCK;
		}
}

// --- inodes ---------------------------------------------------------------------------------

extern const super_ops cramfs_ops;
extern const inode_operations cramfs_dir_inode_operations;
extern const file_ops cramfs_directory_operations;
extern const mapping_ops cramfs_aops;

unsigned long cramfs_ino(const cramfs_inode_rec& r)
{
	return rec_offset(r) && rec_size(r) ? rec_offset(r) << 2 : 1;
}

struct inode_match {
	const cramfs_inode_rec* rec;
	unsigned long ino;
};

int cramfs_inode_test(inode* ino, void* data)
{
	auto* m = static_cast<inode_match*>(data);
	return m->ino != 1 && ino->i_ino == m->ino;
}

void cramfs_inode_set(inode* ino, const cramfs_inode_rec& r, unsigned long nr)
{
	ino->i_ino = nr;
	ino->i_mode = rec_mode(r);
	ino->i_uid = rec_uid(r);
	ino->i_gid = rec_gid(r);
	ino->i_size = rec_size(r);
	ino->i_blocks = (static_cast<u64>(rec_size(r)) - 1) / 512 + 1;
	ino->i_atime = ino->i_mtime = ino->i_ctime = timespec{ 0, 0 };
	ino->i_nlink = 1;
	ino->i_private = reinterpret_cast<void*>(static_cast<unsigned long>(rec_offset(r)) << 2);
	switch (ino->i_mode & S_IFMT) {
	case S_IFREG:
		ino->i_fops = &generic_ro_fops;
		ino->i_data.a_ops = &cramfs_aops;
		break;
	case S_IFDIR:
		ino->i_ops = &cramfs_dir_inode_operations;
		ino->i_fops = &cramfs_directory_operations;
		break;
	case S_IFLNK:
		ino->i_ops = &page_symlink_inode_operations;
		ino->i_data.a_ops = &cramfs_aops;
		break;
	default:
		ino->i_size = 0;
		ino->i_blocks = 0;
		// The size field holds the device: major in bits 8-15, minor in 0-7.
		init_special_inode(ino, ino->i_mode, MKDEV((rec_size(r) >> 8) & 0xff, rec_size(r) & 0xff));
		break;
	}
}

inode* cramfs_inode_get(superblock* sb, const cramfs_inode_rec& r)
{
	unsigned long nr = cramfs_ino(r);
	inode_match m = { &r, nr };
	if (nr != 1)
		if (inode* ino = ilookup5(sb, nr, cramfs_inode_test, &m))
			return ino;
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	cramfs_inode_set(ino, r, nr);
	// Inode number 1 is shared by every empty file and device: such inodes
	// are never found in the cache, each use builds its own.
	if (nr != 1)
		__insert_inode_hash(ino, nr);
	return ino;
}

u32 inode_offset(inode* ino) { return static_cast<u32>(reinterpret_cast<unsigned long>(ino->i_private)); }

// --- directories ------------------------------------------------------------------------------

// The trimmed length of a stored name (0: all zero, corrupt).
int trimmed(const char* name, int namelen)
{
	while (namelen > 0 && !name[namelen - 1])
		namelen--;
	return namelen;
}

// A stored name no directory may list: a zero byte or a slash inside it,
// or "." or "..".  Only a damaged image has one, and handed out it names
// another file or the directory itself: "\0ub" reads as "", so a tree
// walk that descends into it lists the same directory for ever.
bool listable_name(const char* name, int namelen)
{
	if (namelen <= 2 && name[0] == '.' && (namelen == 1 || name[1] == '.'))
		return false;
	for (int i = 0; i < namelen; i++)
		if (!name[i] || name[i] == '/')
			return false;
	return true;
}

int cramfs_dir_list(file* f, void* dirent, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	superblock* sb = dir->i_sb;
	if (f->f_pos >= dir->i_size)
		return 0;
	loff_t offset = f->f_pos;
	if (offset & 3)
		return -EINVAL;
	char* buf = static_cast<char*>(kmalloc(CRAMFS_MAXPATHLEN, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	while (offset < dir->i_size) {
		unsigned long nextoffset;
		unsigned long ino;
		unsigned mode;
		int namelen;
		{
			mutex_guard g(&read_mutex);
			auto* de = static_cast<cramfs_inode_rec*>(cramfs_image_read(sb, inode_offset(dir) + static_cast<u32>(offset),
				sizeof(cramfs_inode_rec) + CRAMFS_MAXPATHLEN));
			cramfs_inode_rec r = *de;
			namelen = static_cast<int>(rec_namelen(r));
			memcpy(buf, reinterpret_cast<char*>(de + 1), static_cast<size_t>(namelen));
			ino = cramfs_ino(r);
			mode = rec_mode(r);
		}
		nextoffset = static_cast<unsigned long>(offset) + sizeof(cramfs_inode_rec) + static_cast<unsigned>(namelen);
		namelen = trimmed(buf, namelen);
		if (!namelen || !listable_name(buf, namelen)) {
			kfree(buf);
			return -EIO;
		}
		if (filldir(dirent, buf, namelen, offset, ino, mode >> 12) < 0)
			break;
		offset = static_cast<loff_t>(nextoffset);
		f->f_pos = offset;
	}
	kfree(buf);
	return 0;
}

dentry* cramfs_name_lookup(inode* dir, dentry* d, path_walk_state*)
{
	superblock* sb = dir->i_sb;
	bool sorted = CRAMFS_SB(sb)->flags & CRAMFS_FLAG_SORTED_DIRS;
	unsigned offset = 0;
	int want = static_cast<int>(d->d_name.len);
	const char* wname = d->d_name.name;
	inode* found = nullptr;
	{
		mutex_guard g(&read_mutex);
		while (offset < dir->i_size) {
			auto* de = static_cast<cramfs_inode_rec*>(cramfs_image_read(sb, inode_offset(dir) + offset,
				sizeof(cramfs_inode_rec) + CRAMFS_MAXPATHLEN));
			cramfs_inode_rec r = *de;
			const char* name = reinterpret_cast<const char*>(de + 1);
			int namelen = static_cast<int>(rec_namelen(r));
			offset += sizeof(cramfs_inode_rec) + static_cast<unsigned>(namelen);
			// Quick check that the name is roughly the right length.
			if (((want + 3) & ~3) != namelen)
				continue;
			namelen = trimmed(name, namelen);
			if (!namelen)
				return ERR_PTR<dentry>(-EIO);
			if (sorted && static_cast<u8>(wname[0]) < static_cast<u8>(name[0]))
				break;
			if (namelen != want)
				continue;
			int cmp = memcmp(wname, name, static_cast<size_t>(want));
			if (cmp > 0)
				continue;
			if (!cmp) {
				found = cramfs_inode_get(sb, r);
				if (!found)
					return ERR_PTR<dentry>(-ENOMEM);
				// A directory already named elsewhere would make the tree a
				// graph (an image can make a directory its own child): walks
				// of it would never end.
				if (S_ISDIR(found->i_mode)) {
					if (dentry* alias = d_find_alias(found)) {
						dput(alias);
						g.unlock();
						printk(KERN_ERR "cramfs: directory %.*s is linked twice\n", want, wname);
						iput(found);
						return ERR_PTR<dentry>(-EIO);
					}
				}
				break;
			}
			if (sorted)
				break;
		}
	}
	d_add(d, found);
	return nullptr;
}

// --- file pages ------------------------------------------------------------------------------

int cramfs_page_read(file*, page* p)
{
	inode* ino = p->mapping_ptr->host;
	superblock* sb = ino->i_sb;
	u32 maxblock = static_cast<u32>((ino->i_size + CRAMFS_PAGE - 1) / CRAMFS_PAGE);
	int bytes_filled = 0;
	void* pgdata = kmap(p);
	if (p->index < maxblock) {
		u32 blkptr_offset = inode_offset(ino) + static_cast<u32>(p->index) * 4;
		u32 start_offset = inode_offset(ino) + maxblock * 4;
		mutex_guard g(&read_mutex);
		if (p->index)
			start_offset = *static_cast<u32*>(cramfs_image_read(sb, blkptr_offset - 4, 4));
		u32 end_offset = *static_cast<u32*>(cramfs_image_read(sb, blkptr_offset, 4));
		// An end below the start is as corrupt as a block too long: a
		// length taken blindly from end - start would be huge.
		if (end_offset < start_offset || end_offset - start_offset > MAX_COMPRESSED) {
			printk(KERN_ERR "cramfs: bad compressed blocksize %u\n", end_offset - start_offset);
		} else if (end_offset != start_offset) {
			u32 len = end_offset - start_offset;
			bytes_filled = cramfs_block_inflate(pgdata, CRAMFS_PAGE,
				cramfs_image_read(sb, start_offset, len), static_cast<int>(len),
				start_offset, static_cast<u32>(p->index) * CRAMFS_PAGE);
		}
	}
	memset(static_cast<u8*>(pgdata) + bytes_filled, 0, PAGE_CACHE_SIZE - static_cast<unsigned>(bytes_filled));
	kunmap(p);
	page_set(p, PAGE_UPTODATE);
	unlock_page(p);
	return 0;
}

// --- the superblock --------------------------------------------------------------------------

int cramfs_super_fill_info(superblock* sb, int silent);

int cramfs_super_fill(superblock* sb, void*, int silent)
{
	sb->s_flags |= MF_RDONLY;
	auto* sbi = kzalloc_obj<cramfs_sb_info>(GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sbi->bd = sb->s_bdev;
	sbi->dev_cache = bdev_mapping(sb->s_bdev);
	sb->s_fs_info = sbi;
	int err = cramfs_super_fill_info(sb, silent);
	if (err) {
		// Without a root the shutdown does not release the record.
		kfree(sbi);
		sb->s_fs_info = nullptr;
	}
	return err;
}

int cramfs_super_fill_info(superblock* sb, int silent)
{
	cramfs_sb_info* sbi = CRAMFS_SB(sb);
	cramfs_super_rec super;
	{
		mutex_guard g(&read_mutex);
		invalidate_read_buffers(sb);
		memcpy(&super, cramfs_image_read(sb, 0, sizeof(super)), sizeof(super));
		if (super.magic != CRAMFS_MAGIC) {
			if (super.magic == CRAMFS_MAGIC_WEND) {
				if (!silent)
					printk(KERN_ERR "cramfs: wrong endianess\n");
				return -EINVAL;
			}
			// A boot sector may come first.
			memcpy(&super, cramfs_image_read(sb, 512, sizeof(super)), sizeof(super));
			if (super.magic != CRAMFS_MAGIC) {
				if (!silent)
					printk(KERN_ERR "%s", super.magic == CRAMFS_MAGIC_WEND ? "cramfs: wrong endianess\n"
											  : "cramfs: wrong magic\n");
				return -EINVAL;
			}
		}
	}
	if (super.flags & ~CRAMFS_SUPPORTED_FLAGS) {
		printk(KERN_ERR "cramfs: unsupported filesystem features\n");
		return -EINVAL;
	}
	if (!S_ISDIR(rec_mode(super.root))) {
		printk(KERN_ERR "cramfs: root is not a directory\n");
		return -EINVAL;
	}
	if (super.flags & CRAMFS_FLAG_FSID_VERSION_2) {
		sbi->size = super.size;
		sbi->blocks = super.fsid_blocks;
		sbi->files = super.fsid_files;
	} else {
		sbi->size = 1u << 28;
		sbi->blocks = 0;
		sbi->files = 0;
	}
	sbi->magic = super.magic;
	sbi->flags = super.flags;
	unsigned long root_offset = static_cast<unsigned long>(rec_offset(super.root)) << 2;
	if (!root_offset) {
		printk(KERN_INFO "cramfs: empty filesystem");
	} else if (!(super.flags & CRAMFS_FLAG_SHIFTED_ROOT_OFFSET) &&
		   root_offset != sizeof(cramfs_super_rec) && root_offset != 512 + sizeof(cramfs_super_rec)) {
		printk(KERN_ERR "cramfs: bad root offset %lu\n", root_offset);
		return -EINVAL;
	}
	sb->s_ops = &cramfs_ops;
	sb->s_magic = CRAMFS_MAGIC;
	sb->s_blocksize = CRAMFS_PAGE;
	sb->s_blocksize_bits = 12;
	inode* root = cramfs_inode_get(sb, super.root);
	if (!root)
		return -EINVAL;
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		iput(root);
		return -EINVAL;
	}
	return 0;
}

int cramfs_fs_statfs(dentry* d, fs_statistics* buf)
{
	cramfs_sb_info* sbi = CRAMFS_SB(d->d_sb);
	*buf = {};
	buf->f_type = static_cast<long>(CRAMFS_MAGIC);
	buf->f_bsize = CRAMFS_PAGE;
	buf->f_blocks = sbi->blocks;
	buf->f_files = sbi->files;
	buf->f_namelen = CRAMFS_MAXPATHLEN;
	return 0;
}

int cramfs_fs_remount(superblock*, unsigned* flags, char*)
{
	*flags |= MF_RDONLY;
	return 0;
}

// Empty files and devices (inode number 1) go at once.
void cramfs_inode_drop(inode* ino)
{
	if (ino->i_ino == 1)
		generic_delete_inode(ino);
	else
		generic_drop_inode(ino);
}

// A read-only filesystem: the device is opened for reading only.
int cramfs_mount(fs_type* type, unsigned flags, const char* dev_name, void* data, vfsmount* mnt)
{
	return get_sb_bdev(type, flags | MF_RDONLY, dev_name, data, cramfs_super_fill, mnt);
}

void cramfs_super_release(superblock* sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

fs_type cramfs_fs_type = { .fs_name = "cramfs", .fs_flags = FST_REQUIRES_DEV, .get_sb = cramfs_mount,
	.kill_super = kill_block_super };

const super_ops cramfs_ops = {
	.drop_inode = cramfs_inode_drop,
	.sb_release = cramfs_super_release,
	.statfs = cramfs_fs_statfs,
	.sb_remount = cramfs_fs_remount,
};

const inode_operations cramfs_dir_inode_operations = {
	.lookup = cramfs_name_lookup,
};

const file_ops cramfs_directory_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = cramfs_dir_list,
};

const mapping_ops cramfs_aops = {
	.readpage = cramfs_page_read,
};

int __init cramfs_register()
{
	int err = cramfs_inflate_init();
	if (err)
		return err;
	err = register_filesystem(&cramfs_fs_type);
	if (err)
		cramfs_inflate_exit();
	return err;
}
fs_initcall(cramfs_register);

} // namespace
