// hugetlbfs: a memory filesystem whose files are made of huge pages of the
// pool, allocated at fault time and reserved when a mapping is made.
// Files are only written through mappings (or sized by truncation); a
// mount may limit the huge pages and inodes it uses.  An internal mount
// serves System V segments created with the huge-page flag.
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/hugetlb.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/parser.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

namespace {

// One per mount, hung on s_fs_info. The max fields are set once by hugetlbfs_super_fill, so they
// are tested without the lock; the free counts change under stat_lock, and only when the matching
// max is not -1. Inodes are counted by hugetlbfs_inode_alloc and hugetlbfs_inode_free, huge pages
// by hugetlbfs_quota_charge and hugetlbfs_quota_release.
struct hugetlbfs_sb_info {
	long max_blocks, free_blocks;   // huge pages; -1 unlimited
	long max_inodes, free_inodes;   // -1 unlimited
	spinlock_t stat_lock;
	hstate* pool;
};

hugetlbfs_sb_info* HUGETLBFS_SB(superblock* sb) { return static_cast<hugetlbfs_sb_info*>(sb->s_fs_info); }

kmem_cache* hugetlbfs_inode_cachep;
// Stays null when there is no default pool or the mount failed; hugetlbfs_create_shm_file tests
// for that.
vfsmount* hugetlbfs_internal_mnt;

// There is no store behind these pages: nothing to read ahead, and dirty pages are neither
// accounted nor written back.
backing_dev_info hugetlbfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB,
	.unplug_io_fn = default_unplug_io_fn,
};

// Declared ahead because hugetlbfs_inode_new and hugetlbfs_super_fill take the tables' addresses,
// while the tables themselves need the functions in between.
extern const super_ops hugetlbfs_ops;
extern const inode_operations hugetlbfs_dir_inode_operations;
extern const inode_operations hugetlbfs_inode_operations;
extern const file_ops hugetlbfs_file_operations;
extern const mapping_ops hugetlbfs_aops;

hstate* pool_of(inode* ino) { return HUGETLBFS_SB(ino->i_sb)->pool; }

// --- inodes ------------------------------------------------------------------------------

