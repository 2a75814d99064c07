// NFS page requests when memory runs out: write-back threads ("pdflush",
// "nfsiod") never get a fatal signal, so a request allocation that waited
// for memory without a bound hung them for good.  It now gives up after
// a bounded number of tries, with one message, and a short shortage is
// ridden out.
#include "../../fs/nfs/internal.h"
#include "log_capture.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mm_types.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>

namespace {

void test_page_request_waited_for_memory_without_a_bound(ktest_ctx* t)
{
	page* pg = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, pg);
	KT_EXPECT(t, !fatal_signal_pending(current));
	// Memory that never comes back: refused after the bounded tries.
	{
		log_capture log;
		(void)nfs_page_test_fail_allocs(1000);
		nfs_page* req = nfs_page_create(nullptr, nullptr, pg, 0, 100);
		int left = nfs_page_test_fail_allocs(0);
		KT_EXPECT(t, IS_ERR(req));
		KT_EXPECT_EQ(t, IS_ERR(req) ? PTR_ERR(req) : 0l, static_cast<long>(-ENOMEM));
		KT_EXPECT_EQ(t, 1000 - left, static_cast<int>(NFS_PAGE_CREATE_TRIES));
		const char* text = log.text();
		const char* msg = strstr(text, "NFS: no memory for a page request after 20 tries");
		KT_EXPECT(t, msg);
		KT_EXPECT(t, msg && !strstr(msg + 1, "NFS: no memory for a page request"));
	}
	// A shortage that ends: the request is made on a later try.
	{
		(void)nfs_page_test_fail_allocs(3);
		nfs_page* req = nfs_page_create(nullptr, nullptr, pg, 8, 100);
		KT_EXPECT_EQ(t, nfs_page_test_fail_allocs(0), 0);
		KT_ASSERT(t, !IS_ERR(req));
		KT_EXPECT_EQ(t, req->pg, pg);
		KT_EXPECT_EQ(t, req->offset, 8u);
		KT_EXPECT_EQ(t, req->bytes, 100u);
		nfs_page_put(req);
	}
	// The page's only references left are the test's.
	KT_EXPECT_EQ(t, page_count(pg), 1);
	__free_page(pg);
}

} // namespace

KTEST_SUITE(nfs_pages, KTEST_CASE(test_page_request_waited_for_memory_without_a_bound));
