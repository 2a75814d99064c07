// Cluster chains: the walk from a file's first cluster, sped up by a small
// per-inode cache of contiguous runs, and the mapping of file blocks.
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include "fat.h"

namespace {

constexpr int EOF_CLUSTER = -1;

// A walk's run in progress (kept on the stack).
struct fat_cache_id {
	unsigned id;                // generation it was taken at, 0 without a hit
	int nr_contig;
	int fcluster;
	int dcluster;
};

kmem_cache* fat_cache_cachep;

void cache_init_id(fat_cache_id* cid) { *cid = { 0, 0, -1, -1 }; }

// The cached run nearest below fclus; an exact hit names its disk cluster.
int fat_cache_lookup(inode* ino, int fclus, fat_cache_id* cid, int* cached_fclus, int* cached_dclus)
{
	fat_inode_info* fi = MSDOS_I(ino);
	int offset = -1;
	spin_guard g(&fi->cache_lru_lock);
	fat_cache_rec* hit = nullptr;
	list_for_each(p, &fi->cache_lru) {
		fat_cache_rec* c = list_entry(p, &fat_cache_rec::cache_list);
		if (c->fcluster <= fclus && (!hit || hit->fcluster < c->fcluster))
			hit = c;
	}
	if (hit && hit->fcluster > 0) {
		list_del(&hit->cache_list);
		list_add(&hit->cache_list, &fi->cache_lru);
		offset = fclus - hit->fcluster;
		if (offset > hit->nr_contig)
			offset = hit->nr_contig;
		cid->id = fi->cache_valid_id;
		cid->nr_contig = hit->nr_contig;
		cid->fcluster = hit->fcluster;
		cid->dcluster = hit->dcluster;
		*cached_fclus = cid->fcluster + offset;
		*cached_dclus = cid->dcluster + offset;
	}
	return offset;
}

fat_cache_rec* fat_cache_merge(fat_inode_info* fi, const fat_cache_id* n) __must_hold(fi->cache_lru_lock)
{
	list_for_each(p, &fi->cache_lru) {
		fat_cache_rec* c = list_entry(p, &fat_cache_rec::cache_list);
		if (c->fcluster == n->fcluster) {
			if (c->nr_contig < n->nr_contig)
				c->nr_contig = n->nr_contig;
			return c;
		}
	}
	return nullptr;
}

void fat_cache_add(inode* ino, const fat_cache_id* n)
{
	fat_inode_info* fi = MSDOS_I(ino);
	if (n->fcluster == -1)
		return;
	spin_guard g(&fi->cache_lru_lock);
	if (n->id != 0 && n->id != fi->cache_valid_id)
		return;     // emptied since the walk began
	fat_cache_rec* c = fat_cache_merge(fi, n);
	if (!c) {
		if (fi->nr_caches < static_cast<int>(FAT_MAX_CACHE)) {
			fi->nr_caches++;
			g.unlock();
			auto* nc = kmem_cache_alloc_obj<fat_cache_rec>(fat_cache_cachep, GFP_STD_NOFS);
			g.lock();
			if (!nc) {
				fi->nr_caches--;
				return;
			}
			c = fat_cache_merge(fi, n);
			if (c) {
				fi->nr_caches--;
				g.unlock();
				kmem_cache_free(fat_cache_cachep, nc);
				return;
			}
			c = nc;
			list_add(&c->cache_list, &fi->cache_lru);
		} else {
			// The least recently used record is reused.
			c = list_entry(fi->cache_lru.prev, &fat_cache_rec::cache_list);
		}
		c->fcluster = n->fcluster;
		c->dcluster = n->dcluster;
		c->nr_contig = n->nr_contig;
	}
	list_del(&c->cache_list);
	list_add(&c->cache_list, &fi->cache_lru);
}

} // namespace

int fat_cache_init()
{
	fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache_rec), 0, SLAB_RECLAIM_COUNTED | SLAB_SPREAD_HINT,
		nullptr);
	return fat_cache_cachep ? 0 : -ENOMEM;
}

void fat_cache_destroy() { kmem_cache_destroy(fat_cache_cachep); }

void fat_cache_inval_inode(inode* ino)
{
	fat_inode_info* fi = MSDOS_I(ino);
	list_head freed;
	INIT_LIST_HEAD(&freed);
	{
		spin_guard g(&fi->cache_lru_lock);
		while (!list_empty(&fi->cache_lru)) {
			list_head* p = fi->cache_lru.next;
			list_del(p);
			list_add(p, &freed);
		}
		fi->nr_caches = 0;
		fi->cache_valid_id++;
		if (fi->cache_valid_id == 0)
			fi->cache_valid_id++;
	}
	while (!list_empty(&freed)) {
		list_head* p = freed.next;
		list_del(p);
		kmem_cache_free(fat_cache_cachep, list_entry(p, &fat_cache_rec::cache_list));
	}
}