inode* hugetlbfs_inode_alloc(superblock* sb)
{
	// The count is taken before the allocation and given back if that fails: GFP_KERNEL may sleep,
	// which is not allowed under stat_lock. Taking it first also means two callers cannot both use
	// the last free inode.
	hugetlbfs_sb_info* sbi = HUGETLBFS_SB(sb);
	if (sbi && sbi->max_inodes >= 0) {
		spin_guard g(&sbi->stat_lock);
		if (!sbi->free_inodes)
			return nullptr;
		sbi->free_inodes--;
	}
	auto* ino = kmem_cache_alloc_obj<inode>(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (!ino && sbi && sbi->max_inodes >= 0) {
		spin_guard g(&sbi->stat_lock);
		sbi->free_inodes++;
	}
	return ino;
}

void hugetlbfs_inode_free(inode* ino)
{
	// Mirror of hugetlbfs_inode_alloc: the inode's superblock must still carry its record here, or
	// the count is not given back.
	hugetlbfs_sb_info* sbi = HUGETLBFS_SB(ino->i_sb);
	if (sbi && sbi->max_inodes >= 0) {
		spin_guard g(&sbi->stat_lock);
		sbi->free_inodes++;
	}
	kmem_cache_free(hugetlbfs_inode_cachep, ino);
}

// Drops every page of the cache from huge page `start` on, and gives back
// their reservations.
void hugetlbfs_pages_truncate(inode* ino, loff_t lstart)
{
	hstate* h = pool_of(ino);
	mapping* m = &ino->i_data;
	// Cache indexes on this filesystem count huge pages, not small ones: with 2 MB pages, an
	// lstart of 4 MB gives index 2.
	unsigned long start = static_cast<unsigned long>(lstart >> huge_page_shift(h));
	unsigned long next = start;
	long freed = 0;
	for (;;) {
		page* batch[14];
		unsigned n = page_cache_gang_lookup(m, next, 14, batch);
		if (!n) {
			// An empty lookup ends the work only if it began at start. Otherwise the scan goes
			// round once more, to catch pages added behind it. With start 2 and pages 2, 3 and 7,
			// next runs 3, 4, 8; the lookup from 8 finds nothing, the one from 2 confirms it, and
			// the loop ends.
			if (next == start)
				break;
			next = start;
			continue;
		}
		for (unsigned i = 0; i < n; i++) {
			page* p = batch[i];
			lock_page(p);
			// Skips over holes, so that next always ends one past the last page handled.
			if (p->index > next)
				next = p->index;
			next++;
			// The contents are being thrown away: with both bits cleared, nobody still holding the
			// page takes it for valid data or for something to write.
			page_clear(p, PAGE_DIRTY);
			page_clear(p, PAGE_UPTODATE);
			page_cache_delete_page(p);
			// The lookup's reference is still held, so the page stays allocated through
			// unlock_page; it must be the last one dropped.
			put_page(p);      // the cache's reference
			unlock_page(p);
			freed++;
			put_page(p);      // the lookup's
		}
		cond_resched();
	}
	// Truncation to zero must leave the cache empty.
	BUG_ON(!lstart && m->nrpages);
	// Both figures are in huge pages: the first index cut off, and how many pages were really
	// there. The two differ when part of the range was reserved but never faulted in.
	hugetlb_release_reservation(ino, static_cast<long>(start), freed);
}

void hugetlbfs_inode_delete(inode* ino)
{
	// A link's text is an ordinary page; files hold huge pages only.
	if (S_ISREG(ino->i_mode))
		hugetlbfs_pages_truncate(ino, 0);
	else
		truncate_inode_pages(&ino->i_data, 0);
	// Comes last: the cache has to be empty before the inode is torn down.
	clear_inode(ino);
}

void hugetlbfs_inode_drop(inode* ino)
{
	// No name is left to reach the inode by, so its huge pages go back now. Files from
	// hugetlbfs_create_shm_file have no links from the start and end here on their last put.
	if (!ino->i_nlink) {
		generic_delete_inode(ino);
		return;
	}
	generic_drop_inode(ino);
}

// Every inode of the filesystem is made here, the root included. The mode must already hold the
// file type bits, as they decide which operations the inode gets. Null means no memory or no inode
// left under the mount's limit.
inode* hugetlbfs_inode_new(superblock* sb, unsigned uid, unsigned gid, unsigned mode, u32 dev)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_uid = uid;
	ino->i_gid = gid;
	ino->i_mapping->a_ops = &hugetlbfs_aops;
	ino->i_mapping->backing_dev = &hugetlbfs_backing_dev_info;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	INIT_LIST_HEAD(&ino->i_mapping->private_list);
	simple_inode_set_ops(ino, dev, &hugetlbfs_inode_operations, &hugetlbfs_file_operations, &hugetlbfs_dir_inode_operations);
	return ino;
}

// --- directories -------------------------------------------------------------------------------

int hugetlbfs_node_make(inode* dir, dentry* d, int mode, u32 dev)
{
	unsigned gid = current_fsgid();
	unsigned m = static_cast<unsigned>(mode);
	// In a setgid directory new entries take the directory's group, and subdirectories take the
	// bit too, so the rule carries on down the tree.
	if (dir->i_mode & S_ISGID) {
		gid = dir->i_gid;
		if (S_ISDIR(m))
			m |= S_ISGID;
	}
	inode* ino = hugetlbfs_inode_new(dir->i_sb, current_fsuid(), gid, m, dev);
	// A used-up nr_inodes limit and a failed allocation look the same here; both are reported as
	// no space.
	if (!ino)
		return -ENOSPC;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(d, ino);
	// The entry exists only in the dentry cache, with no disk copy to look it up from again. This
	// extra reference pins it until it is removed or the filesystem is unmounted.
	dget(d);
	return 0;
}

