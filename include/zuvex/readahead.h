// Read-ahead of file pages (the window state is file_ra_state in pagemap.h).
#pragma once
#include <zuvex/pagemap.h>

struct file;
void page_cache_sync_readahead(mapping* m, file_ra_state* ra, file* f, unsigned long index, unsigned long request);
void page_cache_async_readahead(mapping* m, file_ra_state* ra, file* f, page* p, unsigned long index,
	unsigned long request);
// Pages newly allocated and submitted from index (count of them at most,
// never past the end of the file); the mark goes on page count - async_size.
unsigned long readahead_submit_pages(mapping* m, file* f, unsigned long index, unsigned long count,
	unsigned long async_size);
long readahead_submit_window(mapping* m, file* f, unsigned long index, unsigned long count);
[[nodiscard]] long readahead_force_range(mapping* m, file* f, unsigned long index, unsigned long count);
unsigned long readahead_cap_pages(unsigned long count);
// Inserts each page of the read-ahead list (charged as read-ahead) and
// reads it with filler: a page another task cached is skipped, one refused
// for want of memory ends the window (the rest dropped, 0).
int read_cache_pages(mapping* m, list_head* pages, int (*filler)(void*, page*), void* data);
// The read-ahead mark shares its bit with the reclaim flag.  Tested in
// line: the cached read tests it on every page.
constexpr page_flag_bit PAGE_READAHEAD = PAGE_RECLAIM;
inline bool page_readahead_marked(const page* p) { return page_test(p, PAGE_READAHEAD); }
