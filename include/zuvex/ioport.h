// I/O-port and memory resource trees: the node record and its flags.
#pragma once
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

constexpr u32 RESOURCE_IO = 0x100;
constexpr u32 RESOURCE_MEM = 0x200;
constexpr u32 RESOURCE_SIZE_ALIGN = 0x20000;
constexpr u32 RESOURCE_START_ALIGN = 0x40000;
constexpr u32 RESOURCE_EXCLUSIVE = 0x08000000;
constexpr u32 RESOURCE_BUSY = 0x80000000;

// One range of addresses; start and end are inclusive.  Children lie inside
// their parent, sorted by start, without overlapping.
struct resource {
	const char* name;
	u32 start;
	u32 end;
	u32 flags;
	resource* parent;
	resource* sibling;
	resource* child;
};

extern resource ioport_resource;
extern resource iomem_resource;
extern rwlock_t resource_lock;
extern int iomem_strict_checks;

[[nodiscard]] int request_resource(resource* root, resource* n);
int release_resource(resource* old);
[[nodiscard]] int resource_insert(resource* parent, resource* n);
void resource_insert_expand(resource* root, resource* n);
using resource_align_fn = void (*)(void* data, resource* res, u32 size, u32 align);
[[nodiscard]] int allocate_resource(resource* root, resource* n, u32 size, u32 min, u32 max, u32 align,
	resource_align_fn alignf, void* alignf_data);
[[nodiscard]] int adjust_resource(resource* res, u32 start, u32 size);
u32 resource_required_alignment(const resource* res);
resource* __request_region(resource* parent, u32 start, u32 n, const char* name, u32 flags);
void __release_region(resource* parent, u32 start, u32 n);
// A region claimed for a device (no extra flags) and released when its
// driver detaches; null when the claim or its record cannot be had.
struct device;
resource* __devm_request_region(device* dev, resource* parent, u32 start, u32 n, const char* name);
// Releases it now and drops its record (a missing record is warned about).
void __devm_release_region(device* dev, resource* parent, u32 start, u32 n);
int __check_region(resource* parent, u32 start, u32 n);
int iomem_range_exclusive(u32 addr);
int iomem_mapping_conflict_check(u32 addr, u32 size);
inline resource* request_region(u32 start, u32 n, const char* name) { return __request_region(&ioport_resource, start, n, name, 0); }
inline resource* request_mem_region(u32 start, u32 n, const char* name) { return __request_region(&iomem_resource, start, n, name, 0); }
inline void release_region(u32 start, u32 n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(u32 start, u32 n) { __release_region(&iomem_resource, start, n); }
