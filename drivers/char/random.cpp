// The entropy pools: timing noise mixed into an input pool with an
// entropy estimate; a blocking and a non-blocking output pool refilled
// from it; SHA-1 extraction; the random devices; UUIDs and the keyed
// network hashes.
#include <asm/processor.h>
#include <asm/timer.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/poll.h>
#include <zuvex/halfmd4.h>
#include <zuvex/init.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/sha1.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>

// Event times are mixed into the input pool, and add_timer_randomness credits bits according to
// how irregular they are. Readers draw from two output pools, which xfer_secondary_pool refills
// from the input pool; account decides how many bytes may leave a pool, and extract_buf produces
// them by hashing it. The blocking pool gives no more than its estimate and makes its readers
// wait, while the non-blocking one serves every request in full. Each pool's lock covers its
// mixing and its estimate. The network hashes use a secret drawn from the non-blocking pool, which
// secure_seq_rekey replaces every 300 seconds by filling the idle one of two slots and then
// switching to it.
struct timing_state {
	unsigned long last_time;
	long last_delta, last_delta2;
};

// Both thresholds are in bits, so 64 means that 8 bytes can be drawn.
int random_read_wakeup_thresh = 64;
int random_write_wakeup_thresh = 128;

namespace {

constexpr int INPUT_POOL_WORDS = 128, OUTPUT_POOL_WORDS = 32;
// Seven eighths of the input pool's 4096 bits; above this add_timer_randomness drops nearly all
// samples.
constexpr int TRICKLE_THRESH = INPUT_POOL_WORDS * 28;   // 3584 bits
constexpr int EXTRACT_SIZE = 10;

// The word count must be a power of two, since mixing wraps indexes with words - 1, and a multiple
// of 16, since extract_buf hashes 16 words at a time.
struct pool_geometry {
	int words;
	int taps[5];
};
constexpr pool_geometry input_geometry = { INPUT_POOL_WORDS, { 103, 76, 51, 25, 1 } };
constexpr pool_geometry output_geometry = { OUTPUT_POOL_WORDS, { 26, 20, 14, 7, 1 } };

constexpr u32 twist_table[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
	0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };

struct entropy_pool {
	const pool_geometry* geometry;
	u32* pool;
	const char* name;
	// Nonzero makes account cap the output at the estimate; zero lets the pool give more than it
	// has been credited.
	int limited;
	entropy_pool* source;
	spinlock_t lock;
	// Index of the word written last. Mixing moves downwards, so from 0 the next word is words -
	// 1.
	unsigned add_ptr;
	int entropy_count __guarded_by(lock);   // changed under the lock; the heuristics and reports read a snapshot
	int input_rotate;
};

u32 input_words[INPUT_POOL_WORDS], blocking_words[OUTPUT_POOL_WORDS], nonblocking_words[OUTPUT_POOL_WORDS];
entropy_pool input_pool = { &input_geometry, input_words, "input", 1, nullptr, {}, 0, 0, 0 };
entropy_pool blocking_pool = { &output_geometry, blocking_words, "blocking", 1, &input_pool, {}, 0, 0, 0 };
entropy_pool nonblocking_pool = { &output_geometry, nonblocking_words, "nonblocking", 0, &input_pool, {}, 0, 0, 0 };

waitqueue_head random_read_wait = { {}, { &random_read_wait.task_list, &random_read_wait.task_list } };
waitqueue_head random_write_wait = { {}, { &random_write_wait.task_list, &random_write_wait.task_list } };

fasync_struct* fasync_list;
timing_state input_timer_state;
timing_state* irq_timer_state[NR_IRQS];
unsigned trickle_count;

u64 cycles_now()
{
	// Without a time stamp counter the samples carry only jiffies and the event number.
	return cpu_has(&boot_cpu_data, X86_FEATURE_TSC) ? native_read_tsc() : 0;
}

// Stirs each input byte into one pool word and, if out is given, copies 16 words while the lock is
// still held, so they belong to this very mix. It does not touch the estimate; crediting is a
// separate step for the caller.
void mix_pool_bytes_extract(entropy_pool* r, const void* in, int nbytes, u32 out[16])
{
	const int wordmask = r->geometry->words - 1;
	const int* taps = r->geometry->taps;
	const auto* bytes = static_cast<const signed char*>(in);
	unsigned long flags = spin_lock_irqsave(&r->lock);
	int rotate = r->input_rotate;
	unsigned i = r->add_ptr;
	const int t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4];
	u32* pool = r->pool;
	while (nbytes--) {
		// Bytes are sign-extended, so 0x80 enters as 0xffffff80 and affects the upper bits too.
		u32 w = static_cast<u32>(static_cast<s32>(*bytes++));
		// A rotation of 0 needs its own case, as shifting a 32-bit value by 32 is undefined.
		w = (w << (rotate & 31)) | (rotate & 31 ? w >> (32 - (rotate & 31)) : 0);
		i = (i - 1) & wordmask;
		w ^= pool[i] ^ pool[(i + t0) & wordmask] ^ pool[(i + t1) & wordmask] ^ pool[(i + t2) & wordmask] ^
		     pool[(i + t3) & wordmask] ^ pool[(i + t4) & wordmask];
		pool[i] = (w >> 3) ^ twist_table[w & 7];
		// The extra 7 at word 0 shifts the rotation on each pass round the pool, so the same word
		// meets input bits in other positions next time.
		rotate = (rotate + (i ? 7 : 14)) & 31;
	}
	r->input_rotate = rotate;
	r->add_ptr = i;
	if (out)
		for (int j = 0; j < 16; j++)
			out[j] = r->pool[(i - j) & wordmask];
	spin_unlock_irqrestore(&r->lock, flags);
}

