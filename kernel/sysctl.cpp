// The sysctl tables: registration of tunable tables, their walks and access
// checks, the text and binary value handlers, the binary system call and the
// built-in tables.
#include <zuvex/dnotify.h>
#include <zuvex/aio.h>
#include <zuvex/inotify.h>
#include <asm/vdso.h>
#include <zuvex/writeback.h>
#include <asm/timer.h>
#include <asm/traps.h>
#include <zuvex/capability.h>
#include <zuvex/completion.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kmod.h>
#include <zuvex/kobject.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagevec.h>
#include <zuvex/panic.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/ratelimit.h>
#include <zuvex/reboot.h>
#include <zuvex/root_dev.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/security.h>
#include <zuvex/sysctl.h>
#include <zuvex/oom.h>
#include <zuvex/vmscan.h>
#include <zuvex/coredump.h>
#include <zuvex/rtmutex.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>
#include <zuvex/utsname.h>

namespace {

// Publishes kernel variables as named tunables that can be read and written as text or through a
// numbered binary call. Registration wraps a table in a header and hangs it on a set belonging to
// a root; sysctl_header_next walks those headers and holds each one in use while the caller looks
// at it. The text handlers meet in do_vec and do_string, and the binary call descends the tables
// in binary_walk, which checks permission at each level. sysctl_lock guards the header lists and
// the use and reference counts.
spinlock_t sysctl_lock;

// The global root: its default set holds every registration made without
// a root of its own; further roots follow it in the list.
sysctl_root sysctl_table_root = {
	{ &sysctl_table_root.root_list, &sysctl_table_root.root_list },
	{ { &sysctl_table_root.default_set.list, &sysctl_table_root.default_set.list }, nullptr, nullptr },
	nullptr,
	nullptr,
};

// The largest write text a value handler takes in at once.
constexpr size_t SYSCTL_TEXT_MAX = 4096;
// The most characters parse_number looks at for one number. The largest value it accepts,
// 4294967295, has 10 digits, so a sign and some leading zeros still fit.
constexpr size_t INT_WINDOW = 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---------------------------------------------------------------- values

// The text shows a value as a sign and a magnitude.
constexpr int signed_of(bool neg, unsigned long mag) { return neg ? -static_cast<int>(mag) : static_cast<int>(mag); }
// The negation is done on the unsigned value because the most negative int has no positive int
// counterpart; it comes out as the magnitude 2147483648.
constexpr void split(int v, bool* neg, unsigned long* mag)
{
	*neg = v < 0;
	*mag = v < 0 ? -static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
}

// Per element: write (negative, magnitude → variable) or read (variable →
// negative, magnitude); nonzero refuses the written value.
using int_conv = int (*)(bool* neg, unsigned long* mag, int* valp, int write, void* data);

// Variables holding Factor times the value the text shows (seconds or user
// ticks held in jiffies); a write that would overflow is refused.
template <unsigned Factor>
int conv_scaled(bool* neg, unsigned long* mag, int* valp, int write, void*)
{
	// The limit is checked on the magnitude before multiplying. With Factor 100 the largest
	// accepted magnitude is 21474836, and 21474837 is refused with the variable unchanged.
	if (write) {
		if (Factor > 1 && *mag > 0x7fffffff / Factor)
			return 1;
		*valp = signed_of(*neg, *mag) * static_cast<int>(Factor);
		return 0;
	}
	// The division acts on the magnitude, so reading rounds toward zero: with Factor 100 a stored
	// 250 shows as 2 and -250 as -2.
	split(*valp, neg, mag);
	*mag /= Factor;
	return 0;
}
constexpr auto conv_plain = conv_scaled<1>;
constexpr auto conv_jiffies = conv_scaled<HZ>;
// The factor is a whole-number quotient. With HZ at 1000 and USER_HZ at 100 it is 10, so the text
// 50 stores 500.
constexpr auto conv_userhz = conv_scaled<HZ / USER_HZ>;

// A null pointer leaves that side unbounded. The same pair applies to every element of a vector,
// unlike the per-element limits of do_ulongvec.
struct minmax_limits {
	const int* min;
	const int* max;
};

int conv_minmax(bool* neg, unsigned long* mag, int* valp, int write, void* data)
{
	// The magnitude is tested before it is narrowed to int, and only then are the entry's own
	// limits applied. With limits 0 and 100 the value 60 is stored, while 101 and -1 are refused.
	// do_intvec needs only a nonzero result, so the error code itself does not reach the user from
	// here.
	if (write) {
		auto* l = static_cast<minmax_limits*>(data);
		// A magnitude beyond 32 bits would wrap into range.
		if (*mag > 0x80000000ul || (!*neg && *mag > 0x7ffffffful))
			return -EINVAL;
		int v = signed_of(*neg, *mag);
		if ((l->min && v < *l->min) || (l->max && v > *l->max))
			return -EINVAL;
		*valp = v;
		return 0;
	}
	return conv_plain(neg, mag, valp, 0, nullptr);
}

int conv_ms(bool* neg, unsigned long* mag, int* valp, int write, void*)
{
	if (write) {
		// parse_number has already limited the magnitude to 32 bits, so the cast drops nothing.
		// With HZ at 100 the text 250 stores 25 and reads back as 250.
		int v = static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(*mag)));
		*valp = *neg ? -v : v;
		return 0;
	}
	split(*valp, neg, mag);
	*mag = jiffies_to_msecs(*mag);
	return 0;
}

