// The cryptographic layer: lookups by name and driver name, the
// registration refusals, larvals for unknown names and for names a
// listener supplies later, request queues, the byte helpers, cipher keys
// and alignment, digests (SHA-1 known answers) over scatter lists of
// pages, templates with their spawns, the cleared transform, and the
// /proc/crypto blocks.
#include <zuvex/crypto_algapi.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "../../crypto/internal.h"
#include "crypto_toys.h"
#include "devmodel_util.h"
#include "ktest_threads.h"
#include "private_ns.h"

namespace {

// Frees what the test registered when it ends, whatever path it takes.
struct registered_alg {
	crypto_alg alg;
	// True only between a successful reg() and the next unreg(), so the destructor leaves a
	// refused or already removed record alone.
	bool listed = false;
	explicit registered_alg(const crypto_alg& a) : alg(a) {}
	int reg()
	{
		int err = crypto_register_alg(&alg);
		listed = !err;
		return err;
	}
	int unreg()
	{
		// Cleared before the call and whatever it returns, so the destructor will not try a second
		// time.
		listed = false;
		return crypto_unregister_alg(&alg);
	}
	~registered_alg()
	{
		if (listed)
			(void)crypto_unregister_alg(&alg);
	}
};

bool larval_listed(const char* name)
{
	// The read lock keeps the list still during the walk. The caller gets a bool and no pointer,
	// so no reference has to be taken.
	rwsem_read_guard g(&crypto_alg_sem);
	for (crypto_alg* q : list_items(&crypto_alg_list, &crypto_alg::cra_list))
		if (crypto_is_larval(q) && !strcmp(q->cra_name, name))
			return true;
	return false;
}

void deflate_found_by_name_and_driver_name(ktest_ctx* t)
{
	crypto_alg* a = crypto_alg_mod_lookup("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(t, !IS_ERR(a));
	KT_EXPECT_STREQ(t, a->cra_driver_name, "deflate-generic");
	KT_EXPECT(t, a->cra_flags & CRYPTO_ALG_TESTED);
	// Type and mask of zero put no condition on the type, so the driver name alone must lead to
	// the same record.
	crypto_alg* b = crypto_alg_mod_lookup("deflate-generic", 0, 0);
	KT_EXPECT_EQ(t, b, a);
	// The comparison above does not end the test, so b can still be an error pointer here; only a
	// real record carries a reference to give back.
	if (!IS_ERR(b))
		crypto_mod_put(b);
	crypto_mod_put(a);
	KT_EXPECT_EQ(t, crypto_has_alg("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), 1);
	KT_EXPECT_EQ(t, crypto_has_alg("deflate", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), 0);
}

void registration_refusals(ktest_ctx* t)
{
	// Each row breaks one rule, except the first, which sits on the longest accepted name. For
	// instance 6 is binary 110 and so not a mask of low bits, and a block size of 513 is refused.
	// In the last two rows the new record clashes crosswise with deflate: name against driver
	// name, then driver name against name.
	struct row {
		const char* name;
		const char* driver;
		unsigned alignmask, blocksize;
		int priority, err;
	} rows[] = {
		{ "kt-ok-55-characters-long-name-xxxxxxxxxxxxxxxxxxxxxxxxx", "", 0, 16, 0, 0 },
		{ "kt-too-long-56-characters-long-name-xxxxxxxxxxxxxxxxxxxx", "", 0, 16, 0, -ENAMETOOLONG },
		{ "kt-align", "", 6, 16, 0, -EINVAL },
		{ "kt-block", "", 0, 513, 0, -EINVAL },
		{ "kt-prio", "", 0, 16, -1, -EINVAL },
		// A real algorithm's driver name equals the new name.
		{ "deflate-generic", "kt-other", 0, 16, 0, -EEXIST },
		// A real algorithm's name equals the new driver name.
		{ "kt-named", "deflate", 0, 16, 0, -EEXIST },
	};
	for (const row& r : rows) {
		// Guards the table itself: if the first name were edited to another length, the pair of 55
		// and 56 characters would no longer mark the limit.
		KT_ASSERT_EQ(t, strlen(rows[0].name), 55u);
		crypto_alg a = kt_xor_alg(r.driver, r.priority);
		// Replaces the name the toy cipher comes with; its driver name stays as the row gives it,
		// empty in some rows.
		strlcpy(a.cra_name, r.name, sizeof(a.cra_name));
		a.cra_alignmask = r.alignmask;
		a.cra_blocksize = r.blocksize;
		// Lives for one pass, so an accepted row is unregistered again before the next row is
		// tried.
		registered_alg ra(a);
		int err = ra.reg();
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", r.name, err, r.err);
	}
	// Registering the same record twice.
	registered_alg ra(kt_xor_alg("kt-xor-twice", 0));
	KT_ASSERT_EQ(t, ra.reg(), 0);
	// Goes past reg() on purpose: a refusal there would set listed to false while the first
	// registration still stands, and the destructor would then leave ra on the list.
	KT_EXPECT_EQ(t, crypto_register_alg(&ra.alg), -EEXIST);
	KT_EXPECT_EQ(t, ra.unreg(), 0);
	KT_EXPECT_EQ(t, crypto_unregister_alg(&ra.alg), -ENOENT);
}

// Two algorithms under one driver name: the second must be refused, or
// the driver name would not name one algorithm.
void second_algorithm_under_a_taken_driver_name_was_registered(ktest_ctx* t)
{
	registered_alg a(kt_xor_alg("kt-xor-same", 0)), b(kt_xor_alg("kt-xor-same", 5));
	// The higher priority of b must not help it. Should b get in all the same, both destructors
	// still unregister their own record.
	KT_ASSERT_EQ(t, a.reg(), 0);
	KT_EXPECT_EQ(t, b.reg(), -EEXIST);
}

// Keeps the first 16 algorithm notices in the order they came. Names and flags are copied out, not
// pointed to, because a larval may be gone by the time the test looks at them.
struct notice_recorder {
	notifier nb;
	unsigned long msgs[16];
	char names[16][CRYPTO_MAX_ALG_NAME];
	u32 flags[16];
	int n;
	int answer_request;   // the answer to message 0
	// Runs inside the notifier call, before the answer is returned; null means no hook.
	void (*on_request)(notice_recorder*, crypto_alg*);
};

int record_notice(notifier* nb, unsigned long msg, void* data)
{
	auto* r = container_of(nb, &notice_recorder::nb);
	// Template messages are left out because the data is read as a crypto_alg below. The bound on
	// n drops further notices instead of writing past the arrays.
	if (r->n < 16 && msg != CRYPTO_MSG_TMPL_REGISTER && msg != CRYPTO_MSG_TMPL_UNREGISTER) {
		auto* alg = static_cast<crypto_alg*>(data);
		r->msgs[r->n] = msg;
		strlcpy(r->names[r->n], alg->cra_name, CRYPTO_MAX_ALG_NAME);
		r->flags[r->n] = alg->cra_flags;
		r->n++;
	}
	// Stands outside the recording branch, so a request is still answered when the arrays are
	// full.
	if (msg == CRYPTO_MSG_ALG_REQUEST) {
		if (r->on_request)
			r->on_request(r, static_cast<crypto_alg*>(data));
		return r->answer_request;
	}
	return NOTIFIER_RESULT_DONE;
}

// Ties the listener to a scope. The chain is given the address of r.nb, so the object has to stay
// where it is until the destructor takes it off again.
struct recorder_scope {
	// Zeroing leaves the count at 0 and the hook null, so a request that arrives before a test
	// sets its hook is just recorded and answered.
	notice_recorder r = {};
	explicit recorder_scope(int answer = NOTIFIER_RESULT_DONE)
	{
		r.nb.call = record_notice;
		r.answer_request = answer;
		(void)crypto_register_notifier(&r.nb);
	}
	~recorder_scope() { (void)crypto_unregister_notifier(&r.nb); }
};

void unknown_name_makes_a_larval_and_fails(ktest_ctx* t)
{
	recorder_scope rs;
	// The recorder answers NOTIFIER_RESULT_DONE, meaning nobody took the request, so the lookup
	// ends in an error.
	crypto_alg* a = crypto_alg_mod_lookup("kt-no-such-alg", 0, 0);
	KT_EXPECT_EQ(t, PTR_ERR(a), -ENOENT);
	// The chain was asked (twice: before and after the module request)
	// about a larval of that name, which is gone again.
	KT_ASSERT_EQ(t, rs.r.n, 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(t, rs.r.msgs[i], CRYPTO_MSG_ALG_REQUEST);
		KT_EXPECT_STREQ(t, rs.r.names[i], "kt-no-such-alg");
		KT_EXPECT(t, rs.r.flags[i] & CRYPTO_ALG_LARVAL);
	}
	KT_EXPECT(t, !larval_listed("kt-no-such-alg"));
	// Kept behind the count of notices, since another lookup of the unknown name may ask the chain
	// again and raise n above 2.
	KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("kt-no-such-alg", 0, 0)), -ENOENT);
	KT_EXPECT_EQ(t, PTR_ERR(crypto_larval_lookup(nullptr, 0, 0)), -ENOENT);
}

// A listener that answers the request by registering the algorithm from
// another thread: the lookup waits on its larval and gets the newcomer.
registered_alg* late_alg;
// Shared through globals because the hook receives only the recorder and the larval, and the
// thread is started with a null argument. The test sets all three before it registers the
// listener.
ktest_thread* late_thread;
// Lets the hook start the thread once even if the chain is asked again for the same name; it also
// tells the test whether there is a thread to join.
bool late_started;

void register_late(void*)
{
	(void)late_alg->reg();
}

void start_late_registration(notice_recorder*, crypto_alg* larval)
{
	// Compares with the common name the lookup asks for, not with the driver name kt-xor-late of
	// the algorithm being supplied.
	if (!strcmp(larval->cra_name, "kt-xor") && !late_started)
		late_started = ktest_thread_run(late_thread, register_late, nullptr, "kt-crypto-late");
}

void a_listener_supplies_the_algorithm_a_larval_waits_for(ktest_ctx* t)
{
	registered_alg late(kt_xor_alg("kt-xor-late", 0));
	ktest_thread thread;
	late_alg = &late;
	late_thread = &thread;
	late_started = false;
	// NOTIFIER_RESULT_STOP says that the request was taken, so the lookup waits on its larval
	// where the unknown-name test, answering DONE, gets -ENOENT. Declared after late, the listener
	// is gone before late is unregistered.
	recorder_scope rs(NOTIFIER_RESULT_STOP);
	rs.r.on_request = start_late_registration;
	crypto_alg* a = crypto_alg_mod_lookup("kt-xor", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	// Joined before the assertions: thread and late live on this stack, and a failed assertion
	// would leave the function while the other thread still used them.
	if (late_started)
		ktest_thread_join(&thread);
	KT_ASSERT(t, late_started);
	KT_ASSERT(t, !IS_ERR(a));
	KT_EXPECT_EQ(t, a, &late.alg);
	KT_EXPECT(t, !larval_listed("kt-xor"));
	crypto_mod_put(a);
	// The lookup's reference has been put, so what remains is the registration's own count.
	KT_EXPECT_EQ(t, atomic_read(&late.alg.cra_refcnt), 1);
}

void queue_backlog_rules(ktest_ctx* t)
{
	crypto_queue q;
	// Room for two ordinary requests; anything beyond that depends on the backlog flag of the
	// request.
	crypto_init_queue(&q, 2);
	crypto_async_request r[5] = {};
	r[3].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	r[4].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	// The queue's address serves merely as a distinct transform pointer to compare with; the test
	// does not look behind it.
	crypto_tfm* owner = reinterpret_cast<crypto_tfm*>(&q);
	r[2].tfm = owner;
	KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[1]), -EINPROGRESS);
	// Full: refused without the backlog flag, queued with it.
	KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[2]), -EBUSY);
	KT_EXPECT_EQ(t, q.qlen, 2u);
	// r[2] is the request that carries owner, so finding owner here would mean that the refused
	// request had been linked in after all.
	KT_EXPECT(t, !crypto_tfm_in_queue(&q, owner));
	// The same -EBUSY as for a refusal, though this request is queued: the caller has to tell the
	// two apart by the flag it set. The length shows it, staying 2 after r[2] and reaching 4 after
	// r[3] and r[4].
	KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[3]), -EBUSY);
	KT_EXPECT_EQ(t, q.backlog, &r[3].list);
	KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[4]), -EBUSY);
	// The backlog pointer marks the first request over the limit, so a second one joining behind
	// it does not move it.
	KT_EXPECT_EQ(t, q.backlog, &r[3].list);
	KT_EXPECT_EQ(t, q.qlen, 4u);
	// Each dequeue moves the backlog start one request on.
	KT_EXPECT_EQ(t, crypto_dequeue_request(&q), &r[0]);
	// Taking r[0] makes room for one, so r[3] now counts as an ordinary entry and the backlog
	// begins at r[4].
	KT_EXPECT_EQ(t, q.backlog, &r[4].list);
	KT_EXPECT_EQ(t, crypto_dequeue_request(&q), &r[1]);
	// Pointing at the list head itself means that no request is in the backlog, although r[3] and
	// r[4] are still queued.
	KT_EXPECT_EQ(t, q.backlog, &q.list);
	KT_EXPECT_EQ(t, crypto_dequeue_request(&q), &r[3]);
	KT_EXPECT_EQ(t, crypto_dequeue_request(&q), &r[4]);
	KT_EXPECT(t, crypto_dequeue_request(&q) == nullptr);
	KT_EXPECT_EQ(t, q.backlog, &q.list);
	r[0].tfm = owner;
	// A request that was dequeued may be queued again; this time it carries owner, so the search
	// must find it.
	KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	KT_EXPECT(t, crypto_tfm_in_queue(&q, owner));
}