bool fat_cache_last(inode* ino, int fclus, int* dclus)
{
	fat_inode_info* fi = MSDOS_I(ino);
	spin_guard g(&fi->cache_lru_lock);
	if (fi->last_id != fi->cache_valid_id || fi->last_fclus != fclus)
		return false;
	*dclus = fi->last_dclus;
	return true;
}

void fat_cache_append(inode* ino, int fclus, int dclus, int nr)
{
	fat_inode_info* fi = MSDOS_I(ino);
	{
		spin_guard g(&fi->cache_lru_lock);
		fi->last_fclus = fclus + nr - 1;
		fi->last_dclus = dclus + nr - 1;
		fi->last_id = fi->cache_valid_id;
		// The stretch at the chain's end grows when the clusters continue
		// it on the disk, else they start one of their own.
		if (fi->ext_id == fi->cache_valid_id && fi->ext_fclus + fi->ext_nr == fclus &&
		    fi->ext_dclus + fi->ext_nr == dclus) {
			fi->ext_nr += nr;
		} else {
			fi->ext_fclus = fclus;
			fi->ext_dclus = dclus;
			fi->ext_nr = nr;
			fi->ext_id = fi->cache_valid_id;
		}
		// The walk starts at the first cluster: a run there is never
		// looked up.
		if (fclus <= 0) {
			if (fclus + nr <= 1)
				return;
			dclus += 1 - fclus;
			nr -= 1 - fclus;
			fclus = 1;
		}
		list_for_each(p, &fi->cache_lru) {
			fat_cache_rec* c = list_entry(p, &fat_cache_rec::cache_list);
			if (c->fcluster + c->nr_contig + 1 == fclus && c->dcluster + c->nr_contig + 1 == dclus) {
				c->nr_contig += nr;
				list_del(&c->cache_list);
				list_add(&c->cache_list, &fi->cache_lru);
				return;
			}
		}
	}
	fat_cache_id cid = { 0, nr - 1, fclus, dclus };
	fat_cache_add(ino, &cid);
}

bool fat_cache_extent(inode* ino, int fclus, int* dclus, int* left)
{
	fat_inode_info* fi = MSDOS_I(ino);
	spin_guard g(&fi->cache_lru_lock);
	if (fi->ext_id != fi->cache_valid_id || fclus < fi->ext_fclus || fclus - fi->ext_fclus >= fi->ext_nr)
		return false;
	*dclus = fi->ext_dclus + (fclus - fi->ext_fclus);
	*left = fi->ext_nr - (fclus - fi->ext_fclus);
	return true;
}

int fat_get_cluster(inode* ino, int cluster, int* fclus, int* dclus, int* contig)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	const int limit = static_cast<int>(sb->s_maxbytes >> s->cluster_bits);
	fat_entry e;
	fat_cache_id cid;
	int nr;
	BUG_ON(MSDOS_I(ino)->i_start == 0);
	*fclus = 0;
	*dclus = MSDOS_I(ino)->i_start;
	if (contig)
		*contig = 0;
	if (cluster == 0)
		return 0;
	if (fat_cache_lookup(ino, cluster, &cid, fclus, dclus) < 0) {
		cache_init_id(&cid);
	} else if (*fclus == cluster) {
		// A cached run that reaches the cluster: the look-up has moved it
		// to the front already, and there is nothing to walk or add.
		if (contig)
			*contig = cid.nr_contig - (cluster - cid.fcluster);
		return 0;
	}
	fatent_init(&e);
	while (*fclus < cluster) {
		// The chain is longer than any file can be: it loops.
		if (*fclus > limit) {
			fat_fs_panic(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
				MSDOS_I(ino)->i_pos);
			nr = -EIO;
			goto out;
		}
		nr = fat_ent_read(ino, &e, *dclus);
		if (nr < 0)
			goto out;
		else if (nr == FAT_ENT_FREE) {
			fat_fs_panic(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_get_cluster", MSDOS_I(ino)->i_pos);
			nr = -EIO;
			goto out;
		} else if (nr == FAT_ENT_EOF) {
			fat_cache_add(ino, &cid);
			goto out;
		}
		(*fclus)++;
		*dclus = nr;
		if (cid.dcluster + cid.nr_contig + 1 == *dclus && cid.fcluster != -1) {
			cid.nr_contig++;
		} else {
			cid.id = 0;
			cid.nr_contig = 0;
			cid.fcluster = *fclus;
			cid.dcluster = *dclus;
		}
	}
	nr = 0;
	fat_cache_add(ino, &cid);
out:
	fatent_brelse(&e);
	return nr;
}