void mix_pool_bytes(entropy_pool* r, const void* in, int nbytes) { mix_pool_bytes_extract(r, in, nbytes, nullptr); }

// A snapshot of a pool's estimate for a heuristic, a wait condition or a
// report; every change (and the decision that takes bytes, account)
// runs under the pool's lock.
int entropy_estimate(const entropy_pool* r) { return unguarded_read(r->entropy_count); }

// Adds to the estimate, or lowers it for a negative nbits, and keeps it between 0 and the pool's
// size: 4090 plus 11 in the input pool stays at 4096. Only the input pool wakes readers, since
// that is the estimate random_read waits on.
void credit_entropy_bits(entropy_pool* r, int nbits)
{
	if (!nbits)
		return;
	unsigned long flags = spin_lock_irqsave(&r->lock);
	int count = r->entropy_count + nbits;
	if (count < 0)
		count = 0;
	else if (count > r->geometry->words * 32)
		count = r->geometry->words * 32;
	r->entropy_count = count;
	bool wake = r == &input_pool && count >= random_read_wakeup_thresh;
	spin_unlock_irqrestore(&r->lock, flags);
	if (wake) {
		wake_up_interruptible_all(&random_read_wait);
		kill_fasync(&fasync_list, SIGIO, POLL_IN);
	}
}

void add_timer_randomness(timing_state* state, unsigned num)
{
	preempt_disable();
	// Once the pool is nearly full, one event in 4096 gets through, when the low twelve bits of
	// the counter are zero.
	if (entropy_estimate(&input_pool) > TRICKLE_THRESH && (++trickle_count & 0xfff))
		goto out;
	{
		struct {
			u64 cycles;
			u32 jiffies_;
			u32 num;
		} sample = { cycles_now(), static_cast<u32>(jiffies), num };
		static_assert(sizeof(sample) == 16);
		mix_pool_bytes(&input_pool, &sample, sizeof(sample));
		// Takes the first, second and third differences between event times and keeps the smallest
		// magnitude, so a steady rhythm earns nothing. With a delta of 10, last_delta 4 and
		// last_delta2 3, the differences are 10, 6 and 3, and 3 is used.
		long delta = static_cast<long>(sample.jiffies_ - state->last_time);
		state->last_time = sample.jiffies_;
		long delta2 = delta - state->last_delta;
		state->last_delta = delta;
		long delta3 = delta2 - state->last_delta2;
		state->last_delta2 = delta2;
		auto absl = [](long v) { return v < 0 ? -v : v; };
		delta = absl(delta);
		if (absl(delta2) < delta)
			delta = absl(delta2);
		if (absl(delta3) < delta)
			delta = absl(delta3);
		unsigned long d = static_cast<unsigned long>(delta) >> 1;
		// Counts the significant bits left after the halving, for 32-bit longs: 3 becomes 1 and
		// earns 1 bit, 100 becomes 50 and earns 6. Zero is tested first because __builtin_clzl(0)
		// is undefined. The credit stops at 11 bits.
		int bits = d ? 32 - __builtin_clzl(d) : 0;
		credit_entropy_bits(&input_pool, bits < 11 ? bits : 11);
	}
out:
	preempt_enable();
}