int hugetlbfs_dir_make(inode* dir, dentry* d, int mode)
{
	int err = hugetlbfs_node_make(dir, d, mode | S_IFDIR, 0);
	// The new directory's ".." counts as a link to its parent.
	if (!err)
		dir->i_nlink++;
	return err;
}

int hugetlbfs_file_create(inode* dir, dentry* d, int mode, path_walk_state*) { return hugetlbfs_node_make(dir, d, mode | S_IFREG, 0); }

int hugetlbfs_link_make(inode* dir, dentry* d, const char* target)
{
	unsigned gid = (dir->i_mode & S_ISGID) ? dir->i_gid : current_fsgid();
	inode* ino = hugetlbfs_inode_new(dir->i_sb, current_fsuid(), gid, S_IFLNK | 0777, 0);
	if (!ino)
		return -ENOSPC;
	// The link's text lives in an ordinary page of its cache.
	ino->i_mapping->a_ops = &hugetlbfs_aops;
	// The length includes the terminating zero. The text goes in through
	// hugetlbfs_page_write_begin and hugetlbfs_page_write_end, which accept the inode because its
	// mode says link.
	int err = page_symlink(ino, target, static_cast<int>(strlen(target)) + 1);
	if (err) {
		// The inode is not attached to the entry yet, so this put is the last and frees it.
		iput(ino);
		return err;
	}
	d_instantiate(d, ino);
	dget(d);
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	return 0;
}

// --- files ----------------------------------------------------------------------------------

int hugetlbfs_page_read(file*, page* p)
{
	// A readpage method gets its page locked and must unlock it, even when it fails.
	unlock_page(p);
	return -EINVAL;
}

int hugetlbfs_page_dirty_set(page* p)
{
	// The dirty state of a huge page is kept on its head page only, whichever small page was
	// touched.
	page_set(compound_head(p), PAGE_DIRTY);
	return 0;
}

// Symbolic links are the only writes through the cache.
int hugetlbfs_page_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	if (S_ISLNK(m->host->i_mode))
		return simple_write_begin(f, m, pos, len, flags, pagep, fsdata);
	return -EINVAL;
}

int hugetlbfs_page_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	// hugetlbfs_page_write_begin refuses everything but links, so no other inode can have a write
	// to finish.
	BUG_ON(!S_ISLNK(m->host->i_mode));
	return simple_write_end(f, m, pos, len, copied, p, fsdata);
}

int link_readpage(file* f, page* p)
{
	// Links and regular files share hugetlbfs_aops, so the host's mode decides. Only a link's page
	// can be filled this way; read(2) on a regular file goes through hugetlbfs_file_read instead.
	if (S_ISLNK(p->mapping_ptr->host->i_mode))
		return simple_readpage(f, p);
	return hugetlbfs_page_read(f, p);
}

int hugetlbfs_attr_set(dentry* d, inode_attr_change* attr)
{
	inode* ino = d->d_inode;
	hstate* h = pool_of(ino);
	int err = inode_change_ok(ino, attr);
	if (err)
		return err;
	if (attr->valid & CHG_SIZE) {
		loff_t size = attr->new_size;
		// Sizes must be whole huge pages. With 2 MB pages, 3 MB leaves a remainder of 1 MB and is
		// refused, while 4 MB leaves none.
		if (size & ~static_cast<loff_t>(h->mask))
			return -EINVAL;
		if (S_ISREG(ino->i_mode)) {
			ino->i_size = size;
			// Every mapping from the new end on loses its entries.
			mapping* m = ino->i_mapping;
			// In small pages, the unit of vm_file_pgoff and of the mapping tree, unlike the
			// huge-page indexes of the cache.
			unsigned long pgoff = static_cast<unsigned long>(size >> PAGE_SHIFT);
			vm_area_struct* hits[32];
			int n = 0;
			{
				preempt_guard g;
				prio_tree_iter it;
				prio_tree_iter_init(&it, &m->i_mmap, pgoff, ~0ul);
				for (vm_area_struct* v = vma_prio_iter_next(nullptr, &it); v && n < 32;
					v = vma_prio_iter_next(v, &it))
					hits[n++] = v;
			}
			for (int i = 0; i < n; i++) {
				vm_area_struct* v = hits[i];
				// A mapping that starts at or past the new end is cleared from its beginning. One
				// that straddles it keeps its front: for a mapping of file offset 0 cut to 4 MB,
				// with 4 KB small pages, pgoff is 1024 and from is vm_begin plus 4 MB.
				unsigned long from = v->vm_begin;
				if (v->vm_file_pgoff < pgoff)
					from += (pgoff - v->vm_file_pgoff) << PAGE_SHIFT;
				if (from < v->vm_limit)
					hugetlb_unmap_range(v, from, v->vm_limit, nullptr);
			}
			hugetlbfs_pages_truncate(ino, size);
		}
		// The size has been dealt with above; inode_setattr must see only the other attributes,
		// not apply a size change of its own.
		attr->valid &= ~CHG_SIZE;
	}
	return inode_setattr(ino, attr);
}