// One number of the write text: at p (len bytes left), after white space.
// Returns the bytes taken, 0 when no number starts there, -1 when the
// number is not followed by an end, white space or the window's end.
int parse_number(const char* p, size_t len, bool* neg, unsigned long* mag)
{
	// The number is copied out and terminated so that the conversion cannot run past the window.
	char buf[INT_WINDOW + 1];
	size_t n = len < INT_WINDOW ? len : INT_WINDOW;
	memcpy(buf, p, n);
	buf[n] = 0;
	char* s = buf;
	*neg = false;
	if (*s == '-' && n > 1) {
		*neg = true;
		s++;
	}
	// Asks for a digit before converting, so "abc", "+5" and a lone "-" all count as no number and
	// give 0.
	if (*s < '0' || *s > '9')
		return 0;
	char* end;
	// A number beyond 32 bits is refused rather than wrapped into range.
	unsigned long long v = simple_strtoull(s, &end, 0);
	// "12abc" stops at the letter and gives -1, and 4294967296 gives -1 because it needs 33 bits.
	// Base 0 takes the prefix into account, so 0x10 is 16 and 010 is 8.
	if ((*end && !is_space(*end)) || v > 0xfffffffful)
		return -1;
	*mag = static_cast<unsigned long>(v);
	// The count includes the minus sign: for "-42 7" it is 3, which leaves the caller at the
	// space.
	return static_cast<int>(end - buf);
}

// What an element writer says about one value.
constexpr int VEC_STORED = 0, VEC_SKIPPED = 1, VEC_REFUSED = -1;