void crypto_inc_carries_across_words(ktest_ctx* t)
{
	// The bytes form one big-endian number, and out is in plus one. In the first row the last four
	// bytes go from ff to 00 and the carry turns byte 11 into 1; the row of all ff wraps round to
	// zero.
	struct row {
		unsigned size;
		u8 in[16], out[16];
	} rows[] = {
		{ 16, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff },
			{ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0 } },
		{ 16, { 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
			{ 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 } },
		{ 16, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
			{} },
		{ 16, { 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xfe },
			{ 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff } },
		// Leading bytes beyond the last whole word carry one at a time.
		{ 6, { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff }, { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00 } },
		{ 3, { 0x00, 0xfe, 0xff }, { 0x00, 0xff, 0x00 } },
		{ 3, { 0xff, 0xff, 0xff }, { 0x00, 0x00, 0x00 } },
	};
	for (row& r : rows) {
		// Counts up in place, which is why the loop takes the rows by non-const reference.
		crypto_inc(r.in, r.size);
		if (memcmp(r.in, r.out, r.size))
			ktest_fail(t, __FILE__, __LINE__, "crypto_inc of %u bytes: %02x%02x%02x..%02x%02x", r.size, r.in[0],
				r.in[1], r.in[2], r.in[r.size - 2], r.in[r.size - 1]);
	}
	// Eleven bytes are no multiple of four or eight, so the tail after the last whole word is
	// tested too. The ff bytes invert every other value (1 becomes fe, 3 becomes fc), and the
	// zeros leave theirs alone.
	u8 a[11] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }, b[11] = { 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff };
	u8 want[11] = { 0xfe, 2, 0xfc, 4, 0xfa, 6, 0xf8, 8, 0xf6, 10, 0xf4 };
	crypto_xor(a + 0, b, 11);
	KT_EXPECT(t, !memcmp(a, want, 11));
}

