// Multi-page reads of new cache pages (fs/mpage.cpp).
#pragma once
#include <zuvex/buffer_head.h>

struct mapping;
struct list_head;

// Inserts each page of the list into the cache and reads them with as
// few bios as their block layout allows; the list ends empty.
int mpage_readpages(mapping* m, list_head* pages, unsigned nr, get_block_fn get_block);