// Takes up to nbytes (at least min, leaving reserve) from a pool's estimate.
size_t account(entropy_pool* r, size_t nbytes, int min, int reserve)
{
	unsigned long flags = spin_lock_irqsave(&r->lock);
	// Whole bytes only. A limited pool with 100 bits has 12 bytes, so a request for 64 with no
	// reserve gets 12 and leaves 4 bits.
	int have = r->entropy_count / 8;
	if (have < min + reserve) {
		nbytes = 0;
	} else {
		if (r->limited && nbytes + reserve >= static_cast<size_t>(have))
			nbytes = static_cast<size_t>(have - reserve);
		if (static_cast<size_t>(have) >= nbytes + reserve)
			r->entropy_count -= static_cast<int>(nbytes * 8);
		else
			r->entropy_count = reserve;
	}
	bool wake = r->entropy_count < random_write_wakeup_thresh;
	spin_unlock_irqrestore(&r->lock, flags);
	if (wake) {
		wake_up_interruptible_all(&random_write_wait);
		kill_fasync(&fasync_list, SIGIO, POLL_OUT);
	}
	return nbytes;
}

size_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min, int reserve);

// Tops up an output pool before bytes are taken from it. The input pool has no source and returns
// at once, which ends the mutual recursion with extract_entropy after one level.
void xfer_secondary_pool(entropy_pool* r, size_t nbytes)
{
	if (!r->source || entropy_estimate(r) >= static_cast<int>(nbytes * 8) ||
	    entropy_estimate(r) >= r->geometry->words * 32)
		return;
	// The non-blocking pool must leave something for the blocking one. At the default threshold of
	// 64 the reserve is 16 bytes and the minimum 8, so the input pool must hold 24 bytes, 192
	// bits, before it gives any.
	int reserve = r->limited ? 0 : random_read_wakeup_thresh / 4;
	size_t bytes = nbytes;
	if (bytes < static_cast<size_t>(random_read_wakeup_thresh / 8))
		bytes = static_cast<size_t>(random_read_wakeup_thresh / 8);
	u32 tmp[128 / 4];
	// Comes after the lower bound, so that a raised threshold cannot push the size past tmp.
	if (bytes > sizeof(tmp))
		bytes = sizeof(tmp);
	bytes = extract_entropy(r->source, tmp, bytes, random_read_wakeup_thresh / 8, reserve);
	mix_pool_bytes(r, tmp, static_cast<int>(bytes));
	// Credits only what the source really gave; if that was 0 bytes, both the mixing and the
	// credit do nothing.
	credit_entropy_bits(r, static_cast<int>(bytes * 8));
	memset(tmp, 0, sizeof(tmp));
}

// Produces 10 bytes from a SHA-1 over the whole pool, taken in 64-byte blocks: 8 for the input
// pool, 2 for an output pool. It checks no estimate, so callers go through account first.
void extract_buf(entropy_pool* r, u8 out[EXTRACT_SIZE])
{
	u32 hash[SHA_DIGEST_WORDS] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
	u32 workspace[SHA_WORKSPACE_WORDS];
	u32 extract[16];
	for (int i = 0; i < r->geometry->words; i += 16)
		sha_transform(hash, reinterpret_cast<const u8*>(r->pool + i), workspace);
	// The hash goes back into the pool before any output is made, so the next call starts from a
	// changed pool.
	mix_pool_bytes_extract(r, hash, sizeof(hash), extract);
	sha_transform(hash, reinterpret_cast<const u8*>(extract), workspace);
	// Folds the 20-byte hash in half, so the output never shows the hash that was mixed back.
	// Words 0 and 1 absorb 3 and 4, word 2 is folded onto itself, and the first 10 bytes are kept.
	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	hash[2] ^= (hash[2] << 16) | (hash[2] >> 16);
	memcpy(out, hash, EXTRACT_SIZE);
	memset(extract, 0, sizeof(extract));
	memset(workspace, 0, sizeof(workspace));
	memset(hash, 0, sizeof(hash));
}