// The shared loop of the vector handlers over maxlen / sizeof(Elem)
// elements.  store(vals, i, neg, mag) gives a VEC_* verdict; a refused
// value or text that is no number ends the write, which fails when it took
// no value at all.  load(vals, i, &neg, &mag) gives an element's text.
template <typename Elem, typename Store, typename Load>
int do_vec(sysctl_table* t, int write, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos, Store store, Load load)
{
	// A read delivers the whole vector from position 0, and a read at a later position reports the
	// end by setting the length to 0. A write ignores the position and starts again at element 0.
	if (!t->data || t->maxlen <= 0 || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	auto* vals = static_cast<Elem*>(t->data);
	unsigned nvals = static_cast<unsigned>(t->maxlen) / sizeof(Elem);
	size_t len = *lenp;
	if (write) {
		if (len > SYSCTL_TEXT_MAX)
			len = SYSCTL_TEXT_MAX;
		// The extra byte holds the terminator. The text is copied in whole before parsing, so a
		// user fault is reported before any element changes.
		char* text = kmalloc_array<char>(len + 1, GFP_KERNEL);
		if (!text)
			return -ENOMEM;
		if (copy_from_user(text, ubuf, len)) {
			kfree(text);
			return -EFAULT;
		}
		text[len] = 0;
		size_t pos = 0;
		unsigned taken = 0;
		for (unsigned i = 0; i < nvals; i++) {
			while (pos < len && is_space(text[pos]))
				pos++;
			if (pos >= len)
				break;
			bool neg;
			unsigned long mag;
			int took = parse_number(text + pos, len - pos, &neg, &mag);
			// Elements stored before the stop keep their new values. With limits 0 to 100, the
			// text "5 7 200" on three elements stores 5 and 7 and stops at 200; the write succeeds
			// and reports 4 bytes taken. A skipped value counts as taken, and the next number goes
			// to the next element.
			if (took <= 0 || store(vals, i, neg, mag) == VEC_REFUSED)
				break;
			pos += static_cast<size_t>(took);
			taken++;
		}
		// Takes the white space after the last number too, so "5\n" is consumed completely and the
		// writer does not send the newline again.
		while (pos < len && is_space(text[pos]))
			pos++;
		kfree(text);
		if (!taken)
			return -EINVAL;
		*lenp = pos;
		*ppos += static_cast<loff_t>(pos);
		return 0;
	}
	char out[256];
	size_t n = 0;
	// One element needs at most 22 characters: a tab, a sign and 20 digits. The margin of 24 adds
	// the newline and the terminator. Elements that would start beyond it are left out of the
	// text.
	for (unsigned i = 0; i < nvals && n < sizeof(out) - 24; i++) {
		bool neg;
		unsigned long mag;
		load(vals, i, &neg, &mag);
		n += static_cast<size_t>(snprintf(out + n, sizeof(out) - n, "%s%s%lu", i ? "\t" : "", neg ? "-" : "", mag));
	}
	// The newline replaces the terminator written by snprintf, which is fine because the copy
	// below goes by length.
	if (n)
		out[n++] = '\n';
	if (n > len)
		n = len;
	if (copy_to_user(ubuf, out, n))
		return -EFAULT;
	*lenp = n;
	*ppos += static_cast<loff_t>(n);
	return 0;
}

int do_intvec(sysctl_table* t, int write, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos, int_conv conv, void* data)
{
	// Binds one conversion and its data to both directions, so a conversion needs a write branch
	// and a read branch that undo each other.
	return do_vec<int>(t, write, ubuf, lenp, ppos,
		[=](int* vals, unsigned i, bool neg, unsigned long mag) {
			return conv(&neg, &mag, &vals[i], 1, data) ? VEC_REFUSED : VEC_STORED;
		},
		[=](int* vals, unsigned i, bool* neg, unsigned long* mag) { conv(neg, mag, &vals[i], 0, data); });
}

// Unsigned longs scaled by mul / div on the way in; values out of the
// entry's per-element range (or negative) are skipped without an error.
int do_ulongvec(sysctl_table* t, int write, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos, unsigned long mul,
	unsigned long div)
{
	// These limits are arrays indexed like the values, so an entry with several elements needs as
	// many limits. A null array means no limit on that side.
	auto* mins = static_cast<const unsigned long*>(t->extra1);
	auto* maxs = static_cast<const unsigned long*>(t->extra2);
	return do_vec<unsigned long>(t, write, ubuf, lenp, ppos,
		[=](unsigned long* vals, unsigned i, bool neg, unsigned long mag) {
			unsigned long v = mag * mul / div;
			// The limits are compared with the scaled value, in the units of the variable. A
			// skipped element keeps its old value: "5 -1 9" changes elements 0 and 2 only, and the
			// write succeeds.
			if (neg || (mins && v < mins[i]) || (maxs && v > maxs[i]))
				return VEC_SKIPPED;
			vals[i] = v;
			return VEC_STORED;
		},
		[=](unsigned long* vals, unsigned i, bool* neg, unsigned long* mag) {
			*neg = false;
			*mag = vals[i] * div / mul;
		});
}

int do_string(char* data, int maxlen, int write, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	if (!data || maxlen <= 0 || !*lenp) {
		*lenp = 0;
		return 0;
	}
	size_t len = *lenp;
	if (write) {
		// Leaves one byte of the variable for the terminator. Text beyond that is dropped, yet the
		// position moves by the full length, so the writer sees everything accepted.
		size_t keep = len < static_cast<size_t>(maxlen) - 1 ? len : static_cast<size_t>(maxlen) - 1;
		char tmp[257];
		// Up to 256 characters fit on the stack; longer strings get an allocation, which the
		// comparison with tmp below recognises and frees.
		char* buf = keep < sizeof(tmp) ? tmp : kmalloc_array<char>(keep + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		int err = copy_from_user(buf, ubuf, keep) ? -EFAULT : 0;
		if (!err) {
			size_t n = 0;
			// Stops at the first newline or zero byte, so "abc\n" stores "abc". The variable is
			// written only after the user copy has succeeded.
			while (n < keep && buf[n] && buf[n] != '\n')
				n++;
			memcpy(data, buf, n);
			data[n] = 0;
			*ppos += static_cast<loff_t>(len);
		}
		if (buf != tmp)
			kfree(buf);
		return err;
	}
	// The length is bounded by maxlen, so a variable without a terminator is not read past its
	// end.
	size_t slen = strnlen(data, static_cast<size_t>(maxlen));
	if (*ppos >= static_cast<loff_t>(slen)) {
		// The newline after the text is the last byte of the file.
		if (*ppos == static_cast<loff_t>(slen)) {
			if (copy_to_user(ubuf, "\n", 1))
				return -EFAULT;
			*lenp = 1;
			*ppos += 1;
			return 0;
		}
		*lenp = 0;
		return 0;
	}
	size_t n = slen - static_cast<size_t>(*ppos);
	if (n > len)
		n = len;
	if (copy_to_user(ubuf, data + *ppos, n))
		return -EFAULT;
	size_t total = n;
	// The newline joins the text if there is room; otherwise the next read delivers it. For "abc"
	// a 16-byte read gives 4 bytes and the next gives 0, while a 3-byte read gives "abc" and the
	// next gives the newline.
	if (n < len && static_cast<size_t>(*ppos) + n == slen) {
		if (copy_to_user(ubuf + static_cast<long>(n), "\n", 1))
			return -EFAULT;
		total++;
	}
	*lenp = total;
	*ppos += static_cast<loff_t>(total);
	return 0;
}

} // namespace

int proc_dostring(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_string(static_cast<char*>(t->data), t->maxlen, write, ubuf, lenp, ppos);
}

int proc_dointvec(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_intvec(t, write, ubuf, lenp, ppos, conv_plain, nullptr);
}

int proc_dointvec_minmax(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	// The limits may live on the stack because do_intvec finishes with them before it returns.
	minmax_limits l = { static_cast<const int*>(t->extra1), static_cast<const int*>(t->extra2) };
	return do_intvec(t, write, ubuf, lenp, ppos, conv_minmax, &l);
}

int proc_dointvec_jiffies(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_intvec(t, write, ubuf, lenp, ppos, conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_intvec(t, write, ubuf, lenp, ppos, conv_userhz, nullptr);
}

int proc_dointvec_ms_jiffies(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_intvec(t, write, ubuf, lenp, ppos, conv_ms, nullptr);
}

int proc_doulongvec_minmax(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_ulongvec(t, write, ubuf, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	return do_ulongvec(t, write, ubuf, lenp, ppos, 1000, 1000);
}

int proc_taint_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long bits = taint_mask_get();
	// The table entry has no data of its own, so a copy of it is pointed at the local mask. The
	// shared entry stays untouched, and concurrent callers each work on their own value.
	sysctl_table copy = *t;
	copy.data = &bits;
	copy.maxlen = sizeof(bits);
	int err = proc_doulongvec_minmax(&copy, write, f, ubuf, lenp, ppos);
	if (err || !write)
		return err;
	// Taint bits are only ever added.
	for (unsigned bit = 0; bit < 8 * sizeof(bits); bit++)
		if (bits & (1ul << bit))
			add_taint(bit);
	return 0;
}

namespace {

// The entry's data points into the initial names record; use the same
// field of the caller's record.
char* uts_field(sysctl_table* t)
{
	// Works only for entries whose data lies inside init_uts_ns.name, as uts() builds them. If a
	// field starts 65 bytes into the initial record, the result is byte 65 of the caller's record.
	auto off = static_cast<char*>(t->data) - reinterpret_cast<char*>(&init_uts_ns.name);
	return reinterpret_cast<char*>(utsname()) + off;
}

int proc_cad_pid_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	// The number is parsed into a local, so a malformed write never reaches cad_pid.
	int nr = cad_pid;
	sysctl_table copy = *t;
	copy.data = &nr;
	copy.maxlen = sizeof(nr);
	int err = proc_dointvec(&copy, write, f, ubuf, lenp, ppos);
	if (err || !write)
		return err;
	// Looked up held: with preemption on, the walk could meet a freed task.
	if (nr <= 0 || !find_get_task_by_vpid(nr))
		return -ESRCH;
	cad_pid = nr;
	return 0;
}

// The inode and dentry cache counters, read-only vectors filled at each
// read: inode-nr (in use, unused), inode-state (the same and five spare
// words), dentry-state (in use, unused, age limit 45, want-pages 0 and two
// spare words).
int cache_counters_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	// proc_dointvec reads maxlen bytes from this array, so it must be no shorter than the longest
	// entry that uses the handler, 7 ints. The entry's size also picks the counters: 6 ints mean
	// the dentry ones, any other size the inode ones.
	int v[INODE_COUNTER_WORDS] = {};
	if (t->maxlen == 6 * sizeof(int)) {
		v[0] = dentries_in_use();
		v[1] = dentries_unused();
		v[2] = 45;
	} else {
		inode_counters_read(v);
	}
	sysctl_table copy = *t;
	copy.data = v;
	return proc_dointvec(&copy, write, f, ubuf, lenp, ppos);
}

// Minimum free memory: the zones' watermarks follow every accepted write.
int min_free_kbytes_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	int err = proc_dointvec_minmax(t, write, f, ubuf, lenp, ppos);
	if (!err && write)
		watermarks_compute();
	return err;
}

} // namespace