int hugetlbfs_file_map(file* f, vm_area_struct* v)
{
	inode* ino = f->f_path.dentry->d_inode;
	hstate* h = pool_of(ino);
	v->vm_flags |= VM_HUGE_PAGES | VM_KEEP_RESIDENT;
	v->vm_ops = &hugetlb_vm_ops;
	// The offset is in small pages and must fall on a huge page boundary. With order 9, the low
	// nine bits must be zero: 512 passes, 100 does not.
	if (v->vm_file_pgoff & ((1ul << h->order) - 1))
		return -EINVAL;
	// Keeps the reservation and the size update together, and keeps the size still for
	// hugetlbfs_file_read, which takes the same mutex.
	mutex_guard g(&ino->i_mutex);
	if (!(f->f_flags & O_NOATIME))
		ino->i_atime = current_fs_time(ino->i_sb);
	// This is the file offset where the mapping ends, not its length: 4 MB mapped at file offset 2
	// MB gives 6 MB.
	loff_t len = static_cast<loff_t>(v->vm_limit - v->vm_begin) + (static_cast<loff_t>(v->vm_file_pgoff) << PAGE_SHIFT);
	// Reserves the huge page indexes from the mapping's first up to, not including, its end; in
	// the 6 MB example with 2 MB pages, 1 to 3. A shortage thus fails the mmap call rather than a
	// later fault.
	if (hugetlb_take_reservation(ino, static_cast<long>(v->vm_file_pgoff >> h->order),
		    static_cast<long>(len >> huge_page_shift(h)), v, v->vm_flags))
		return -ENOMEM;
	// A writable mapping past the end grows the file; a read-only one does not. This follows the
	// reservation, so a refused mapping leaves the size alone.
	if ((v->vm_flags & VM_PERM_WRITE) && ino->i_size < len)
		ino->i_size = len;
	return 0;
}