// Refills first and then asks account, so fresh entropy counts for this request. The result may be
// short, or 0 with buf untouched when the pool cannot meet min plus reserve. A 16-byte request
// takes two rounds, 10 bytes and then 6.
size_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min, int reserve)
{
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserve);
	auto* out = static_cast<u8*>(buf);
	size_t done = 0;
	while (done < nbytes) {
		u8 tmp[EXTRACT_SIZE];
		extract_buf(r, tmp);
		size_t n = nbytes - done < EXTRACT_SIZE ? nbytes - done : EXTRACT_SIZE;
		memcpy(out + done, tmp, n);
		done += n;
		memset(tmp, 0, sizeof(tmp));
	}
	return done;
}

// Like extract_entropy, but copies to user space and may stop early. A signal ends it with the
// bytes copied so far, or -ERESTARTSYS if there are none; a fault gives -EFAULT even after earlier
// chunks were copied. The estimate was charged up front and is not refunded.
ssize_t extract_entropy_user(entropy_pool* r, user_ptr<char> buf, size_t nbytes)
{
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);
	size_t done = 0;
	while (done < nbytes) {
		if (need_resched()) {
			if (signal_pending(current))
				return done ? static_cast<ssize_t>(done) : -ERESTARTSYS;
			schedule();
		}
		u8 tmp[EXTRACT_SIZE];
		extract_buf(r, tmp);
		size_t n = nbytes - done < EXTRACT_SIZE ? nbytes - done : EXTRACT_SIZE;
		bool fault = copy_to_user(buf + done, tmp, n) != 0;
		memset(tmp, 0, sizeof(tmp));
		if (fault)
			return -EFAULT;
		done += n;
	}
	return static_cast<ssize_t>(done);
}

// Stand-in for the system name record: six 65-byte fields.
struct name_record {
	char field[6][65];
};

// Drops the estimate to zero but keeps the pool's contents, and mixes in the time and the system
// names without credit, as these can be guessed.
void init_std_data(entropy_pool* r)
{
	unsigned long flags = spin_lock_irqsave(&r->lock);
	r->entropy_count = 0;
	spin_unlock_irqrestore(&r->lock, flags);
	timespec now;
	getnstimeofday(&now);
	u32 t[2] = { static_cast<u32>(now.tv_sec), static_cast<u32>(now.tv_nsec) };
	mix_pool_bytes(r, t, sizeof(t));
	static name_record names = { { "Zuvex", "(none)", "", "", "i586", "(none)" } };
	static_assert(sizeof(name_record) == 390);
	mix_pool_bytes(r, &names, sizeof(names));
}

ssize_t random_read(file* f, user_ptr<char> buf, size_t nbytes, loff_t*)
{
	// Must be handled first, because the loop below takes a result of 0 to mean that no entropy
	// was available.
	if (!nbytes)
		return 0;
	for (;;) {
		// One call returns 512 bytes at most, and often fewer, so callers must be ready for short
		// reads.
		size_t n = nbytes > 512 ? 512 : nbytes;
		ssize_t got = extract_entropy_user(&blocking_pool, buf, n);
		if (got)
			return got;
		if (f->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// Being woken is no promise: another reader may have emptied the pool meanwhile, so the
		// loop tries the extraction again.
		if (wait_event_interruptible(&random_read_wait,
			[] { return entropy_estimate(&input_pool) >= random_read_wakeup_thresh; }))
			return -ERESTARTSYS;
	}
}

ssize_t urandom_read(file*, user_ptr<char> buf, size_t nbytes, loff_t*)
{
	// The pool is not limited, so this does not wait for entropy, however low the estimate is.
	return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

// Mixes user data in 64-byte chunks without crediting it. After a fault the chunks already read
// stay mixed in.
int write_pool(entropy_pool* r, user_ptr<const char> buf, size_t count)
{
	u8 chunk[64];
	while (count) {
		size_t n = count < sizeof(chunk) ? count : sizeof(chunk);
		if (copy_from_user(chunk, buf, n))
			return -EFAULT;
		mix_pool_bytes(r, chunk, static_cast<int>(n));
		count -= n;
		buf += n;
		cond_resched();
	}
	return 0;
}

ssize_t random_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	// Written data goes to both output pools, so readers of either device are affected, but no
	// estimate rises: user data is not taken as entropy.
	if (int err = write_pool(&blocking_pool, buf, count))
		return err;
	if (int err = write_pool(&nonblocking_pool, buf, count))
		return err;
	if (inode* ino = f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr)
		ino->i_mtime = current_fs_time(ino->i_sb);
	return static_cast<ssize_t>(count);
}

// The network hashes' keys: a generation count and a 48-byte secret.
struct seq_key {
	u32 count;
	u32 secret[12];
};
seq_key seq_keys[2];
// Its low bit picks the slot of seq_keys in use; the other slot is free for the next rekey.
unsigned key_generation;
u32 hashed_state[4];

work rekey_work;
wheel_timer rekey_timer;

void rekey_from_work(work*) { secure_seq_rekey(); }
// The timer only queues the work; secure_seq_rekey then runs from the work queue and arms the
// timer again.
void rekey_timer_fn(unsigned long) { schedule_work(&rekey_work); }

} // namespace