namespace {

unsigned fat_cache_id_now(inode* ino)
{
	fat_inode_info* fi = MSDOS_I(ino);
	spin_guard g(&fi->cache_lru_lock);
	return fi->cache_valid_id;
}

// The disk cluster of the file's cluster-th, and in *run how many clusters
// from it, up to want, follow one another on the disk: what the cache
// knows, then the chain walked on (entries of one table block are a
// pointer step apart), the run found cached for the next call.
int fat_bmap_run(inode* ino, int cluster, int want, int* run)
{
	*run = 1;
	if (MSDOS_I(ino)->i_start == 0)
		return 0;
	int ext_dclus, ext_left;
	if (fat_cache_extent(ino, cluster, &ext_dclus, &ext_left)) {
		*run = ext_left < want ? ext_left : want;
		return ext_dclus;
	}
	// Taken before the walk: a run found while the cache was emptied is
	// not added.
	const unsigned id = want > 1 ? fat_cache_id_now(ino) : 0;
	int fclus, dclus, known;
	int ret = fat_get_cluster(ino, cluster, &fclus, &dclus, &known);
	if (ret < 0)
		return ret;
	if (ret == FAT_ENT_EOF) {
		fat_fs_panic(ino->i_sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster", MSDOS_I(ino)->i_pos);
		return -EIO;
	}
	int n = 1 + known;
	if (n >= want) {
		*run = want;
		return dclus;
	}
	const fat_sb_info* s = MSDOS_SB(ino->i_sb);
	const int max_cluster = static_cast<int>(s->max_cluster);
	fat_entry e;
	fatent_init(&e);
	// A failed read or a strange entry only ends the run: the next mapping
	// walks there and reports it.  The entry of a run's next cluster is
	// the table's next entry: a step of the cursor within its block.
	int cur = dclus + n - 1;
	int next = fat_ent_read(ino, &e, cur);
	while (next == cur + 1 && next < max_cluster) {
		n++;
		cur = next;
		if (n == want)
			break;
		next = s->fatent_ops->next(&e) ? s->fatent_ops->get(&e) : fat_ent_read(ino, &e, cur);
	}
	fatent_brelse(&e);
	if (n > 1 + known && cluster > 0) {
		fat_cache_id cid = { id, n - 1, cluster, dclus };
		fat_cache_add(ino, &cid);
	}
	*run = n;
	return dclus;
}

} // namespace

int fat_bmap_cluster(inode* ino, int cluster)
{
	int run;
	return fat_bmap_run(ino, cluster, 1, &run);
}

int fat_bmap(inode* ino, u32 sector, u32* phys, unsigned long* mapped_blocks, int create, unsigned long max_blocks)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	const unsigned long blocksize = sb->s_blocksize;
	const unsigned char blocksize_bits = sb->s_blocksize_bits;
	*phys = 0;
	*mapped_blocks = 0;
	if (!is_fat32(s) && ino->i_ino == MSDOS_ROOT_INO) {
		if (sector < static_cast<u32>(s->dir_entries >> s->dir_per_block_bits)) {
			*phys = sector + s->dir_start;
			*mapped_blocks = 1;
		}
		return 0;
	}
	u32 last_block = static_cast<u32>((ino->i_size + (blocksize - 1)) >> blocksize_bits);
	if (sector >= last_block) {
		if (!create)
			return 0;
		// Blocks allocated beyond the size while writing.
		last_block = static_cast<u32>((MSDOS_I(ino)->mmu_private + (blocksize - 1)) >> blocksize_bits);
		if (sector >= last_block)
			return 0;
	}
	const unsigned clus_shift = s->cluster_bits - blocksize_bits;
	int cluster = static_cast<int>(sector >> clus_shift);
	u32 offset = sector & (s->sec_per_clus - 1);
	if (max_blocks > last_block - sector)
		max_blocks = last_block - sector;
	if (!max_blocks)
		max_blocks = 1;
	const int want = static_cast<int>((offset + max_blocks + s->sec_per_clus - 1) >> clus_shift);
	int run;
	cluster = fat_bmap_run(ino, cluster, want, &run);
	if (cluster < 0)
		return cluster;
	if (cluster) {
		*phys = fat_clus_to_blknr(s, cluster) + offset;
		*mapped_blocks = (static_cast<unsigned long>(run) << clus_shift) - offset;
		if (*mapped_blocks > last_block - sector)
			*mapped_blocks = last_block - sector;
	}
	return 0;
}