// Copies straight from the cached huge pages, one huge page per round, and gives zeros for those
// never faulted in. The mutex is held throughout, so one size serves the whole call.
ssize_t hugetlbfs_file_read(file* f, user_ptr<char> buf, size_t n, loff_t* ppos)
{
	inode* ino = f->f_path.dentry->d_inode;
	hstate* h = pool_of(ino);
	mapping* m = ino->i_mapping;
	unsigned long hsize = huge_page_size(h);
	mutex_guard g(&ino->i_mutex);
	loff_t size = ino->i_size;
	if (!n || !size || *ppos >= size)
		return 0;
	unsigned long index = static_cast<unsigned long>(*ppos >> huge_page_shift(h));
	unsigned long offset = static_cast<unsigned long>(*ppos & (hsize - 1));
	// Index of the page with the last byte. Size is not zero here, so the subtraction cannot wrap.
	unsigned long end_index = static_cast<unsigned long>((size - 1) >> huge_page_shift(h));
	ssize_t done = 0;
	int err = 0;
	for (;;) {
		if (index > end_index)
			break;
		unsigned long nr = hsize;
		if (index == end_index) {
			// Valid bytes in the last page. Taking 1 off first makes a full page come out as
			// hsize, not 0: with 2 MB pages, a size of 4 MB gives 2 MB and a size of 5 MB gives 1
			// MB.
			nr = static_cast<unsigned long>(((size - 1) & (hsize - 1)) + 1);
			// Also keeps the unsigned subtraction below from wrapping.
			if (nr <= offset)
				break;
		}
		nr -= offset;
		if (nr > n)
			nr = n;
		page* p = find_get_page(m, index);
		unsigned long copied = 0;
		// A hole reads as zeros without allocating a page. If the clearing faults, none of this
		// stretch is counted.
		if (!p) {
			if (clear_user(buf + done, nr))
				err = -EFAULT;
			else
				copied = nr;
		} else {
			// Small page by small page through the huge page.
			while (copied < nr) {
				// Each small page is mapped by itself. With 4 KB pages, at = 0x2345 is small page
				// 2, byte 0x345, and the chunk is at most the 0xcbb bytes left in it.
				unsigned long at = offset + copied;
				page* sub = p + (at >> PAGE_SHIFT);
				unsigned long in = at & (PAGE_SIZE - 1);
				unsigned long chunk = PAGE_SIZE - in;
				if (chunk > nr - copied)
					chunk = nr - copied;
				char* k = static_cast<char*>(kmap(sub));
				unsigned long left = copy_to_user(buf + done + copied, k + in, chunk);
				kunmap(sub);
				// Bytes copied before a fault still count, for both the result and the file
				// position.
				copied += chunk - left;
				if (left) {
					err = -EFAULT;
					break;
				}
			}
			put_page(p);
		}
		done += static_cast<ssize_t>(copied);
		n -= copied;
		offset += copied;
		// When offset reaches the huge page size it carries into index and drops back to 0;
		// otherwise index stays and the next read resumes inside the same page.
		index += offset >> huge_page_shift(h);
		offset &= hsize - 1;
		if (err || !n)
			break;
	}
	*ppos = (static_cast<loff_t>(index) << huge_page_shift(h)) + offset;
	// An error is returned only when nothing was copied; otherwise the caller gets the short
	// count.
	return done ? done : err;
}

// --- mounting -----------------------------------------------------------------------------

struct mount_config {
	long nr_blocks, nr_inodes;
	unsigned uid, gid;
	unsigned mode;
	hstate* pool;
};

// What the option actions work on: the record and the size, which is
// worked out once the page size is known.
struct hugetlbfs_parse {
	mount_config* c;
	unsigned long long size = 0;
	bool have_size = false, percent = false;
};
using hugetlbfs_row = option_row<hugetlbfs_parse, int>;

int bad_value(option_word& w)
{
	printk(KERN_ERR "hugetlbfs: Bad value '%s' for mount option '%s'\n", w.args[0].start, w.text);
	return -EINVAL;
}

// memparse reports no error and gives 0 for text without a number, which would otherwise pass as a
// limit of zero.
bool starts_with_digit(const option_word& w) { return *w.args[0].start >= '0' && *w.args[0].start <= '9'; }

// uid= (arg 0), gid= (arg 1).
int hugetlbfs_owner(hugetlbfs_parse& x, option_word& w, const int& which)
{
	int v;
	if (match_int(&w.args[0], &v))
		return bad_value(w);
	(which ? x.c->gid : x.c->uid) = static_cast<unsigned>(v);
	return 0;
}

int hugetlbfs_mode(hugetlbfs_parse& x, option_word& w, const int&)
{
	int v;
	if (match_octal(&w.args[0], &v))
		return bad_value(w);
	// Keeps the permission and sticky bits only: mode=4755 becomes 0755.
	x.c->mode = static_cast<unsigned>(v) & 01777;
	return 0;
}

int hugetlbfs_size(hugetlbfs_parse& x, option_word& w, const int&)
{
	if (!starts_with_digit(w))
		return bad_value(w);
	char* end;
	// Only noted here, as bytes or as a percentage; parse_options turns it into huge pages.
	x.size = memparse(w.args[0].start, &end);
	x.percent = *end == '%';
	x.have_size = true;
	return 0;
}