int random_entropy_avail() { return entropy_estimate(&input_pool); }
void random_credit_input(int bits) { credit_entropy_bits(&input_pool, bits); }

void add_input_randomness(unsigned type, unsigned code, unsigned value)
{
	static unsigned last_value;
	// Compares the value alone, whatever the type and code, so a repeated value such as that of a
	// held key adds nothing.
	if (value == last_value)
		return;
	last_value = value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void random_mix_irq_event(int irq)
{
	// Interrupts without a state from random_irq_state_alloc, including those whose allocation
	// failed, are ignored.
	if (irq >= 0 && irq < static_cast<int>(NR_IRQS) && irq_timer_state[irq])
		add_timer_randomness(irq_timer_state[irq], 0x100 + static_cast<unsigned>(irq));
}

void random_irq_state_alloc(int irq)
{
	// An existing state is kept, along with its timing history.
	if (irq < 0 || irq >= static_cast<int>(NR_IRQS) || irq_timer_state[irq])
		return;
	irq_timer_state[irq] = kzalloc_obj<timing_state>(GFP_KERNEL);
}

void random_mix_disk_event(gendisk* disk)
{
	if (disk && disk->entropy)
		add_timer_randomness(disk->entropy, 0x100 + disk_devt(disk));
}

void random_disk_state_alloc(gendisk* disk)
{
	disk->entropy = kzalloc_obj<timing_state>(GFP_KERNEL);
}

void get_random_bytes(void* buf, int nbytes)
{
	// The non-blocking pool with no minimum and no reserve fills the whole request, so the result
	// need not be checked.
	if (nbytes > 0)
		(void)extract_entropy(&nonblocking_pool, buf, static_cast<size_t>(nbytes), 0, 0);
}

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	// Marks the UUID as version 4 with the standard variant: 0xa7 in byte 6 becomes 0x47, and 0xff
	// in byte 8 becomes 0xbf. That leaves 122 random bits.
	uuid[6] = (uuid[6] & 0x0f) | 0x40;
	uuid[8] = (uuid[8] & 0x3f) | 0x80;
}

// Cheap numbers that take nothing from the pools: the running state is stirred with the pid,
// jiffies and cycle counter, then hashed with the current secret.
u32 get_hashed_random_int()
{
	hashed_state[0] += static_cast<u32>(current->pid_nr) + static_cast<u32>(jiffies) + static_cast<u32>(cycles_now());
	return half_md4_transform(hashed_state, seq_keys[key_generation & 1].secret);
}

// Picks a page-aligned start for len bytes, or returns 0 if there is no room to choose. From
// 0x10000 to 0x20000 with len 0x1000, a draw of 0x1234 gives 0x11234, rounded up to 0x12000. If
// end and len are page-aligned, the rounding cannot pass end - len.
unsigned long random_page_in_range(unsigned long start, unsigned long end, unsigned long len)
{
	if (end <= start + len)
		return 0;
	unsigned long r = start + get_hashed_random_int() % (end - len - start);
	return (r + 4095) & ~4095ul;
}

namespace {

// The last destination's port offset: a client that connects again and
// again to one server asks for the same hash each time.
struct port_offset_memo {
	u32 saddr, daddr;
	u16 dport;
	bool valid;
	// Ties the offset to the key it was made with, so a rekey makes the memo stale.
	unsigned generation;
	u32 offset;
};
port_offset_memo last_port_offset __guarded_by(preempt_off);

} // namespace

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
	preempt_guard g;
	port_offset_memo& m = last_port_offset;
	// Read once, so the secret used and the generation stored in the memo agree even if a rekey
	// comes in between.
	unsigned generation = key_generation;
	if (m.valid && m.generation == generation && m.saddr == saddr && m.daddr == daddr && m.dport == dport)
		return m.offset;
	auto& k = seq_keys[generation & 1];
	u32 h[4] = { saddr, daddr, dport ^ k.secret[10], k.secret[11] };
	m = { saddr, daddr, dport, true, generation, half_md4_transform(h, k.secret) };
	return m.offset;
}