int proc_uts_string_handler(sysctl_table* t, int write, file*, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	// The lock is held over the whole copy, in the mode given by write, so that a name is not read
	// while another caller is replacing it.
	rwsem_guard g(&uts_sem, write);
	return do_string(uts_field(t), t->maxlen, write, ubuf, lenp, ppos);
}

// ---------------------------------------------------------------- binary strategies

int sysctl_data(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp, user_ptr<void> newval, size_t newlen)
{
	// Copies raw bytes without conversion or limits. The result 1 means that the request has been
	// handled, and a negative value is an error.
	if (!t->data || t->maxlen <= 0)
		return -ENOTDIR;
	// The old value goes out before the new one comes in, so one call can swap the two. The length
	// is cut to maxlen, and the number of bytes copied is written back.
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			if (len > static_cast<size_t>(t->maxlen))
				len = static_cast<size_t>(t->maxlen);
			if (copy_to_user(oldval, t->data, len) || put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		// A shorter value overwrites just the first newlen bytes and leaves the rest of the
		// variable as it was.
		size_t len = newlen < static_cast<size_t>(t->maxlen) ? newlen : static_cast<size_t>(t->maxlen);
		if (copy_from_user(t->data, newval, len))
			return -EFAULT;
	}
	return 1;
}

namespace {

int string_strategy_on(char* data, int maxlen, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	if (!data || maxlen <= 0)
		return -ENOTDIR;
	if (oldval && oldlenp) {
		size_t bufsize;
		if (get_user(bufsize, oldlenp))
			return -EFAULT;
		// Size 0 must be left out because bufsize - 1 below would wrap to a huge count.
		if (bufsize) {
			size_t len = strnlen(data, static_cast<size_t>(maxlen));
			// The user always gets a terminated string, but the length written back is the full
			// one. "hello" into a 4-byte buffer arrives as "hel" with the length 5, which shows
			// the caller that it was cut.
			size_t copy = len < bufsize - 1 ? len : bufsize - 1;
			if (copy_to_user(oldval, data, copy) || copy_to_user(oldval.cast<char>() + static_cast<long>(copy), "", 1) ||
				put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = newlen < static_cast<size_t>(maxlen) ? newlen : static_cast<size_t>(maxlen);
		char tmp[257];
		if (len > sizeof(tmp) - 1)
			len = sizeof(tmp) - 1;
		if (copy_from_user(tmp, newval, len))
			return -EFAULT;
		// Gives up the last byte when the text fills the whole variable: with maxlen 65 and 65
		// bytes given, 64 are stored and data[64] becomes the terminator.
		if (len == static_cast<size_t>(maxlen))
			len--;
		memcpy(data, tmp, len);
		data[len] = 0;
	}
	return 1;
}

} // namespace

int sysctl_string(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	return string_strategy_on(static_cast<char*>(t->data), t->maxlen, oldval, oldlenp, newval, newlen);
}

int sysctl_uts_string_strategy(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	// The lock mode follows from whether a new value was passed, so a pure query asks for the
	// shared mode.
	rwsem_guard g(&uts_sem, newval != nullptr);
	return string_strategy_on(uts_field(t), t->maxlen, oldval, oldlenp, newval, newlen);
}

int sysctl_intvec(sysctl_table* t, user_ptr<void>, user_ptr<size_t>, user_ptr<void> newval, size_t newlen)
{
	// Only checks the new value and moves no data. The result 0 sends binary_walk on to
	// sysctl_data for the transfer, and an error stops it before the variable is touched.
	if (!newval || !newlen)
		return 0;
	if (newlen % sizeof(int))
		return -EINVAL;
	auto* mins = static_cast<const int*>(t->extra1);
	auto* maxs = static_cast<const int*>(t->extra2);
	if (!mins && !maxs)
		return 0;
	// Only ints that fit in the entry are checked, since sysctl_data copies no more than that.
	size_t n = (newlen < static_cast<size_t>(t->maxlen) ? newlen : static_cast<size_t>(t->maxlen)) / sizeof(int);
	for (size_t i = 0; i < n; i++) {
		int v;
		if (get_user(v, newval.cast<const int>() + static_cast<long>(i)))
			return -EFAULT;
		// Single-valued entries share one limit for every element.
		if ((mins && v < *mins) || (maxs && v > *maxs))
			return -EINVAL;
	}
	return 0;
}

namespace {

int jiffies_strategy(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen, bool ms)
{
	if (oldval && oldlenp) {
		size_t olen;
		if (get_user(olen, oldlenp))
			return -EFAULT;
		if (olen) {
			if (olen < sizeof(int))
				return -EINVAL;
			// Whole seconds round toward zero: with HZ at 100, a stored 250 reads as 2 in seconds
			// and as 2500 in milliseconds.
			int v = *static_cast<int*>(t->data);
			v = ms ? static_cast<int>(jiffies_to_msecs(static_cast<unsigned long>(v))) : v / static_cast<int>(HZ);
			if (put_user(v, oldval.cast<int>()) || put_user(sizeof(int), oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		// The new value must be exactly one int. The function returns 1 even when nothing was
		// asked, because falling through to sysctl_data would copy unconverted jiffies.
		if (newlen != sizeof(int))
			return -EINVAL;
		int v;
		if (get_user(v, newval.cast<const int>()))
			return -EFAULT;
		*static_cast<int*>(t->data) =
			ms ? static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(v))) : v * static_cast<int>(HZ);
	}
	return 1;
}

} // namespace

int sysctl_jiffies(sysctl_table* t, user_ptr<void> o, user_ptr<size_t> ol, user_ptr<void> n, size_t nl)
{
	return jiffies_strategy(t, o, ol, n, nl, false);
}
int sysctl_ms_jiffies(sysctl_table* t, user_ptr<void> o, user_ptr<size_t> ol, user_ptr<void> n, size_t nl)
{
	return jiffies_strategy(t, o, ol, n, nl, true);
}

// ---------------------------------------------------------------- built-in tables

int fs_overflowuid = 65534, fs_overflowgid = 65534;

namespace {

// Limits are variables because the tables keep pointers to them in extra1 and extra2. Several
// entries share them, so changing one moves the bounds of each entry that points at it.
int zero = 0, one = 1, two = 2, hundred = 100;
int pid_max_min = 301, pid_max_max = 32768;
int ngroups_max = 65536;
int ovf_max = 65535;
int bootloader_type;
int min_free_min = 0, pcp_fraction_min = 8;

// The octal digits are read as in file modes: the first for effective user 0, the second for
// members of group 0, the last for everyone else.
constexpr u16 RO = 0444, RW = 0644;

// The size comes from the variable's type, and the handler has to match it. With a 64-bit long the
// default proc_dointvec would treat an unsigned long as two ints, so such entries name an unsigned
// long handler. Without a strategy the binary call copies the raw bytes.
template <typename T>
constexpr sysctl_table ival(int nr, const char* name, T* var, u16 mode = RW,
	sysctl_proc_handler_t h = proc_dointvec, void* e1 = nullptr, void* e2 = nullptr, sysctl_strategy_t s = nullptr)
{
	return { nr, name, var, static_cast<int>(sizeof(T)), mode, nullptr, nullptr, h, s, e1, e2 };
}

// Sets the same two limits for both ways in: the text handler and the binary strategy each read
// them from extra1 and extra2.
constexpr sysctl_table range(int nr, const char* name, int* var, int* lo, int* hi)
{
	return { nr, name, var, sizeof(int), RW, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec, lo, hi };
}

// Takes the array by reference, so its true size becomes maxlen and cannot drift from the buffer.
template <unsigned N>
constexpr sysctl_table text(int nr, const char* name, char (&buf)[N])
{
	return { nr, name, buf, N, RW, nullptr, nullptr, proc_dostring, sysctl_string, nullptr, nullptr };
}

constexpr sysctl_table uts(int nr, const char* name, char* field, u16 mode)
{
	return { nr, name, field, UTS_FIELD_LEN, mode, nullptr, nullptr, proc_uts_string_handler,
		sysctl_uts_string_strategy, nullptr, nullptr };
}

// Mode 0555 gives everyone the search bit that binary_walk asks for. The child pointer is what
// marks an entry as a directory.
constexpr sysctl_table dir(int nr, const char* name, sysctl_table* child)
{
	return { nr, name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr, nullptr };
}

// An entry numbered 0 can be reached by name only, because binary_walk passes over zero numbers.
// The empty entry at the end stops the walks over this table and the ones below, so it has to stay
// last.
sysctl_table kernel_table[] = {
	ival(0, "sched_rt_period_us", &sysctl_sched_rt_period, RW, sched_rt_sysctl_handler),
	ival(0, "sched_rt_runtime_us", &sysctl_sched_rt_runtime, RW, sched_rt_sysctl_handler),
	ival(0, "sched_compat_yield", &sched_compat_yield),
	ival(15, "panic", &panic_reboot_delay),
	ival(52, "core_uses_pid", &core_uses_pid),
	text(56, "core_pattern", core_pattern),
	{ 0, "tainted", nullptr, sizeof(long), RW, nullptr, nullptr, proc_taint_handler, nullptr, nullptr, nullptr },
	ival(16, "real-root-dev", &real_root_dev),
	ival(0, "print-fatal-signals", &fatal_signal_reports),
	ival(22, "ctrl-alt-del", &cad_enabled),
	text(28, "modprobe", modprobe_path),
	text(49, "hotplug", uevent_helper),
	{ 0, "cad_pid", &cad_pid, sizeof(int), 0600, nullptr, nullptr, proc_cad_pid_handler, nullptr, nullptr, nullptr },
	ival(39, "threads-max", &max_threads),
	range(46, "overflowuid", &overflowuid, &zero, &ovf_max),
	range(47, "overflowgid", &overflowgid, &zero, &ovf_max),
	range(55, "pid_max", &pid_max, &pid_max_min, &pid_max_max),
	ival(57, "panic_on_oops", &panic_on_oops),
	{ 23, "printk", &printk_levels, sizeof(printk_levels), RW, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
		nullptr },
	ival(60, "printk_ratelimit", &printk_ratelimit_state.interval, RW, proc_dointvec_jiffies, nullptr, nullptr,
		sysctl_jiffies),
	ival(61, "printk_ratelimit_burst", &printk_ratelimit_state.burst),
	ival(63, "ngroups_max", &ngroups_max, RO),
	ival(76, "panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi),
	{ 0, "scan_unevictable_pages", &scan_unevictable_pages, sizeof(unsigned long), RW, nullptr, nullptr,
		scan_unevictable_handler, nullptr, nullptr, nullptr },
	ival(67, "bootloader_type", &bootloader_type, RO),
	ival(0, "kstack_depth_to_print", &kstack_depth_to_print),
	ival(0, "io_delay_type", &io_delay_type),
	ival(68, "randomize_va_space", &randomize_va_space),
	ival(74, "max_lock_depth", &max_lock_depth),
	text(0, "poweroff_cmd", poweroff_cmd),
	// The names record's entries.
	uts(1, "ostype", init_uts_ns.name.sysname, RO),
	uts(2, "osrelease", init_uts_ns.name.release, RO),
	uts(4, "version", init_uts_ns.name.version, RO),
	uts(7, "hostname", init_uts_ns.name.nodename, RW),
	uts(8, "domainname", init_uts_ns.name.domainname, RW),
	{},
};

// Entries with a handler of their own do more on a text write than store the value,
// min_free_kbytes being one. Where such an entry has limits for int values, sysctl_intvec applies
// them to binary writes as well.
sysctl_table vm_table[] = {
	ival(5, "overcommit_memory", &sysctl_overcommit_memory),
	ival(33, "panic_on_oom", &panic_on_oom),
	ival(0, "oom_kill_allocating_task", &oom_kill_allocating_task),
	ival(0, "oom_dump_tasks", &oom_dump_tasks),
	ival(16, "overcommit_ratio", &sysctl_overcommit_ratio),
	ival(10, "page-cluster", &page_cluster),
	{ 11, "dirty_background_ratio", &dirty_background_ratio, sizeof(int), RW, nullptr, nullptr,
		dirty_background_ratio_handler, sysctl_intvec, &zero, &hundred },
	{ 0, "dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), RW, nullptr, nullptr,
		dirty_background_bytes_handler, nullptr, &dirty_bytes_min, nullptr },
	{ 12, "dirty_ratio", &vm_dirty_ratio, sizeof(int), RW, nullptr, nullptr, dirty_ratio_handler, sysctl_intvec,
		&zero, &hundred },
	{ 0, "dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), RW, nullptr, nullptr, dirty_bytes_handler, nullptr,
		&dirty_bytes_min, nullptr },
	ival(0, "dirty_writeback_centisecs", &dirty_writeback_interval, RW, dirty_writeback_centisecs_handler),
	ival(0, "dirty_expire_centisecs", &dirty_expire_interval, RW, proc_dointvec_userhz_jiffies),
	ival(15, "nr_pdflush_threads", &nr_pdflush_threads, RO),
	range(19, "swappiness", &vm_swappiness, &zero, &hundred),
	{ 20, "lowmem_reserve_ratio", lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio), RW, nullptr, nullptr,
		lowmem_reserve_ratio_sysctl, nullptr, nullptr, nullptr },
	{ 21, "min_free_kbytes", &min_free_kbytes, sizeof(int), RW, nullptr, nullptr, min_free_kbytes_handler,
		sysctl_intvec, &min_free_min, nullptr },
	{ 30, "percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), RW, nullptr, nullptr,
		pcp_fraction_sysctl, sysctl_intvec, &pcp_fraction_min, nullptr },
	ival(22, "max_map_count", &sysctl_max_map_count),
	ival(23, "laptop_mode", &laptop_mode, RW, proc_dointvec_jiffies, nullptr, nullptr, sysctl_jiffies),
	ival(24, "block_dump", &block_dump),
	ival(29, "drop_caches", &sysctl_drop_caches, RW, drop_caches_write_handler, nullptr, nullptr, sysctl_intvec),
	ival(26, "vfs_cache_pressure", &sysctl_vfs_cache_pressure),
	ival(27, "legacy_va_layout", &sysctl_legacy_va_layout),
	ival(0, "mmap_min_addr", &mmap_min_addr, RW, proc_doulongvec_minmax),
	ival(34, "vdso_enabled", &vdso_enabled),
	range(0, "highmem_is_dirtyable", &highmem_is_dirtyable, &zero, &one),
	{},
};

sysctl_table inotify_table[] = {
	ival(1, "max_user_instances", &inotify_max_user_instances),
	ival(2, "max_user_watches", &inotify_max_user_watches),
	ival(3, "max_queued_events", &inotify_max_queued_events),
	{},
};

// The three counter entries share a handler that tells them apart by size, so their maxlen values
// of 2, 7 and 6 ints are part of its contract.
sysctl_table fs_table[] = {
	{ 1, "inode-nr", nullptr, 2 * sizeof(int), RO, nullptr, nullptr, cache_counters_handler, nullptr, nullptr, nullptr },
	{ 2, "inode-state", nullptr, 7 * sizeof(int), RO, nullptr, nullptr, cache_counters_handler, nullptr, nullptr,
		nullptr },
	{ 8, "dentry-state", nullptr, 6 * sizeof(int), RO, nullptr, nullptr, cache_counters_handler, nullptr, nullptr,
		nullptr },
	range(11, "overflowuid", &fs_overflowuid, &zero, &ovf_max),
	range(12, "overflowgid", &fs_overflowgid, &zero, &ovf_max),
	ival(13, "leases-enable", &leases_enable),
	ival(14, "dir-notify-enable", &dir_notify_enable),
	ival(15, "lease-break-time", &lease_break_time),
	ival(0, "aio-nr", &aio_nr, RO, proc_doulongvec_minmax),
	ival(0, "aio-max-nr", &aio_max_nr, RW, proc_doulongvec_minmax),
	dir(20, "inotify", inotify_table),
	range(69, "suid_dumpable", &suid_dumpable, &zero, &two),
	{},
};

sysctl_table debug_table[] = {
	ival(0, "exception-trace", &exception_trace),
	{},
};

// Holds just the end mark, so the directory exists with no entries of its own.
sysctl_table dev_table[] = { {} };

sysctl_table_header root_header;

} // namespace

sysctl_table sysctl_root_table[] = {
	dir(1, "kernel", kernel_table),
	dir(2, "vm", vm_table),
	dir(5, "fs", fs_table),
	dir(6, "debug", debug_table),
	dir(7, "dev", dev_table),
	{},
};

// ---------------------------------------------------------------- registration

void sysctl_table_link_parents(sysctl_table* parent, sysctl_table* table)
{
	// Descends through the children until each level's end mark. It writes to the tables, so they
	// must be modifiable, and a table shared by two parents would remember only the last one
	// linked.
	for (; !sysctl_table_end(table); table++) {
		table->parent = parent;
		if (table->child)
			sysctl_table_link_parents(table, table->child);
	}
}

namespace {

int sysctl_boot_init()
{
	// Until this has run, header_first returns null and the walk starts with the default set
	// instead. The root header is on no list, so its entry is linked to itself.
	sysctl_table_link_parents(nullptr, sysctl_root_table);
	root_header.ctl_table = root_header.ctl_table_arg = sysctl_root_table;
	root_header.count = 1;
	root_header.root = &sysctl_table_root;
	INIT_LIST_HEAD(&root_header.ctl_entry);
	return 0;
}
core_initcall(sysctl_boot_init);

sysctl_table_header* header_first() { return root_header.ctl_table ? &root_header : nullptr; }

} // namespace

namespace {

sysctl_set* lookup_set(sysctl_root* root, nsproxy* namespaces)
{
	// Both callers hold the sysctl_lock spinlock here, so a root's lookup function must not sleep
	// or take that lock.
	return root->lookup ? root->lookup(root, namespaces) : &root->default_set;
}

} // namespace

void sysctl_set_init(sysctl_set* set, sysctl_set* parent, int (*is_seen)(sysctl_set*))
{
	INIT_LIST_HEAD(&set->list);
	// A set without a parent hangs below the global default set. A null is_seen makes its headers
	// visible to everyone.
	set->parent = parent ? parent : &sysctl_table_root.default_set;
	set->is_seen = is_seen;
}

void sysctl_root_register(sysctl_root* root)
{
	spin_guard guard(&sysctl_lock);
	// Joining at the tail means that the walk reaches roots in the order of their registration,
	// after the global one.
	list_add_tail(&root->root_list, &sysctl_table_root.root_list);
}

sysctl_table_header* sysctl_register_paths_in_root(sysctl_root* root, nsproxy* namespaces, const sysctl_path* path,
	sysctl_table* table)
{
	// The path ends at the first element with neither number nor name. A null path gives npath 0,
	// and the table then hangs directly at the top.
	unsigned npath = 0;
	while (path && (path[npath].ctl_name || path[npath].procname))
		npath++;
	// Each path element takes two entries, the directory and an end mark, which the zeroed memory
	// already provides. For the path kernel/foo, entry 0 is kernel, 1 an end mark, 2 foo and 3 an
	// end mark. Header and entries are one allocation, so a single kfree releases both.
	auto* h = kzalloc_flex<sysctl_table_header, sysctl_table>(2 * npath, GFP_KERNEL);
	if (!h)
		return nullptr;
	auto* gen = reinterpret_cast<sysctl_table*>(h + 1);
	for (unsigned i = 0; i < npath; i++) {
		sysctl_table* d = &gen[2 * i];
		d->ctl_name = path[i].ctl_name;
		d->procname = path[i].procname;
		d->mode = 0555;
		// Each directory points at the next pair, and the last one at the caller's table. That
		// table is not copied, so it must stay valid as long as the header is registered.
		d->child = i + 1 < npath ? &gen[2 * (i + 1)] : table;
	}
	h->ctl_table = npath ? gen : table;
	h->ctl_table_arg = table;
	h->count = 1;
	h->root = root;
	// Parents are linked before the header joins the list, so a walker does not meet a table
	// without them.
	sysctl_table_link_parents(nullptr, h->ctl_table);
	spin_guard guard(&sysctl_lock);
	h->set = lookup_set(root, namespaces);
	list_add_tail(&h->ctl_entry, &h->set->list);
	return h;
}

sysctl_table_header* register_sysctl_paths(const sysctl_path* path, sysctl_table* table)
{
	return sysctl_register_paths_in_root(&sysctl_table_root, current->nsproxy, path, table);
}

sysctl_table_header* register_sysctl_table(sysctl_table* table) { return register_sysctl_paths(nullptr, table); }

void unregister_sysctl_table(sysctl_table_header* h)
{
	if (!h)
		return;
	completion done;
	{
		spin_guard guard(&sysctl_lock);
		// Setting unregistering under the lock turns new users away at once. If some are still
		// active, the wait has to happen with the lock released, because sysctl_header_unuse needs
		// it to report the last one.
		if (h->used) {
			init_completion(&done);
			h->unregistering = &done;
			guard.unlock();
			wait_for_completion(&done);
			// The last user calls complete with this lock held, so taking it again also waits
			// until that call is over, before done leaves the stack.
			guard.lock();
		} else {
			// Any non-null value refuses new users.
			h->unregistering = reinterpret_cast<completion*>(-1);
		}
		// The header stays linked until its users are gone, since sysctl_header_next goes on from
		// the entry of the header its caller holds.
		list_del(&h->ctl_entry);
	}
	sysctl_header_unref(h);
}

int sysctl_header_use(sysctl_table_header* h)
{
	spin_lock(&sysctl_lock);
	// A successful call must be paired with sysctl_header_unuse, or unregistering the header would
	// wait forever.
	int err = h->unregistering ? -ENOENT : 0;
	if (!err)
		h->used++;
	spin_unlock(&sysctl_lock);
	return err;
}

void sysctl_header_unuse(sysctl_table_header* h)
{
	if (!h)
		return;
	spin_lock(&sysctl_lock);
	// The value -1 marks a removal that found no users. It is not a completion and must not be
	// signalled.
	if (!--h->used && h->unregistering && h->unregistering != reinterpret_cast<completion*>(-1))
		complete(h->unregistering);
	spin_unlock(&sysctl_lock);
}

void sysctl_header_ref(sysctl_table_header* h)
{
	spin_lock(&sysctl_lock);
	// This count keeps the header's memory alive, whereas used holds back its removal from the
	// list. A reference alone does not stop a header from being unregistered.
	h->count++;
	spin_unlock(&sysctl_lock);
}

void sysctl_header_unref(sysctl_table_header* h)
{
	spin_lock(&sysctl_lock);
	// The decision is made under the lock, so exactly one caller sees the count reach zero.
	// root_header is a static object and is never handed to kfree.
	bool last = !--h->count;
	spin_unlock(&sysctl_lock);
	if (last && h != &root_header)
		kfree(h);
}

bool sysctl_header_visible(sysctl_table_header* h)
{
	if (h->unregistering)
		return false;
	// A header without a set, such as the root header, is visible to all, and so is one whose set
	// has no is_seen test.
	return !h->set || !h->set->is_seen || h->set->is_seen(h->set);
}

sysctl_table_header* sysctl_header_next(sysctl_table_header* prev)
{
	sysctl_table_header* found = nullptr;
	{
		spin_guard guard(&sysctl_lock);
		// The first call yields the root header, marked in use. The caller either passes each
		// header back here to go on or drops it with sysctl_header_unuse when it stops early.
		if (!prev && (found = header_first())) {
			found->used++;
		} else {
			// Each root shows the set of the caller's namespaces; the
			// walk goes on from where the previous header stood.
			sysctl_root* root;
			sysctl_set* set;
			list_head* pos;
			if (!prev || prev == &root_header) {
				root = &sysctl_table_root;
				set = lookup_set(root, current->nsproxy);
				pos = set->list.next;
			} else {
				// Goes on in the set where prev was registered. Its entry is still linked because
				// prev is in use until the end of this call.
				root = prev->root;
				set = prev->set;
				pos = prev->ctl_entry.next;
			}
			for (;;) {
				for (; pos != &set->list; pos = pos->next) {
					auto* h = container_of(pos, &sysctl_table_header::ctl_entry);
					if (h->unregistering)
						continue;
					h->used++;
					found = h;
					break;
				}
				// The roots form a ring that begins at sysctl_table_root, so meeting its list node
				// again means that all have been visited. A root with an empty set is simply
				// passed over.
				if (found || root->root_list.next == &sysctl_table_root.root_list)
					break;
				root = container_of(root->root_list.next, &sysctl_root::root_list);
				set = lookup_set(root, current->nsproxy);
				pos = set->list.next;
			}
		}
	}
	// Releasing prev comes last, since its links were needed to find the successor, and outside
	// the guarded block, since sysctl_header_unuse takes the same lock.
	if (prev)
		sysctl_header_unuse(prev);
	return found;
}

int sysctl_check_permission(sysctl_root* root, sysctl_table* t, int op)
{
	if (int err = security_sysctl_may_access(t, op))
		return err;
	// op uses the file-mode bits: 4 read, 2 write, 1 search. The shift brings the caller's group
	// of bits to the bottom. Writing to a 0644 entry as effective user 0 leaves 6 and passes; for
	// others the low digit 4 lacks the 2, which gives -EACCES.
	unsigned mode = root && root->permissions ? static_cast<unsigned>(root->permissions(root, current->nsproxy, t))
						 : t->mode;
	if (current->cred->euid == 0)
		mode >>= 6;
	else if (in_group_p(0))
		mode >>= 3;
	return (static_cast<unsigned>(op) & ~mode & 7) ? -EACCES : 0;
}

// ---------------------------------------------------------------- system call

namespace {

constexpr int CTL_MAXNAME = 10;

int binary_walk(sysctl_root* root, sysctl_table* table, const int* name, int nlen, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval,
	size_t newlen)
{
	// Goes down one table per number: {1, 7} finds kernel and then hostname. -ENOTDIR tells the
	// caller that this header does not hold the path and the next one may; any other result ends
	// the search.
	for (;;) {
		if (!nlen)
			return -ENOTDIR;
		int n = *name;
		sysctl_table* t = table;
		for (; !sysctl_table_end(t); t++)
			if (t->ctl_name && t->ctl_name == n)
				break;
		if (sysctl_table_end(t))
			return -ENOTDIR;
		if (t->child) {
			if (sysctl_check_permission(root, t, 1))
				return -EPERM;
			table = t->child;
			name++;
			nlen--;
			continue;
		}
		// A path that goes on past a file names nothing.
		if (nlen != 1)
			return -ENOTDIR;
		// A call with both pointers needs both rights, so op is 6 and a read-only entry refuses
		// the whole call before anything is read.
		int op = (oldval ? 4 : 0) | (newval ? 2 : 0);
		if (sysctl_check_permission(root, t, op))
			return -EPERM;
		if (t->strategy) {
			// A negative result is an error and a positive one means that the strategy did the
			// whole job. Zero means that it only checked, and the plain copy below follows. The
			// text handler plays no part on this path.
			int r = t->strategy(t, oldval, oldlenp, newval, newlen);
			if (r < 0)
				return r;
			if (r > 0)
				return 0;
		}
		if (t->data && t->maxlen > 0) {
			int r = sysctl_data(t, oldval, oldlenp, newval, newlen);
			return r < 0 ? r : 0;
		}
		return 0;
	}
}

int deprecated_warnings = 5;

} // namespace

int sysctl_binary_call(const int* name, int nlen, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	if (nlen <= 0 || nlen >= CTL_MAXNAME)
		return -ENOTDIR;
	if (oldval) {
		// A query needs a readable length. Testing it here reports a bad pointer before any header
		// is walked.
		size_t probe;
		if (!oldlenp || get_user(probe, oldlenp))
			return -EFAULT;
	}
	int err = -ENOTDIR;
	// The step to the next header releases the current one. Leaving the loop early skips that
	// step, so the header is released by hand before the break.
	for (sysctl_table_header* h = sysctl_header_next(nullptr); h; h = sysctl_header_next(h)) {
		err = binary_walk(h->root, h->ctl_table, name, nlen, oldval, oldlenp, newval, newlen);
		if (err != -ENOTDIR) {
			sysctl_header_unuse(h);
			break;
		}
	}
	return err;
}

asmlinkage long sys_sysctl(user_ptr<const sysctl_args> uargs)
{
	sysctl_args a;
	if (copy_from_user(&a, uargs, sizeof(a)))
		return -EFAULT;
	// The length has to be checked before the copy, because name has room for just CTL_MAXNAME
	// numbers.
	if (a.nlen < 0 || a.nlen > CTL_MAXNAME)
		return -ENOTDIR;
	int name[CTL_MAXNAME];
	if (copy_in(name, user_ptr<const int>(a.name), static_cast<unsigned long>(a.nlen)))
		return -EFAULT;
	// The path {1, 4}, kernel and version, is answered without a warning. Other calls log their
	// path until the counter has run down from 5.
	if (!(a.nlen == 2 && name[0] == 1 && name[1] == 4) && deprecated_warnings > 0) {
		deprecated_warnings--;
		char line[160];
		int n = snprintf(line, sizeof(line),
			"<6>warning: process `%s' used the deprecated sysctl system call with ", current->comm);
		// One number takes at most 12 characters: a sign, 10 digits and the dot. Starting from at
		// most 147, the text ends by 159 and leaves the last byte for the terminator.
		for (int i = 0; i < a.nlen && n < static_cast<int>(sizeof(line)) - 12; i++)
			n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "%d.", name[i]);
		printk("%s\n", line);
	}
	kernel_lock_guard bkl;
	return sysctl_binary_call(name, a.nlen, user_ptr(a.oldval), user_ptr(a.oldlenp), user_ptr(a.newval), a.newlen);
}