void cipher_keys_and_alignment(ktest_ctx* t)
{
	registered_alg ra(kt_xor_alg("kt-xor-keys", 0));
	KT_ASSERT_EQ(t, ra.reg(), 0);
	crypto_tfm* tfm = crypto_alloc_base("kt-xor-keys", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(t, !IS_ERR(tfm));
	alignas(4) u8 key[20] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 };
	// The toy cipher takes keys of 4 to 16 bytes, so 17 and 3 lie just outside either end.
	KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 17), -EINVAL);
	KT_EXPECT(t, crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
	KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 3), -EINVAL);
	// Reset here so that the zero expected at the end covers the key setting and each encryption
	// and decryption below.
	kt_misaligned_calls = 0;
	// A key at an odd address reaches the algorithm aligned.
	KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key + 1, 5), 0);
	// The flag was left by the refused lengths; a successful setkey has to clear it, or the caller
	// would read an old error.
	KT_EXPECT(t, !(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN));
	alignas(4) u8 buf[40];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = static_cast<u8>(i * 7);
	u8 want[KT_XOR_BLOCK], back[KT_XOR_BLOCK];
	// Worked out apart from the transform, with the five key bytes 2 to 6 that start at key + 1.
	kt_xor_expect(want, buf + 1, key + 1, 5);
	// Misaligned source and destination go through an aligned block.
	alignas(4) u8 out[KT_XOR_BLOCK + 3];
	crypto_cipher_encrypt_one(tfm, out + 3, buf + 1);
	KT_EXPECT(t, !memcmp(out + 3, want, KT_XOR_BLOCK));
	crypto_cipher_decrypt_one(tfm, back, out + 3);
	KT_EXPECT(t, !memcmp(back, buf + 1, KT_XOR_BLOCK));
	// Now both addresses are aligned, and the result must follow the same rule as on the
	// misaligned path.
	crypto_cipher_encrypt_one(tfm, out, buf);
	kt_xor_expect(want, buf, key + 1, 5);
	KT_EXPECT(t, !memcmp(out, want, KT_XOR_BLOCK));
	KT_EXPECT_EQ(t, kt_misaligned_calls, 0);
	crypto_free_tfm(tfm);
	// Freeing the transform gives back its hold on the algorithm, which has to happen before ra
	// unregisters it.
	KT_EXPECT_EQ(t, atomic_read(&ra.alg.cra_refcnt), 1);
}