// Adds three parts modulo 2^32: a keyed 24-bit hash of the connection, the key's generation in the
// top byte, and a clock that ticks every 64 ns. The clock moves the numbers of one connection
// forward and wraps after about 275 seconds.
u32 secure_tcpv4_isn(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	auto& k = seq_keys[key_generation & 1];
	u32 h[4] = { saddr, daddr, (static_cast<u32>(sport) << 16) + dport, k.secret[11] };
	u32 seq = half_md4_transform(h, k.secret) & 0xffffff;
	timespec now;
	getnstimeofday(&now);
	u64 ns = static_cast<u64>(now.tv_sec) * 1000000000ull + static_cast<u64>(now.tv_nsec);
	return seq + k.count + static_cast<u32>(ns >> 6);
}

u32 secure_ipv4_ident(u32 daddr)
{
	// The same destination gets the same value until the next rekey.
	auto& k = seq_keys[key_generation & 1];
	u32 h[4] = { daddr, k.secret[9], k.secret[10], k.secret[11] };
	return half_md4_transform(h, k.secret);
}

// Fills the idle slot and publishes it by raising the generation. At generation 4 it writes slot 1
// with count 0x04000000, and generation 5 then selects that slot.
void secure_seq_rekey()
{
	auto& k = seq_keys[(key_generation + 1) & 1];
	get_random_bytes(k.secret, sizeof(k.secret));
	k.count = (key_generation & 0xff) << 24;
	// Keeps the compiler from moving the increment ahead of the new secret, which would let a
	// reader pick a half-written slot.
	barrier();
	key_generation++;
	mod_timer(&rekey_timer, jiffies + 300 * HZ);
}

long random_ioctl(file*, unsigned cmd, unsigned long arg)
{
	auto p = user_ptr<int>::from_addr(arg);
	int v;
	switch (cmd) {
	case RNDGETENTCNT:
		return put_user(entropy_estimate(&input_pool), p) ? -EFAULT : 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(v, p))
			return -EFAULT;
		// The value may be negative, which lowers the estimate; credit_entropy_bits stops at 0.
		credit_entropy_bits(&input_pool, v);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int size;
		if (get_user(v, p))
			return -EFAULT;
		if (v < 0)
			return -EINVAL;
		// The argument is an int with the bits to credit, an int with the data size, then the data
		// itself.
		if (get_user(size, p + 1))
			return -EFAULT;
		if (size < 0)
			return -EINVAL;
		if (int err = write_pool(&input_pool, (p + 2).cast<const char>(), static_cast<size_t>(size)))
			return err;
		// Credit is given only after all the data has been copied and mixed; a fault on the way
		// returns without it.
		credit_entropy_bits(&input_pool, v);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		init_std_data(&input_pool);
		init_std_data(&blocking_pool);
		init_std_data(&nonblocking_pool);
		return 0;
	default:
		return -EINVAL;
	}
}

// Both directions look at the input pool. With the default thresholds 64 to 127 bits report
// readable and writable together, less only writable, more only readable.
unsigned random_poll_mask()
{
	unsigned mask = 0;
	if (entropy_estimate(&input_pool) >= random_read_wakeup_thresh)
		mask |= POLLIN | POLLRDNORM;
	if (entropy_estimate(&input_pool) < random_write_wakeup_thresh)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

namespace {

[[gnu::regparm(2)]] unsigned random_poll(file* f, poll_hook* hook)
{
	// The wait table holds a reference on the file it registers for.
	poll_wait(f, &random_read_wait, hook);
	poll_wait(f, &random_write_wait, hook);
	return random_poll_mask();
}

int random_fasync(int fd, file* f, int on) { return fasync_helper(fd, f, on, &fasync_list); }
// Takes the file off the SIGIO list; the release reports success whatever the helper returns.
int random_release(inode*, file* f) { return random_fasync(-1, f, 0) < 0 ? 0 : 0; }

} // namespace

const file_ops random_fops = {
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.ioctl_nolock = random_ioctl,
	.release = random_release,
	.fasync = random_fasync,
};

// Shares everything with random_fops except the read, and has no poll, as its reads do not wait
// for entropy.
const file_ops urandom_fops = {
	.read = urandom_read,
	.write = random_write,
	.ioctl_nolock = random_ioctl,
	.release = random_release,
	.fasync = random_fasync,
};

namespace {

// Runs as a device initcall, ahead of the late initcall below, whose secure_seq_rekey needs the
// timer set up here and draws from these pools.
int __init rand_initialize()
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	init_std_data(&nonblocking_pool);
	INIT_WORK(&rekey_work, rekey_from_work);
	setup_timer(&rekey_timer, rekey_timer_fn, 0);
	return 0;
}
device_initcall(rand_initialize);

int __init seq_rekey_init()
{
	secure_seq_rekey();
	return 0;
}
late_initcall(seq_rekey_init);

} // namespace