int hugetlbfs_nr_inodes(hugetlbfs_parse& x, option_word& w, const int&)
{
	if (!starts_with_digit(w))
		return bad_value(w);
	x.c->nr_inodes = static_cast<long>(memparse(w.args[0].start, nullptr));
	return 0;
}

int hugetlbfs_pagesize(hugetlbfs_parse& x, option_word& w, const int&)
{
	unsigned long ps = static_cast<unsigned long>(memparse(w.args[0].start, nullptr));
	x.c->pool = hugetlb_state_for_size(ps);
	if (!x.c->pool) {
		printk(KERN_ERR "hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
		return -EINVAL;
	}
	return 0;
}

int hugetlbfs_unknown(hugetlbfs_parse&, option_word& w)
{
	printk(KERN_ERR "hugetlbfs: Bad mount option: \"%s\"\n", w.text);
	return -EINVAL;
}

// The last column is handed to the action as its argument; only hugetlbfs_owner uses it, to tell
// uid from gid.
constexpr hugetlbfs_row hugetlbfs_rows[] = {
	{ "size=%s", hugetlbfs_size, 0 }, { "nr_inodes=%s", hugetlbfs_nr_inodes, 0 }, { "mode=%o", hugetlbfs_mode, 0 },
	{ "uid=%u", hugetlbfs_owner, 0 }, { "gid=%u", hugetlbfs_owner, 1 }, { "pagesize=%s", hugetlbfs_pagesize, 0 },
};

int parse_options(char* options, mount_config* c)
{
	hugetlbfs_parse x{ c };
	int r = options_parse(options, x, hugetlbfs_unknown, hugetlbfs_rows);
	if (r < 0)
		return r;
	// Done after all options are read, so size= may come before pagesize=. The limit is rounded
	// down to whole huge pages: with 2 MB pages, size=5M gives 2, and size=25% of a pool of 10 is
	// 2.5 pages' worth of bytes, so also 2. A percentage is taken of the pool as it is now; later
	// resizing does not move the limit.
	if (x.have_size && c->pool) {
		unsigned shift = huge_page_shift(c->pool);
		if (x.percent) {
			x.size <<= shift;
			x.size *= c->pool->pool_target;
			x.size /= 100;
		}
		c->nr_blocks = static_cast<long>(x.size >> shift);
	}
	return 0;
}

int hugetlbfs_super_fill(superblock* sb, void* data, int)
{
	// Keeps the text for show_options. This comes before parsing, and the internal kind of mount,
	// marked MF_NOUSER, is left out.
	if (data && !(sb->s_flags & MF_NOUSER) && save_mount_options(sb, static_cast<char*>(data)))
		return -ENOMEM;
	// Defaults that stand when an option is absent: no limits, the mounter's ids, and the default
	// pool.
	mount_config c = { -1, -1, current_fsuid(), current_fsgid(), 0755, hugetlb_default_state() };
	if (!c.pool)
		return -ENOMEM;
	// The value texts are parsed in place: a copy keeps the shown options.
	char* copy = data ? kstrdup(static_cast<char*>(data), GFP_KERNEL) : nullptr;
	if (data && !copy)
		return -ENOMEM;
	int err = parse_options(copy, &c);
	kfree(copy);
	if (err)
		return err;
	auto* sbi = kzalloc_obj<hugetlbfs_sb_info>(GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sbi->max_blocks = sbi->free_blocks = c.nr_blocks;
	sbi->max_inodes = sbi->free_inodes = c.nr_inodes;
	sbi->pool = c.pool;
	spin_lock_init(&sbi->stat_lock);
	// The record and s_ops must be in place before the root inode is made, because inode
	// allocation goes through them and counts the root against nr_inodes.
	sb->s_fs_info = sbi;
	sb->s_maxbytes = (1ull << 43) - 1;
	sb->s_blocksize = static_cast<unsigned>(huge_page_size(c.pool));
	sb->s_blocksize_bits = static_cast<u8>(huge_page_shift(c.pool));
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_ops = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	inode* root = hugetlbfs_inode_new(sb, c.uid, c.gid, S_IFDIR | c.mode, 0);
	if (root) {
		sb->s_root = d_alloc_root(root);
		if (sb->s_root)
			return 0;
		// The put comes before the record is freed, as releasing the inode still updates its
		// counts.
		iput(root);
	}
	// Cleared so that a later hugetlbfs_super_release finds null, which kfree ignores, rather than
	// a freed record.
	sb->s_fs_info = nullptr;
	kfree(sbi);
	return -ENOMEM;
}

int hugetlbfs_fs_statfs(dentry* d, fs_statistics* buf)
{
	hugetlbfs_sb_info* sbi = HUGETLBFS_SB(d->d_sb);
	*buf = {};
	buf->f_type = static_cast<long>(HUGETLBFS_MAGIC);
	buf->f_bsize = static_cast<long>(huge_page_size(sbi->pool));
	buf->f_namelen = NAME_MAX;
	// Without a limit on huge pages all counts stay zero, the inode counts included. The lock
	// makes the free figures belong to one moment.
	if (sbi->max_blocks >= 0) {
		spin_guard g(&sbi->stat_lock);
		buf->f_blocks = static_cast<u64>(sbi->max_blocks);
		buf->f_bavail = buf->f_bfree = static_cast<u64>(sbi->free_blocks);
		buf->f_files = static_cast<u64>(sbi->max_inodes);
		buf->f_ffree = static_cast<u64>(sbi->free_inodes);
	}
	return 0;
}

// Must not run before the last inode is gone: pool_of reads the record while files are being
// truncated.
void hugetlbfs_super_release(superblock* sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

int show_options(void* seq, vfsmount* mnt) { return generic_show_options(static_cast<seq_stream*>(seq), mnt); }

int hugetlbfs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, hugetlbfs_super_fill, mnt);
}

// kill_litter_super matches the extra dget in hugetlbfs_node_make and hugetlbfs_link_make: it
// drops the references that pin the entries.
fs_type hugetlbfs_fs_type = { .fs_name = "hugetlbfs", .get_sb = hugetlbfs_mount, .kill_super = kill_litter_super };

const super_ops hugetlbfs_ops = {
	.inode_alloc = hugetlbfs_inode_alloc,
	.destroy_inode = hugetlbfs_inode_free,
	.drop_inode = hugetlbfs_inode_drop,
	.delete_inode = hugetlbfs_inode_delete,
	.sb_release = hugetlbfs_super_release,
	.statfs = hugetlbfs_fs_statfs,
	.show_options = show_options,
};

const inode_operations hugetlbfs_dir_inode_operations = {
	.create = hugetlbfs_file_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_link_make,
	.mkdir = hugetlbfs_dir_make,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_node_make,
	.rename = simple_rename,
	.setattr = hugetlbfs_attr_set,
};

const inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_attr_set,
};

