// The big physical area (mm/bigphysarea.cpp): "bigphysarea=N" reserves N
// pages per memory node at boot, 4 MiB aligned, from which drivers take
// page-granular, optionally aligned, physically contiguous blocks by first
// fit long after the page allocator could give them.  /proc/bigphysarea
// shows the free and used lists.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/types.h>

// Kernel addresses of count pages (align in pages, 0 meaning 1), or 0.
[[nodiscard]] unsigned long bigphysarea_alloc_pages_node(int node, unsigned long count, unsigned long align,
	gfp_t mask);
void bigphysarea_free_pages_node(int node, unsigned long addr);
[[nodiscard]] unsigned long bigphysarea_alloc_pages(unsigned long count, unsigned long align, gfp_t mask);
void bigphysarea_free_pages(unsigned long addr);
[[nodiscard]] unsigned long bigphysarea_alloc(unsigned long size);
void bigphysarea_free(unsigned long addr, unsigned long size);
// The nodes with an area (0 without the option).
int bigphysarea_nodes();
// The area of a node: its kernel address and size in bytes (0 when none).
unsigned long bigphysarea_node_base(int node);
unsigned long bigphysarea_node_size(int node);