// The "boot_id" UUID (made at its first read and kept) or a fresh one.
void random_uuid_bytes(unsigned char u[16], bool boot_id)
{
	static unsigned char boot[16];
	static bool boot_made;
	if (!boot_id) {
		generate_random_uuid(u);
		return;
	}
	if (!boot_made) {
		generate_random_uuid(boot);
		boot_made = true;
	}
	memcpy(u, boot, 16);
}

// The text of the "boot_id" and "uuid" tunables.
void random_uuid_text(char out[37], bool boot_id)
{
	unsigned char u[16];
	random_uuid_bytes(u, boot_id);
	scnprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
		u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// kernel/random: the pool's size and estimate, the wake-up thresholds and
// the two UUIDs.
namespace {

int random_poolsize = INPUT_POOL_WORDS * 32;
// The read threshold stays at 8 or more, so that the division by 8 in xfer_secondary_pool gives at
// least one byte.
int read_thresh_min = 8, write_thresh_min = 0, thresh_max = INPUT_POOL_WORDS * 32;

template <bool BootId>
int proc_do_uuid(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	char text[37];
	random_uuid_text(text, BootId);
	// Works on a copy of the entry, so the shared table never points at this call's stack buffer.
	sysctl_table copy = *t;
	copy.data = text;
	copy.maxlen = sizeof(text);
	return proc_dostring(&copy, write, f, ubuf, lenp, ppos);
}

// The binary call gets the UUID's 16 bytes (or fewer when it asks for less).
template <bool BootId>
int sysctl_uuid(sysctl_table*, user_ptr<void> oldval, user_ptr<size_t> oldlenp, user_ptr<void>, size_t)
{
	// Without both pointers there is nothing to deliver, and no UUID is made.
	if (!oldval || !oldlenp)
		return 1;
	size_t len;
	if (get_user(len, oldlenp))
		return -EFAULT;
	if (len) {
		unsigned char u[16];
		random_uuid_bytes(u, BootId);
		if (len > sizeof(u))
			len = sizeof(u);
		if (copy_to_user(oldval, u, len) || put_user(len, oldlenp))
			return -EFAULT;
	}
	return 1;
}

constexpr sysctl_table random_int(int nr, const char* name, int* var, u16 mode, int* lo = nullptr, int* hi = nullptr)
{
	// A lower bound selects the range-checked handlers; without one, hi has no effect.
	return { nr, name, var, sizeof(int), mode, nullptr, nullptr, lo ? proc_dointvec_minmax : proc_dointvec,
		lo ? sysctl_intvec : nullptr, lo, hi };
}

template <bool BootId> constexpr sysctl_table random_uuid_entry(int nr, const char* name)
{
	// The data pointer is null because both handlers produce the UUID themselves.
	return { nr, name, nullptr, 16, 0444, nullptr, nullptr, proc_do_uuid<BootId>, sysctl_uuid<BootId>, nullptr,
		nullptr };
}

sysctl_table random_table[] = {
	random_int(1, "poolsize", &random_poolsize, 0444),
	random_int(2, "entropy_avail", &input_pool.entropy_count, 0444),
	random_int(3, "read_wakeup_threshold", &random_read_wakeup_thresh, 0644, &read_thresh_min, &thresh_max),
	random_int(4, "write_wakeup_threshold", &random_write_wakeup_thresh, 0644, &write_thresh_min, &thresh_max),
	random_uuid_entry<true>(5, "boot_id"),
	random_uuid_entry<false>(6, "uuid"),
	{},
};

const sysctl_path random_path[] = { { 1, "kernel" }, { 40, "random" }, {} };

int __init random_sysctl_init()
{
	return register_sysctl_paths(random_path, random_table) ? 0 : -ENOMEM;
}
device_initcall(random_sysctl_init);

} // namespace