// There is no write method, so write(2) cannot fill these files. The table's address also serves
// as the mark that is_file_hugepages looks for.
const file_ops hugetlbfs_file_operations = {
	.read = hugetlbfs_file_read,
	.mmap = hugetlbfs_file_map,
	.fsync = simple_sync_file,
	.get_unmapped_area = reinterpret_cast<void*>(huge_page_area_find),
};

const mapping_ops hugetlbfs_aops = {
	.readpage = link_readpage,
	.set_page_dirty = hugetlbfs_page_dirty_set,
	.write_begin = hugetlbfs_page_write_begin,
	.write_end = hugetlbfs_page_write_end,
};

int __init hugetlbfs_register()
{
	int err = bdi_init(&hugetlbfs_backing_dev_info);
	if (err)
		return err;
	// The cache must exist before the type is registered, since a mount may ask for inodes from
	// then on.
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache", sizeof(inode), 0, 0, nullptr);
	if (!hugetlbfs_inode_cachep) {
		bdi_destroy(&hugetlbfs_backing_dev_info);
		return -ENOMEM;
	}
	err = register_filesystem(&hugetlbfs_fs_type);
	if (err)
		return err;
	// Without a pool the type stays, but the internal mount cannot exist.
	if (hugetlb_default_state()) {
		vfsmount* m = kern_mount_data(&hugetlbfs_fs_type, nullptr);
		// A failed internal mount does not fail the registration: ordinary mounts still work.
		if (!IS_ERR(m))
			hugetlbfs_internal_mnt = m;
	}
	return 0;
}
fs_initcall(hugetlbfs_register);

} // namespace