void destroy_tfm_leaves_no_key_behind(ktest_ctx* t)
{
	registered_alg ra(kt_xor_alg("kt-xor-clear", 0));
	KT_ASSERT_EQ(t, ra.reg(), 0);
	crypto_tfm* tfm = crypto_alloc_base("kt-xor-clear", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(t, !IS_ERR(tfm));
	const u8 key[16] = { 0xa5, 0x5a, 0xc3, 0x3c, 0x96, 0x69, 0xf0, 0x0f, 0xa5, 0x5a, 0xc3, 0x3c, 0x96, 0x69, 0xf0, 0x0f };
	KT_ASSERT_EQ(t, crypto_cipher_setkey(tfm, key, 16), 0);
	auto* ctx = static_cast<u8*>(crypto_tfm_ctx(tfm));
	// Shows that the key really was in this block; without it the search after the free could
	// succeed for having nothing to find.
	KT_ASSERT(t, !memcmp(ctx, key, 16));
	// Has to be read while the block is still allocated. It is the size of the whole block, so the
	// search covers the context behind the transform as well.
	size_t size = ksize(tfm);
	crypto_free_tfm(tfm);
	// The freed block (which the allocator may since have poisoned, but
	// not refilled) holds no byte run of the key.
	const u8* mem = reinterpret_cast<const u8*>(tfm);
	bool found = false;
	// Tries every offset for the bytes a5 5a c3 3c, which open the key and occur again at its byte
	// 8. Because they differ from each other, a fill with one repeated byte cannot match by
	// chance.
	for (size_t i = 0; i + 4 <= size; i++)
		if (!memcmp(mem + i, key, 4))
			found = true;
	KT_EXPECT(t, !found);
}

// SHA-1 known answers from the standard's examples.
const char* const sha1_abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
// The message has 56 bytes. With the 0x80 byte and the 8-byte length that makes 65, one more than
// a block, so the padding spills into a second block.
const char* const sha1_448 = "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
const char* const sha1_million_a = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";

void hex(char* out, const u8* in, unsigned n)
{
	// Each step writes two digits and a null that the next step overwrites, so out needs 2 * n + 1
	// bytes: 41 for a SHA-1 digest.
	for (unsigned i = 0; i < n; i++)
		snprintf(out + 2 * i, 3, "%02x", in[i]);
}

// A scatter list over pages (high memory where there is some): entries
// of up to `per_entry` bytes, the first starting at `offset`, in arrays
// of four entries chained to each other.
struct page_list {
	// Four pages go into one array, so 300 pages need 75 arrays; the division plus one gives 76.
	static constexpr unsigned MAXPAGES = 300, ARRAYS = MAXPAGES / 4 + 1;
	page** pages = nullptr;
	scatterlist (*arrays)[5] = nullptr;
	scatterlist* first = nullptr;
	unsigned npages = 0, highmem = 0;
	// Set as the last step of the constructor, which cannot return an error; users must check it
	// before touching the list.
	bool ok = false;

	page_list(size_t bytes, unsigned offset)
	{
		// Rounds up, counting the unused bytes ahead of the data: 1000000 bytes at offset 3 give
		// (1000003 + 4095) / 4096 = 245 with 4096-byte pages.
		npages = static_cast<unsigned>((bytes + offset + PAGE_SIZE - 1) / PAGE_SIZE);
		pages = static_cast<page**>(kzalloc(MAXPAGES * sizeof(page*), GFP_KERNEL));
		// Zeroed, so no entry starts out with a stray chain or end mark.
		arrays = static_cast<scatterlist(*)[5]>(kzalloc(ARRAYS * sizeof(*arrays), GFP_KERNEL));
		if (npages > MAXPAGES || !pages || !arrays)
			return;
		first = &arrays[0][0];
		for (unsigned i = 0; i < npages; i++) {
			pages[i] = alloc_page(GFP_HIGHUSER);
			// The slots after a failed page are still null from kzalloc, and the destructor skips
			// them.
			if (!pages[i])
				return;
			if (page_is_highmem(pages[i]))
				highmem++;
		}
		unsigned a = 0, e = 0;
		size_t left = bytes;
		for (unsigned i = 0; i < npages; i++) {
			// The link is made only once another page needs a place. With exactly 8 pages the
			// second array is filled and gets no link, so the chain does not run on into an empty
			// array.
			if (e == 4) {
				// The fifth slot links to the next array.
				arrays[a][4].page_link = reinterpret_cast<unsigned long>(&arrays[a + 1][0]) | SG_CHAIN_BIT;
				a++;
				e = 0;
			}
			unsigned off = i ? 0 : offset;
			// The smaller of the room in the page and the bytes left. For the million bytes that
			// is 4093 in the first page, 4096 in each of the next 243 and 579 in the last.
			unsigned len = static_cast<unsigned>(PAGE_SIZE - off < left ? PAGE_SIZE - off : left);
			sg_set_page(&arrays[a][e], pages[i], len, off);
			left -= len;
			if (i == npages - 1)
				sg_mark_end(&arrays[a][e]);
			e++;
		}
		ok = true;
	}
	~page_list()
	{
		for (unsigned i = 0; pages && i < npages; i++)
			if (pages[i])
				__free_page(pages[i]);
		kfree(pages);
		kfree(arrays);
	}
	// The destructor frees the pages and both tables, so a copy would free them a second time.
	page_list(const page_list&) = delete;
	page_list& operator=(const page_list&) = delete;
	// Writes byte(0), byte(1) and so on from the given offset, which must be the constructor's for
	// the message to start where the first entry does. The last page is filled to its end, beyond
	// the length its entry states.
	void fill(u8 (*byte)(size_t), unsigned offset)
	{
		size_t at = 0;
		for (unsigned i = 0; i < npages; i++) {
			// A high-memory page has no lasting kernel address, so each page is mapped just while
			// it is written. It is unmapped before the next one because all of them use the same
			// KM_USER0 slot.
			auto* p = static_cast<u8*>(kmap_atomic(pages[i], KM_USER0));
			for (unsigned b = i ? 0 : offset; b < PAGE_SIZE; b++)
				p[b] = byte(at++);
			kunmap_atomic(p, KM_USER0);
		}
	}
};

u8 letter_a(size_t) { return 'a'; }

// False stands for a failed call as well as for a wrong digest. The 20 raw bytes go to out, whose
// alignment is up to the caller.
bool sha1_of(crypto_tfm* tfm, scatterlist* sg, unsigned n, const char* want, u8* out)
{
	char got[41];
	if (crypto_digest_digest(tfm, sg, n, out))
		return false;
	hex(got, out, 20);
	return !strcmp(got, want);
}

void digest_known_answers_over_pages(ktest_ctx* t)
{
	registered_alg ra(kt_sha1_alg());
	KT_ASSERT_EQ(t, ra.reg(), 0);
	crypto_tfm* tfm = crypto_alloc_base("kt-sha1", CRYPTO_ALG_TYPE_DIGEST, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(t, !IS_ERR(tfm));
	KT_EXPECT_EQ(t, crypto_digest_size(tfm), 20u);
	KT_EXPECT_EQ(t, crypto_digest_setkey(tfm, nullptr, 0), -ENOSYS);
	kt_misaligned_calls = 0;
	// Room for the 20 digest bytes at offset 1 as well as at offset 0.
	alignas(4) u8 out[24];
	// Short messages in one low-memory entry, at an odd offset.
	static u8 text[128];
	static const char msg448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	struct {
		const char* msg;
		const char* want;
	} rows[] = { { "abc", sha1_abc }, { msg448, sha1_448 } };
	for (auto& r : rows) {
		strlcpy(reinterpret_cast<char*>(text + 1), r.msg, sizeof(text) - 1);
		scatterlist sg;
		// Marks the single entry as the end of the list, which the digest walk relies on to stop.
		sg_init_table(&sg, 1);
		sg_set_page(&sg, virt_to_page(text), static_cast<unsigned>(strlen(r.msg)),
			static_cast<unsigned>(reinterpret_cast<unsigned long>(text + 1) & ~PAGE_MASK));
		// The page helper needs the bytes inside one page.
		if (sg.offset + sg.length > PAGE_SIZE)
			continue;
		KT_EXPECT(t, sha1_of(tfm, &sg, sg.length, r.want, out));
		// A misaligned result goes through the context's aligned room.
		KT_EXPECT(t, sha1_of(tfm, &sg, sg.length, r.want, out + 1));
	}
	// A million 'a': 245 pages in chained arrays, starting at offset 3.
	page_list pl(1000000, 3);
	KT_ASSERT(t, pl.ok);
	// The offset repeats the 3 given to the constructor; the two must agree.
	pl.fill(letter_a, 3);
	KT_EXPECT(t, sha1_of(tfm, pl.first, 1000000, sha1_million_a, out));
	// Init, update and final as separate steps.
	KT_EXPECT_EQ(t, crypto_digest_init(tfm), 0);
	KT_EXPECT_EQ(t, crypto_digest_update(tfm, pl.first, 1000000), 0);
	KT_EXPECT_EQ(t, crypto_digest_final(tfm, out), 0);
	char got[41];
	hex(got, out, 20);
	KT_EXPECT_STREQ(t, got, sha1_million_a);
	KT_EXPECT_EQ(t, kt_misaligned_calls, 0);
	// Where there is high memory, at least one page should come from it, or the mapping of such
	// pages would go untested.
	if (totalhigh_pages)
		KT_EXPECT(t, pl.highmem > 0);
	printk("ktest: crypto digest over %u pages, %u of them in high memory\n", pl.npages, pl.highmem);
	crypto_free_tfm(tfm);
}

struct template_scope {
	crypto_template tmpl = {};
	bool registered = false;
	template_scope()
	{
		tmpl.alloc = kt_tmpl_alloc;
		tmpl.free = kt_tmpl_free;
		strlcpy(tmpl.name, "kt-tmpl", sizeof(tmpl.name));
		registered = !crypto_register_template(&tmpl);
	}
	~template_scope()
	{
		if (registered)
			crypto_unregister_template(&tmpl);
	}
};

// Builds an instance over the algorithm that the inner name resolves to and registers it. Returns
// 0 or a negative error. Once registered, the instance is freed by the layer through the
// template's free hook; a refused one is still ours and is freed here.
int make_instance(template_scope& ts, const char* inner)
{
	kt_tmpl_attrs attrs(inner);
	crypto_instance* inst = ts.tmpl.alloc(attrs.tb);
	if (IS_ERR(inst))
		return static_cast<int>(PTR_ERR(inst));
	int err = crypto_register_instance(&ts.tmpl, inst);
	if (err)
		ts.tmpl.free(inst);
	return err;
}

void instances_go_with_their_inner_algorithm(ktest_ctx* t)
{
	template_scope ts;
	KT_ASSERT(t, ts.registered);
	KT_EXPECT_EQ(t, crypto_register_template(&ts.tmpl), -EEXIST);
	crypto_template* found = crypto_lookup_template("kt-tmpl");
	KT_EXPECT_EQ(t, found, &ts.tmpl);
	if (found)
		crypto_tmpl_put(found);
	// Counts freed instances from here on, and the expected values run on through the whole test:
	// 1, 2 and then 3.
	kt_tmpl_freed = 0;
	{
		// Declared in an inner block so that its destructor unregisters it at the closing brace,
		// which is the event under test.
		registered_alg inner(kt_xor_alg("kt-xor-a", 100));
		KT_ASSERT_EQ(t, inner.reg(), 0);
		KT_ASSERT_EQ(t, make_instance(ts, "kt-xor"), 0);
		crypto_tfm* tfm = crypto_alloc_base("kt-tmpl(kt-xor)", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
		KT_ASSERT(t, !IS_ERR(tfm));
		// The instance was asked for by the common name, but its driver name carries the driver
		// actually chosen.
		KT_EXPECT_STREQ(t, crypto_tfm_alg(tfm)->cra_driver_name, "kt-tmpl(kt-xor-a)");
		// The instance's transform works through the inner algorithm.
		const u8 key[4] = { 9, 8, 7, 6 };
		u8 in[KT_XOR_BLOCK] = { 1, 2, 3 }, out[KT_XOR_BLOCK], want[KT_XOR_BLOCK];
		KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 4), 0);
		crypto_cipher_encrypt_one(tfm, out, in);
		kt_xor_expect(want, in, key, 4);
		KT_EXPECT(t, !memcmp(out, want, KT_XOR_BLOCK));
		KT_EXPECT_EQ(t, atomic_read(&inner.alg.cra_refcnt), 2);
		// Must come before the block ends, since unregistering the inner algorithm takes down the
		// instance this transform uses. Closing the transform alone frees no instance, as the next
		// check shows.
		crypto_free_tfm(tfm);
		KT_EXPECT_EQ(t, kt_tmpl_freed, 0);
	}
	// The inner algorithm went: so did the instance.
	KT_EXPECT_EQ(t, kt_tmpl_freed, 1);
	KT_EXPECT_EQ(t, crypto_has_alg("kt-tmpl(kt-xor)", 0, 0), 0);

	// A better algorithm of the inner name replaces the old one for the
	// instances built on it, which are torn down.
	registered_alg a(kt_xor_alg("kt-xor-a", 100)), b(kt_xor_alg("kt-xor-b", 200));
	KT_ASSERT_EQ(t, a.reg(), 0);
	KT_ASSERT_EQ(t, make_instance(ts, "kt-xor"), 0);
	KT_EXPECT_EQ(t, crypto_has_alg("kt-tmpl(kt-xor-a)", 0, 0), 1);
	// Priority 200 beats 100, so registering b is enough to tear down the instance over a,
	// although a itself stays registered.
	KT_ASSERT_EQ(t, b.reg(), 0);
	KT_EXPECT_EQ(t, kt_tmpl_freed, 2);
	KT_EXPECT_EQ(t, crypto_has_alg("kt-tmpl(kt-xor-a)", 0, 0), 0);
	crypto_alg* best = crypto_alg_mod_lookup("kt-xor", 0, 0);
	KT_EXPECT_EQ(t, best, &b.alg);
	if (!IS_ERR(best))
		crypto_mod_put(best);
	// An instance built on the new best goes with the template.
	KT_ASSERT_EQ(t, make_instance(ts, "kt-xor"), 0);
	KT_EXPECT_EQ(t, crypto_has_alg("kt-tmpl(kt-xor-b)", 0, 0), 1);
	crypto_unregister_template(&ts.tmpl);
	// The template was unregistered by hand, so the destructor must not do it again.
	ts.registered = false;
	KT_EXPECT_EQ(t, kt_tmpl_freed, 3);
	KT_EXPECT_EQ(t, atomic_read(&b.alg.cra_refcnt), 1);
}

void instance_names_that_do_not_fit(ktest_ctx* t)
{
	// The driver name has 55 characters; with "kt-tmpl(" and ")" the instance's would have 8 + 55
	// + 1 = 64 before its terminating null, which does not fit.
	registered_alg inner(kt_xor_alg("kt-xor-with-a-driver-name-of-fifty-five-characters-xxxx", 0));
	KT_ASSERT_EQ(t, inner.reg(), 0);
	crypto_instance* inst = crypto_alloc_instance("kt-tmpl", &inner.alg);
	KT_EXPECT_EQ(t, PTR_ERR(inst), -ENAMETOOLONG);
	nlattr* none[2] = {};
	KT_EXPECT_EQ(t, PTR_ERR(crypto_get_attr_type(none)), -ENOENT);
	kt_tmpl_attrs attrs("kt-xor");
	// The table points at the headers inside attrs, so changing a header changes what the parser
	// sees. The payload is still good; the wrong attribute type alone must bring -EINVAL.
	attrs.type_hdr.nla_type = CRYPTOA_U32;
	KT_EXPECT_EQ(t, PTR_ERR(crypto_get_attr_type(attrs.tb)), -EINVAL);
	u32 num = 0;
	// With its header now marked as a 32-bit number, the same attribute reads back as its first
	// word, the algorithm type.
	KT_EXPECT_EQ(t, crypto_attr_u32(attrs.tb[0], &num), 0);
	KT_EXPECT_EQ(t, num, CRYPTO_ALG_TYPE_CIPHER);
	// Leaves a payload of 10 bytes, too short for a name record, so the name must be refused
	// before it is read.
	attrs.alg_hdr.nla_len = sizeof(nlattr) + 10;
	KT_EXPECT_EQ(t, PTR_ERR(crypto_attr_alg_name(attrs.tb[1])), -EINVAL);
}

// The block of one algorithm in the file's text, from its name line up
// to and including the empty line.
bool block_of(const char* text, const char* name, char* out, size_t size)
{
	char head[96];
	snprintf(head, sizeof(head), "name         : %s\n", name);
	const char* p = strstr(text, head);
	// The newline closing head rules out longer names with the same beginning, and this check
	// rules out a match in the middle of a line.
	if (!p || (p != text && p[-1] != '\n'))
		return false;
	const char* end = strstr(p, "\n\n");
	// The block takes end + 2 - p bytes and needs one more for the null, so a length equal to size
	// is already too long.
	if (!end || static_cast<size_t>(end + 2 - p) >= size)
		return false;
	memcpy(out, p, end + 2 - p);
	out[end + 2 - p] = 0;
	return true;
}

void proc_crypto_blocks(ktest_ctx* t)
{
	registered_alg cipher(kt_xor_alg("kt-xor-proc", 7)), digest(kt_sha1_alg());
	KT_ASSERT_EQ(t, cipher.reg(), 0);
	KT_ASSERT_EQ(t, digest.reg(), 0);
	// A lookup larval, as a lookup in progress leaves it.
	crypto_alg* larval = crypto_larval_lookup("kt-larval", 0, 0);
	KT_ASSERT(t, !IS_ERR(larval));
	KT_ASSERT(t, crypto_is_larval(larval));
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	static char text[8192], block[512];
	long n = read_file("/proc/crypto", text, sizeof(text), 100);
	// Done before the check on n, so that a failed read does not leave the larval on the list. The
	// put gives back the lookup's reference; the other of the two shown in the expected block
	// keeps the record alive until the kill.
	crypto_mod_put(larval);
	crypto_larval_kill(larval);
	KT_ASSERT(t, n > 0);
	struct {
		const char* name;
		const char* want;
	} rows[] = {
		{ "deflate", "name         : deflate\ndriver       : deflate-generic\nmodule       : kernel\n"
			     "priority     : 0\nrefcnt       : 1\nselftest     : passed\ntype         : compression\n\n" },
		{ "kt-xor", "name         : kt-xor\ndriver       : kt-xor-proc\nmodule       : kernel\npriority     : 7\n"
			    "refcnt       : 1\nselftest     : passed\ntype         : cipher\nblocksize    : 16\n"
			    "min keysize  : 4\nmax keysize  : 16\n\n" },
		{ "kt-sha1", "name         : kt-sha1\ndriver       : kt-sha1-generic\nmodule       : kernel\n"
			     "priority     : 0\nrefcnt       : 1\nselftest     : passed\ntype         : digest\n"
			     "blocksize    : 64\ndigestsize   : 20\n\n" },
		{ "kt-larval", "name         : kt-larval\ndriver       : \nmodule       : kernel\npriority     : -1\n"
			       "refcnt       : 2\nselftest     : unknown\ntype         : larval\nflags        : 0x10\n\n" },
	};
	for (auto& r : rows) {
		// A missing block is reported by name and the loop goes on, so one absent algorithm does
		// not hide the state of the others.
		if (!block_of(text, r.name, block, sizeof(block))) {
			ktest_fail(t, __FILE__, __LINE__, "no block for %s", r.name);
			continue;
		}
		KT_EXPECT_STREQ(t, block, r.want);
	}
	// Newest first: the list is in registration order, latest at the head.
	KT_EXPECT(t, strstr(text, "name         : kt-sha1\n") < strstr(text, "name         : kt-xor\n"));
	KT_EXPECT(t, strstr(text, "name         : kt-xor\n") < strstr(text, "name         : deflate\n"));
}

} // namespace

KTEST_SUITE(crypto, KTEST_CASE(deflate_found_by_name_and_driver_name), KTEST_CASE(registration_refusals),
	KTEST_CASE(second_algorithm_under_a_taken_driver_name_was_registered),
	KTEST_CASE(unknown_name_makes_a_larval_and_fails),
	KTEST_CASE(a_listener_supplies_the_algorithm_a_larval_waits_for), KTEST_CASE(queue_backlog_rules),
	KTEST_CASE(crypto_inc_carries_across_words), KTEST_CASE(cipher_keys_and_alignment),
	KTEST_CASE(destroy_tfm_leaves_no_key_behind), KTEST_CASE(digest_known_answers_over_pages),
	KTEST_CASE(instances_go_with_their_inner_algorithm), KTEST_CASE(instance_names_that_do_not_fit),
	KTEST_CASE(proc_crypto_blocks));