// Charges n huge pages to the mount, all or nothing: with 3 free, a charge of 4 fails and leaves
// 3, while a charge of 3 leaves 0. The test and the subtraction share one lock hold, so concurrent
// callers cannot overdraw.
int hugetlbfs_quota_charge(mapping* m, long n)
{
	hugetlbfs_sb_info* sbi = HUGETLBFS_SB(m->host->i_sb);
	if (sbi->max_blocks < 0)
		return 0;
	spin_guard g(&sbi->stat_lock);
	if (sbi->free_blocks - n < 0)
		return -ENOMEM;
	sbi->free_blocks -= n;
	return 0;
}

// Nothing caps the count at max_blocks, so callers must give back exactly what they charged.
void hugetlbfs_quota_release(mapping* m, long n)
{
	hugetlbfs_sb_info* sbi = HUGETLBFS_SB(m->host->i_sb);
	if (sbi->max_blocks < 0)
		return;
	spin_guard g(&sbi->stat_lock);
	sbi->free_blocks += n;
}

bool is_file_hugepages(const file* f) { return f->f_op == &hugetlbfs_file_operations; }

file* hugetlbfs_create_shm_file(const char* name, unsigned long size, unsigned long acct_flags)
{
	if (!hugetlbfs_internal_mnt)
		return ERR_PTR<file>(-ENOENT);
	// Any one of three is enough: the capability, membership of the hugetlb_shm_group group, or a
	// locked-memory limit above zero.
	if (!capable(CAP_IPC_LOCK) && !in_group_p(static_cast<gid_t>(hugetlb_shm_group)) &&
		!task_rlimit(current, RLIMIT_MEMLOCK))
		return ERR_PTR<file>(-EPERM);
	superblock* sb = hugetlbfs_internal_mnt->mnt_sb;
	hstate* h = HUGETLBFS_SB(sb)->pool;
	dentry* root = sb->s_root;
	u32 len = static_cast<u32>(strlen(name));
	hashed_name nm = { name, len, full_name_hash(name, len) };
	dentry* d = d_alloc(root, &nm);
	if (!d)
		return ERR_PTR<file>(-ENOMEM);
	// From here the early returns need no cleanup: held and ino_ref drop the entry and the inode
	// by themselves.
	dentry_ref held = dentry_ref::adopt(d);
	inode* ino = hugetlbfs_inode_new(sb, current_fsuid(), current_fsgid(), S_IFREG | 0777, 0);
	if (!ino)
		return ERR_PTR<file>(-ENOSPC);
	inode_ref ino_ref = inode_ref::adopt(ino);
	// The whole segment is reserved up front, from index 0 and without a mapping, so a shortage
	// shows when the segment is created.
	if (hugetlb_take_reservation(ino, 0, static_cast<long>(size >> huge_page_shift(h)), nullptr, acct_flags))
		return ERR_PTR<file>(-ENOMEM);
	// The entry takes over the inode's reference; ino stays usable below because the entry keeps
	// it alive.
	d_instantiate(d, ino_ref.release());
	ino->i_size = static_cast<loff_t>(size);
	// The file has no name in the mount. With no links, its last put deletes it and its pages
	// through hugetlbfs_inode_drop; set before alloc_file, this holds for the failure path as
	// well.
	ino->i_nlink = 0;
	file* f = alloc_file(hugetlbfs_internal_mnt, d, FMODE_WRITE | FMODE_READ, &hugetlbfs_file_operations);
	if (!f)
		return ERR_PTR<file>(-ENFILE);
	held.consumed(); // the file holds the entry now
	f->f_flags = O_RDWR;
	return f;
}
