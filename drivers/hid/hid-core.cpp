// The HID core: the report descriptor parser, the decoding of received
// reports into per-usage events, output reports, and the bus "hid" with
// its device tables, binding and connection of consumers.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/hid.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include <zuvex/workqueue.h>

namespace {

// One item of a descriptor.
struct hid_item_rec {
	unsigned format;   // 0 short, 1 long
	unsigned type;
	unsigned tag;
	unsigned size;
	u32 data;          // short items: the raw little-endian bytes, zero-extended
};
constexpr unsigned HID_ITEM_FORMAT_SHORT = 0, HID_ITEM_FORMAT_LONG = 1;
constexpr unsigned HID_ITEM_TAG_LONG = 15;

u32 item_udata(const hid_item_rec* item) { return item->size ? item->data : 0; }
// Sign-extends from the item's own width: the byte 0x81 gives -127, while the two bytes 0x81 0x00
// give 129. An item without data counts as 0.
s32 item_sdata(const hid_item_rec* item)
{
	switch (item->size) {
	case 1:
		return static_cast<s8>(item->data);
	case 2:
		return static_cast<s16>(item->data);
	case 4:
		return static_cast<s32>(item->data);
	default:
		return 0;
	}
}

// Values that stay in force from one main item to the next, until an item changes them or a pop
// restores an earlier copy.
struct hid_global {
	unsigned usage_page;
	s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
	unsigned unit;
	unsigned report_id;
	unsigned report_size;
	unsigned report_count;
};

// Values that describe only the next main item; hid_parser_main clears them after each one.
struct hid_local {
	unsigned usage[HID_MAX_USAGES];
	// For each usage, the index of the collection that was open when it was declared.
	unsigned collection_index[HID_MAX_USAGES];
	unsigned usage_index;
	unsigned usage_minimum;
	unsigned delimiter_depth;
	// Counts the delimiter sets opened since the last main item, so that alternatives after the
	// first can be skipped.
	unsigned delimiter_branch;
};

struct hid_parse_state {
	hid_global global;
	hid_global global_stack[HID_GLOBAL_STACK_SIZE];
	unsigned global_stack_ptr;
	hid_local local;
	// Holds indexes into the device's collection array, not pointers, because open_collection may
	// move that array.
	unsigned collection_stack[HID_COLLECTION_STACK_SIZE];
	unsigned collection_stack_ptr;
	hid_dev* device;
};

// Returns the existing report when the ID is already known, so fields declared in several places
// gather in one report. The caller guarantees that id fits the table; hid_parser_global refuses
// larger ones.
hid_report_rec* hid_register_report(hid_dev* device, unsigned type, unsigned id)
{
	hid_report_table* table = &device->report_enum[type];
	if (table->report_id_hash[id])
		return table->report_id_hash[id];
	auto* report = kzalloc_obj<hid_report_rec>(GFP_KERNEL);
	if (!report)
		return nullptr;
	// Any ID other than 0 means that reports of this type begin with an ID byte on the wire.
	if (id != 0)
		table->numbered = 1;
	report->id = id;
	report->type = type;
	report->size = 0;
	report->device = device;
	table->report_id_hash[id] = report;
	list_add_tail(&report->list, &table->report_list);
	return report;
}

hid_report_field* hid_register_field(hid_report_rec* report, unsigned usages, unsigned values)
{
	if (report->maxfield == HID_MAX_FIELDS)
		return nullptr;
	// The field, its usages and its values share one zeroed block, laid out in that order, so a
	// single kfree releases them all.
	size_t size = sizeof(hid_report_field) + usages * sizeof(hid_usage_rec) + values * sizeof(s32);
	auto* field = static_cast<hid_report_field*>(kzalloc(size, GFP_KERNEL));
	if (!field)
		return nullptr;
	field->index = report->maxfield++;
	report->field[field->index] = field;
	field->usage = reinterpret_cast<hid_usage_rec*>(field + 1);
	field->value = reinterpret_cast<s32*>(field->usage + usages);
	field->report = report;
	return field;
}

int open_collection(hid_parse_state* parser, unsigned type)
{
	hid_dev* device = parser->device;
	if (parser->collection_stack_ptr == HID_COLLECTION_STACK_SIZE)
		return -1;
	// Doubles the array when it is full. The old one is freed only after the copy, so a failed
	// allocation leaves the device intact, and the new half is zeroed like the first.
	if (device->maxcollection == device->collection_size) {
		auto* grown = static_cast<hid_collection_rec*>(
			kmalloc(sizeof(hid_collection_rec) * device->collection_size * 2, GFP_KERNEL));
		if (!grown)
			return -1;
		memcpy(grown, device->collection, sizeof(hid_collection_rec) * device->collection_size);
		memset(grown + device->collection_size, 0, sizeof(hid_collection_rec) * device->collection_size);
		kfree(device->collection);
		device->collection = grown;
		device->collection_size *= 2;
	}
	parser->collection_stack[parser->collection_stack_ptr++] = device->maxcollection;
	hid_collection_rec* c = &device->collection[device->maxcollection++];
	c->type = type;
	// A collection is named by the first usage declared before it, or 0 if there was none.
	c->usage = parser->local.usage_index ? parser->local.usage[0] : 0;
	// The index has been pushed by now, so an outermost collection gets level 0.
	c->level = parser->collection_stack_ptr - 1;
	if (type == HID_COLLECTION_APPLICATION)
		device->maxapplication++;
	return 0;
}

int close_collection(hid_parse_state* parser)
{
	if (!parser->collection_stack_ptr)
		return -1;
	parser->collection_stack_ptr--;
	return 0;
}

// The usage of the innermost open collection of a type, 0 without one.
unsigned hid_lookup_collection(hid_parse_state* parser, unsigned type)
{
	for (int n = static_cast<int>(parser->collection_stack_ptr) - 1; n >= 0; n--) {
		const hid_collection_rec* c = &parser->device->collection[parser->collection_stack[n]];
		if (c->type == type)
			return c->usage;
	}
	return 0;
}

// Stores the usage together with the innermost open collection, or 0 outside any. A full table is
// an error, which ends the parse.
int hid_add_usage(hid_parse_state* parser, unsigned usage)
{
	if (parser->local.usage_index >= HID_MAX_USAGES)
		return -1;
	parser->local.usage[parser->local.usage_index] = usage;
	parser->local.collection_index[parser->local.usage_index] =
		parser->collection_stack_ptr ? parser->collection_stack[parser->collection_stack_ptr - 1] : 0;
	parser->local.usage_index++;
	return 0;
}

// Appends report_size times report_count bits to the current report, plus a field describing them
// if usages were given. The order matters: the old size of the report is the offset of the new
// field.
int hid_add_field(hid_parse_state* parser, unsigned report_type, unsigned flags)
{
	hid_report_rec* report = hid_register_report(parser->device, report_type, parser->global.report_id);
	if (!report)
		return -1;
	if (parser->global.logical_maximum < parser->global.logical_minimum)
		return -1;
	// A report beyond 2^24 bits is refused before its size could wrap
	// and put field offsets past it.
	unsigned offset = report->size;
	// The product cannot wrap, since hid_parser_global limits both factors. The subtraction below
	// cannot either, because the size never passes the limit.
	unsigned bits = parser->global.report_size * parser->global.report_count;
	if (bits > HID_MAX_REPORT_BITS - offset)
		return -1;
	report->size += bits;
	// Padding has no usages and gets no field, but its bits are already counted. After 8 modifier
	// bits and 8 bits of padding, the next field starts at bit 16.
	if (!parser->local.usage_index)   // a filler
		return 0;
	// Further fields are dropped without failing the parse, and their bits still count towards the
	// report size.
	if (report->maxfield == HID_MAX_FIELDS)
		return 0;
	// Enough usages for whichever is larger: a variable field needs one for each value, an array
	// one for each usage it can name.
	unsigned usages = parser->local.usage_index > parser->global.report_count ? parser->local.usage_index
										  : parser->global.report_count;
	hid_report_field* field = hid_register_field(report, usages, parser->global.report_count);
	if (!field)
		return -1;
	field->physical = hid_lookup_collection(parser, HID_COLLECTION_PHYSICAL);
	field->logical = hid_lookup_collection(parser, HID_COLLECTION_LOGICAL);
	field->application = hid_lookup_collection(parser, HID_COLLECTION_APPLICATION);
	for (unsigned i = 0; i < usages; i++) {
		// When there are more values than usages, the last usage is repeated: two usages for four
		// values give 0, 1, 1, 1.
		unsigned j = i >= parser->local.usage_index ? parser->local.usage_index - 1 : i;
		field->usage[i].hid = parser->local.usage[j];
		field->usage[i].collection_index = parser->local.collection_index[j];
	}
	field->maxusage = usages;
	field->flags = flags;
	field->report_offset = offset;
	field->report_type = report_type;
	field->report_size = parser->global.report_size;
	field->report_count = parser->global.report_count;
	field->logical_minimum = parser->global.logical_minimum;
	field->logical_maximum = parser->global.logical_maximum;
	field->physical_minimum = parser->global.physical_minimum;
	field->physical_maximum = parser->global.physical_maximum;
	field->unit_exponent = parser->global.unit_exponent;
	field->unit = parser->global.unit;
	return 0;
}

int hid_parser_main(hid_parse_state* parser, hid_item_rec* item)
{
	u32 data = item_udata(item);
	int ret;
	switch (item->tag) {
	case 10:
		ret = open_collection(parser, data & 0xff);
		break;
	case 12:
		ret = close_collection(parser);
		break;
	case 8:
		ret = hid_add_field(parser, HID_INPUT_REPORT, data);
		break;
	case 9:
		ret = hid_add_field(parser, HID_OUTPUT_REPORT, data);
		break;
	case 11:
		ret = hid_add_field(parser, HID_FEATURE_REPORT, data);
		break;
	default:
		ret = 0;
		break;
	}
	// Runs for every main item, failed or unknown ones included, so usages never leak into the
	// next item.
	memset(&parser->local, 0, sizeof(parser->local));
	return ret;
}

int hid_parser_global(hid_parse_state* parser, hid_item_rec* item)
{
	hid_global* g = &parser->global;
	switch (item->tag) {
	case 10:   // push
		if (parser->global_stack_ptr == HID_GLOBAL_STACK_SIZE)
			return -1;
		// The whole set is copied, so a later pop restores every global value at once.
		parser->global_stack[parser->global_stack_ptr++] = *g;
		return 0;
	case 11:   // pop
		if (!parser->global_stack_ptr)
			return -1;
		*g = parser->global_stack[--parser->global_stack_ptr];
		return 0;
	case 0:
		g->usage_page = item_udata(item);
		return 0;
	case 1:
		g->logical_minimum = item_sdata(item);
		return 0;
	case 2:
		// The sign of the minimum decides how the maximum is read, so the minimum has to come
		// first. The byte 0xff means 255 after a minimum of 0, but -1 after a minimum of -127.
		g->logical_maximum = g->logical_minimum < 0 ? item_sdata(item) : static_cast<s32>(item_udata(item));
		return 0;
	case 3:
		g->physical_minimum = item_sdata(item);
		return 0;
	case 4:
		g->physical_maximum = g->physical_minimum < 0 ? item_sdata(item) : static_cast<s32>(item_udata(item));
		return 0;
	case 5:
		g->unit_exponent = item_sdata(item);
		return 0;
	case 6:
		g->unit = item_udata(item);
		return 0;
	case 7:
		g->report_size = item_udata(item);
		// A value wider than 32 bits is refused because extract and implement handle at most 32.
		return g->report_size > 32 ? -1 : 0;
	case 8:
		// Report IDs index a 256-slot table: 0 and anything above 255
		// name no slot.
		g->report_id = item_udata(item);
		return g->report_id == 0 || g->report_id > HID_MAX_REPORT_ID ? -1 : 0;
	case 9:
		g->report_count = item_udata(item);
		return g->report_count > HID_MAX_USAGES ? -1 : 0;
	default:
		return -1;
	}
}

int hid_parser_local(hid_parse_state* parser, hid_item_rec* item)
{
	if (item->size == 0)
		return -1;
	u32 data = item_udata(item);
	hid_local* l = &parser->local;
	switch (item->tag) {
	case 10:   // delimiter
		if (data) {
			if (l->delimiter_depth != 0)
				return -1;
			l->delimiter_depth++;
			l->delimiter_branch++;
		} else {
			if (l->delimiter_depth < 1)
				return -1;
			l->delimiter_depth--;
		}
		return 0;
	case 0:
		// Only the first delimited set is used; usages in the later, alternative sets are accepted
		// and ignored.
		if (l->delimiter_branch > 1)
			return 0;
		// A short usage is completed with the page in force now: page 1 and usage 0x30 give
		// 0x00010030. A four-byte usage already carries its page in the upper half.
		if (item->size <= 2)
			data = (parser->global.usage_page << 16) + data;
		return hid_add_usage(parser, data);
	case 1:
		if (l->delimiter_branch > 1)
			return 0;
		if (item->size <= 2)
			data = (parser->global.usage_page << 16) + data;
		l->usage_minimum = data;
		return 0;
	case 2:
		if (l->delimiter_branch > 1)
			return 0;
		if (item->size <= 2)
			data = (parser->global.usage_page << 16) + data;
		// Expands the range into single usages: on page 7, 0xe0 to 0xe7 adds eight. The 64-bit
		// counter lets the loop end even when the maximum is 0xffffffff, and a maximum below the
		// minimum adds nothing.
		for (u64 n = l->usage_minimum; n <= data; n++)
			if (hid_add_usage(parser, static_cast<unsigned>(n)))
				return -1;
		return 0;
	default:
		return 0;
	}
}

// The next item from start; nullptr when its data would run past the end.
const u8* fetch_item(const u8* start, const u8* end, hid_item_rec* item)
{
	if (end - start <= 0)
		return nullptr;
	u8 b = *start++;
	item->type = (b >> 2) & 3;
	item->tag = (b >> 4) & 15;
	item->data = 0;
	// A long item carries its size and real tag in the next two bytes. It is decoded here, but
	// hid_parse_report refuses it.
	if (item->tag == HID_ITEM_TAG_LONG) {
		item->format = HID_ITEM_FORMAT_LONG;
		if (end - start < 2)
			return nullptr;
		item->size = *start++;
		item->tag = *start++;
		if (end - start < static_cast<long>(item->size))
			return nullptr;
		return start + item->size;
	}
	item->format = HID_ITEM_FORMAT_SHORT;
	// The two size bits stand for 0, 1, 2 or 4 bytes. The bytes 0x26 0xff 0x00 therefore give type
	// 1, tag 2, size 2 and data 255, a logical maximum.
	item->size = b & 3;
	if (item->size == 3)
		item->size = 4;
	if (end - start < static_cast<long>(item->size))
		return nullptr;
	for (unsigned i = 0; i < item->size; i++)
		item->data |= static_cast<u32>(start[i]) << (8 * i);
	return start + item->size;
}

void hid_free_report(hid_report_rec* report)
{
	for (unsigned n = 0; n < report->maxfield; n++)
		kfree(report->field[n]);
	kfree(report);
}

// Frees every report of the device and makes the tables empty again.
void hid_free_reports(hid_dev* device)
{
	for (unsigned i = 0; i < HID_REPORT_TYPES; i++) {
		hid_report_table* table = &device->report_enum[i];
		for (unsigned j = 0; j <= HID_MAX_REPORT_ID; j++)
			if (table->report_id_hash[j])
				hid_free_report(table->report_id_hash[j]);
		// Also resets numbered. The list head has to be set up again, because an empty list points
		// at itself and is not zero.
		memset(table, 0, sizeof(*table));
		INIT_LIST_HEAD(&table->report_list);
	}
}

} // namespace

// Succeeds only if the last item ends exactly at the end of the descriptor with all collections
// and delimiters closed. Any other outcome, an empty descriptor included, is -EINVAL. Reports
// registered before a failure stay with the device until it is released.
int hid_parse_report(hid_dev* device, const u8* start, unsigned size)
{
	// The driver may correct the descriptor in the caller's buffer, so that buffer must be
	// writable, and the copy below has to be made after this call.
	if (device->driver && device->driver->report_fixup)
		device->driver->report_fixup(device, const_cast<u8*>(start), size);
	u8* copy = static_cast<u8*>(kmalloc(size ? size : 1, GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	// The copy is complete before the old descriptor is freed, so start may point into the old
	// one.
	memcpy(copy, start, size);
	kfree(device->rdesc);
	device->rdesc = copy;
	device->rsize = size;
	auto* parser = static_cast<hid_parse_state*>(vmalloc(sizeof(hid_parse_state)));
	if (!parser)
		return -ENOMEM;
	memset(parser, 0, sizeof(*parser));
	parser->device = device;
	// Indexed by the two-bit item type. Type 3 has a handler that ignores the item, so every value
	// has an entry.
	int (*const dispatch[])(hid_parse_state*, hid_item_rec*) = { hid_parser_main, hid_parser_global,
		hid_parser_local, [](hid_parse_state*, hid_item_rec*) { return 0; } };
	const u8* p = copy;
	const u8* end = copy + size;
	hid_item_rec item;
	int ret = -EINVAL;
	while (const u8* next = fetch_item(p, end, &item)) {
		p = next;
		if (item.format != HID_ITEM_FORMAT_SHORT || dispatch[item.type](parser, &item))
			goto out;
		if (p == end) {
			// The descriptor must not end inside a collection or a delimiter.
			if (parser->collection_stack_ptr || parser->local.delimiter_depth)
				goto out;
			ret = 0;
			goto out;
		}
	}
out:
	// The parser state is needed only during the parse; what it found is already held by the
	// device.
	vfree(parser);
	return ret;
}

namespace {

// Bits o..o+n-1 of the report, bit o the least significant; only the bytes
// that hold them are read.
u32 extract(const u8* report, unsigned offset, unsigned n)
{
	if (n > 32) {
		printk(KERN_WARNING "HID: extract() called with n (%d) > 32! (%s)\n", n, current->comm);
		n = 32;
	}
	// Up to 32 bits that start inside a byte can touch five bytes, hence the 64-bit accumulator.
	// For offset 12 and n 8, bytes 1 and 2 are loaded and shifted right by 4.
	u64 x = 0;
	unsigned first = offset / 8, last = (offset + n + 7) / 8;
	for (unsigned i = first; i < last; i++)
		x |= static_cast<u64>(report[i]) << (8 * (i - first));
	x >>= offset % 8;
	return static_cast<u32>(x & ((1ull << n) - 1));
}

// Extends the sign from bit n-1: the 4-bit value 0xc becomes -4. Zero bits are handled first
// because the shift by n-1 would otherwise be invalid.
s32 snto32(u32 value, unsigned n)
{
	switch (n) {
	case 0:
		return 0;   // a field of no bits holds nothing
	case 8:
		return static_cast<s8>(value);
	case 16:
		return static_cast<s16>(value);
	case 32:
		return static_cast<s32>(value);
	}
	return value & (1u << (n - 1)) ? static_cast<s32>(value | (~0u << n)) : static_cast<s32>(value);
}

// n-bit two's complement, saturating at the n-bit signed range.
u32 s32ton(s32 value, unsigned n)
{
	if (n == 0)
		return 0;
	if (n >= 32)
		return static_cast<u32>(value);
	// The shift leaves 0 or -1 exactly when the value fits. With n 8, 200 leaves 1 and is stored
	// as 0x7f, while -200 leaves -2 and is stored as 0x80.
	s32 a = value >> (n - 1);
	if (a && a != -1)
		return value < 0 ? 1u << (n - 1) : (1u << (n - 1)) - 1;
	return static_cast<u32>(value) & ((1u << n) - 1);
}

// Writes the n low bits of value, lowest first. Each bit is set or cleared on its own, so
// neighbouring fields in the same bytes keep theirs.
void implement(u8* report, unsigned offset, unsigned n, u32 value)
{
	if (n > 32) {
		printk(KERN_WARNING "HID: implement() called with n (%d) > 32! (%s)\n", n, current->comm);
		n = 32;
	}
	u64 mask = (1ull << n) - 1;
	// Excess bits are reported and cut off: 0x1ff in an 8-bit field is stored as 0xff.
	if (value > mask) {
		printk(KERN_WARNING "HID: implement() called with too large value %d! (%s)\n", static_cast<int>(value),
			current->comm);
		WARN_ON(1);
		value &= static_cast<u32>(mask);
	}
	for (unsigned i = 0; i < n; i++) {
		unsigned bit = offset + i;
		if (value & (1u << i))
			report[bit / 8] |= static_cast<u8>(1u << (bit % 8));
		else
			report[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
	}
}

// HID_ANY_ID in a row matches everything in its column. The end of the table is marked in
// usage_type, so that column must not hold the terminator in a real row.
bool match_usage_table(const hid_usage_id* table, const hid_usage_rec* usage)
{
	for (const hid_usage_id* id = table; id->usage_type != HID_TERMINATOR; id++)
		if ((id->usage_hid == HID_ANY_ID || id->usage_hid == usage->hid) &&
			(id->usage_type == HID_ANY_ID || id->usage_type == usage->type) &&
			(id->usage_code == HID_ANY_ID || id->usage_code == usage->code))
			return true;
	return false;
}

bool match_report_table(const hid_report_id* table, const hid_report_rec* report)
{
	for (const hid_report_id* id = table; id->report_type != HID_TERMINATOR; id++)
		if (id->report_type == HID_ANY_ID || id->report_type == report->type)
			return true;
	return false;
}

// Offers the event to the driver first; a non-zero result means it was handled and goes no
// further. A driver without a usage table sees every event. Only events with interrupt set reach
// hiddev.
void hid_process_event(hid_dev* hid, hid_report_field* field, hid_usage_rec* usage, s32 value, int interrupt)
{
	hid_drv* hdrv = hid->driver;
	if (hdrv && hdrv->event && (!hdrv->usage_table || match_usage_table(hdrv->usage_table, usage)))
		if (hdrv->event(hid, field, usage, value))
			return;
	if (hid->claimed & HID_CLAIMED_INPUT)
		hidinput_hid_event(hid, field, usage, value);
	if ((hid->claimed & HID_CLAIMED_HIDDEV) && interrupt && hid->hiddev_hid_event)
		hid->hiddev_hid_event(hid, field, usage, value);
}

// The usage an array value names; values past the field's usages name
// none.
hid_usage_rec* array_usage(hid_report_field* field, s32 value)
{
	// The difference is taken in 64 bits, because the distance between two 32-bit values may not
	// fit in 32.
	s64 index = static_cast<s64>(value) - field->logical_minimum;
	if (value < field->logical_minimum || value > field->logical_maximum || index >= field->maxusage)
		return nullptr;
	return &field->usage[index];
}

bool contains(const s32* values, s32 v, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		if (values[i] == v)
			return true;
	return false;
}

// Decodes all the values before sending any event, so a report that turns out invalid changes
// nothing. Variable fields send an event for each value every time, while array fields send only
// the differences from the previous report.
void hid_input_field(hid_dev* hid, hid_report_field* field, const u8* data, int interrupt)
{
	unsigned count = field->report_count;
	unsigned offset = field->report_offset;
	unsigned size = field->report_size;
	s32 min = field->logical_minimum;
	if (!count)
		return;
	// The atomic allocation allows reports to be handled where sleeping is forbidden. If it fails,
	// this field is skipped for this report.
	auto* value = static_cast<s32*>(kmalloc(sizeof(s32) * count, GFP_ATOMIC));
	if (!value)
		return;
	for (unsigned n = 0; n < count; n++) {
		u32 raw = extract(data, offset + n * size, size);
		// Raw bits are read as signed only if the field can hold negative values: 0xff in 8 bits
		// is -1 with a minimum of -127, but 255 with a minimum of 0.
		value[n] = min < 0 ? snto32(raw, size) : static_cast<s32>(raw);
		// An error roll-over (keyboard page usage 1) invalidates the report.
		if (!(field->flags & HID_MAIN_ITEM_VARIABLE)) {
			hid_usage_rec* u = array_usage(field, value[n]);
			if (u && u->hid == HID_UP_KEYBOARD + 1)
				goto out;
		}
	}
	for (unsigned n = 0; n < count; n++) {
		if (field->flags & HID_MAIN_ITEM_VARIABLE) {
			hid_process_event(hid, field, &field->usage[n], value[n], interrupt);
			continue;
		}
		// Compares the old and new sets of pressed usages regardless of slot. Going from 4, 5 to
		// 5, 6 releases 4 and presses 6, and 5 causes no event although it has moved.
		hid_usage_rec* old = array_usage(field, field->value[n]);
		if (old && old->hid && !contains(value, field->value[n], count))
			hid_process_event(hid, field, old, 0, interrupt);
		hid_usage_rec* now = array_usage(field, value[n]);
		if (now && now->hid && !contains(field->value, value[n], count))
			hid_process_event(hid, field, now, 1, interrupt);
	}
	// Stored only after the events, so handlers still find the previous values in the field, and
	// the next report is compared with this one.
	memcpy(field->value, value, sizeof(s32) * count);
out:
	kfree(value);
}

// Reads the ID from the first byte when reports of this type are numbered, so data must hold at
// least one byte. Unnumbered reports are kept under ID 0.
hid_report_rec* hid_find_report(hid_dev* hid, unsigned type, const u8* data)
{
	hid_report_table* table = &hid->report_enum[type];
	return table->report_id_hash[table->numbered ? data[0] : 0];
}

// Rounds up to whole bytes without counting the ID byte: 9 bits need 2 bytes.
unsigned report_bytes(const hid_report_rec* report) { return report->size ? (report->size - 1) / 8 + 1 : 0; }

} // namespace

void hid_report_raw_event(hid_dev* hid, unsigned type, u8* data, int size, int interrupt)
{
	if (type >= HID_REPORT_TYPES || size < 1)
		return;
	hid_report_rec* report = hid_find_report(hid, type, data);
	if (!report)
		return;
	// Field offsets count from the byte after the ID, so the ID is stepped over before decoding.
	if (hid->report_enum[type].numbered) {
		data++;
		size--;
	}
	// A short report is read as if its missing bytes were zero: it is
	// decoded from a zero-filled copy, never past the transport's bytes.
	unsigned need = report_bytes(report);
	u8* copy = nullptr;
	if (static_cast<unsigned>(size) < need) {
		copy = static_cast<u8*>(kzalloc(need, GFP_ATOMIC));
		if (!copy)
			return;
		memcpy(copy, data, static_cast<size_t>(size));
		data = copy;
	}
	if ((hid->claimed & HID_CLAIMED_HIDDEV) && hid->hiddev_report_event)
		hid->hiddev_report_event(hid, report);
	// All fields are decoded before the input side is told that the report is complete.
	for (unsigned a = 0; a < report->maxfield; a++)
		hid_input_field(hid, report->field[a], data, interrupt);
	if (hid->claimed & HID_CLAIMED_INPUT)
		hidinput_report_event(hid, report);
	kfree(copy);
}

// Entry point for received reports. It needs a bound driver, whose raw_event may take over: a
// negative result is returned as an error, a positive one ends handling with success, and 0 lets
// normal decoding go on.
int hid_input_report(hid_dev* hid, unsigned type, u8* data, int size, int interrupt)
{
	if (!hid || !hid->driver)
		return -ENODEV;
	if (size <= 0 || type >= HID_REPORT_TYPES)
		return -1;
	hid_report_rec* report = hid_find_report(hid, type, data);
	if (!report)
		return -1;
	hid_drv* hdrv = hid->driver;
	if (hdrv->raw_event && (!hdrv->report_table || match_report_table(hdrv->report_table, report))) {
		int ret = hdrv->raw_event(hid, report, data, size);
		if (ret)
			return ret < 0 ? ret : 0;
	}
	hid_report_raw_event(hid, type, data, size, interrupt);
	return 0;
}

// Builds the outgoing report from the stored field values. The buffer must hold the bytes of the
// report, plus one for the ID when it is not 0.
void hid_output_report(hid_report_rec* report, u8* data)
{
	if (report->id > 0)
		*data++ = static_cast<u8>(report->id);
	for (unsigned n = 0; n < report->maxfield; n++) {
		hid_report_field* field = report->field[n];
		unsigned count = field->report_count, offset = field->report_offset, size = field->report_size;
		unsigned end = offset + count * size;
		// Clears the bits after the field in its last byte, so that padding is not sent with stale
		// contents: an end at bit 12 masks byte 1 with 0x0f. Later fields have higher offsets and
		// write their own bits afterwards.
		if (count && size && end % 8)
			data[end / 8] &= static_cast<u8>((1u << (end % 8)) - 1);
		for (unsigned i = 0; i < count; i++) {
			u32 v = field->logical_minimum < 0 ? s32ton(field->value[i], size) : static_cast<u32>(field->value[i]);
			implement(data, offset + i * size, size, v);
		}
	}
}

int hid_set_field(hid_report_field* field, unsigned offset, s32 value)
{
	if (offset >= field->report_count)
		return -1;
	// For signed fields the value must survive conversion to the field's width and back: 200 in 8
	// bits returns as 127 and is refused.
	if (field->logical_minimum < 0 && value != snto32(s32ton(value, field->report_size), field->report_size))
		return -1;
	field->value[offset] = value;
	return 0;
}

namespace {

// Device tables.  Only the rows this system knows; the makers' products
// beyond them are handled like any other device.
const hid_id_entry hid_generic_exclusions[] = {
	{ BUS_USB, 0x09da, 0x0006, 0 },
	{ BUS_USB, 0x09da, 0x000a, 0 },
	{ BUS_BLUETOOTH, 0x05ac, 0x030c, 0 },
	{ BUS_BLUETOOTH, 0x045e, 0x0701, 0 },
	{},
};
// Consulted only for devices whose type is 1; the same IDs with another type are not ignored.
const hid_id_entry hid_type1_ignore[] = {
	{ BUS_USB, 0x05ac, 0x020e, 0 },
	{ BUS_USB, 0x05ac, 0x020f, 0 },
	{ BUS_USB, 0x05ac, 0x0214, 0 },
	{ BUS_USB, 0x05ac, 0x030b, 0 },
	{},
};
const hid_id_entry hid_ignore_list[] = {
	{ BUS_USB, 0x0460, 0x0004, 0 },
	{ BUS_USB, 0x0460, 0x0008, 0 },
	{},
};
const hid_id_entry hid_hiddev_list[] = {
	{ BUS_USB, 0x0463, 0xffff, 0 },
	{ BUS_USB, 0x0463, 0x0001, 0 },
	{},
};

// The bus has to match exactly, while vendor and product may be wildcards.
bool hid_match_one_id(const hid_dev* hdev, const hid_id_entry* id)
{
	return id->bus == hdev->bus && (id->vendor == HID_ANY_ID || id->vendor == hdev->vendor) &&
		(id->product == HID_ANY_ID || id->product == hdev->product);
}

// Returns the first matching row, so a more specific row has to stand before a wildcard. The row
// with bus 0 ends the table.
const hid_id_entry* hid_match_id(const hid_dev* hdev, const hid_id_entry* id)
{
	for (; id->bus; id++)
		if (hid_match_one_id(hdev, id))
			return id;
	return nullptr;
}

bool hid_ignore(const hid_dev* hdev)
{
	if (hdev->vendor == 0x046d && hdev->product >= 0xc110 && hdev->product <= 0xc14f)
		return true;
	if (hdev->vendor == 0x07c0 && hdev->product >= 0x1500 && hdev->product <= 0x15ff)
		return true;
	if (hdev->type == 1 && hid_match_id(hdev, hid_type1_ignore))
		return true;
	return hid_match_id(hdev, hid_ignore_list) != nullptr;
}

// An ID added while the system runs. Entries are freed only when their driver is unregistered,
// after its devices have been unbound, so a pointer returned by hid_match_device stays valid once
// the lock is dropped.
struct hid_dynid {
	list_head list;
	hid_id_entry id;
};

// The entry of the driver that names the device: its added IDs first.
const hid_id_entry* hid_match_device(hid_dev* hdev, hid_drv* hdrv)
{
	{
		spin_guard guard(&hdrv->dyn_lock);
		list_for_each(p, &hdrv->dyn_list) {
			auto* dyn = list_entry(p, &hid_dynid::list);
			if (hid_match_one_id(hdev, &dyn->id))
				return &dyn->id;
		}
	}
	return hid_match_id(hdev, hdrv->id_table);
}

int hid_bus_match(device* d, driver* drv)
{
	hid_drv* hdrv = to_hid_driver(drv);
	hid_dev* hdev = to_hid_dev(d);
	if (!hid_match_device(hdev, hdrv))
		return 0;
	// Drivers whose name starts with "generic-" leave the excluded devices to others, even though
	// their own table matches.
	if (!strncmp(hdrv->name, "generic-", 8))
		return !hid_match_id(hdev, hid_generic_exclusions);
	return 1;
}

int hid_device_probe(device* d)
{
	hid_drv* hdrv = to_hid_driver(d->drv);
	hid_dev* hdev = to_hid_dev(d);
	if (hdev->driver)
		return 0;
	const hid_id_entry* id = hid_match_device(hdev, hdrv);
	if (!id)
		return -ENODEV;
	// Set before anything else runs, because parsing looks for the driver's report_fixup and
	// hid_connect prints its name. It is cleared again on failure so that another driver may try.
	hdev->driver = hdrv;
	int ret;
	// A driver with its own probe takes over the whole sequence. Otherwise the device is parsed
	// once, started and connected, and is stopped again if no consumer takes it.
	if (hdrv->probe) {
		ret = hdrv->probe(hdev, id);
	} else {
		ret = 0;
		if (!(hdev->status & HID_STAT_PARSED)) {
			ret = hdev->ll_driver->parse(hdev);
			if (!ret)
				hdev->status |= HID_STAT_PARSED;
		}
		if (!ret)
			ret = hdev->ll_driver->start(hdev);
		if (!ret) {
			ret = hid_connect(hdev, HID_CONNECT_DEFAULT);
			if (ret)
				hdev->ll_driver->stop(hdev);
		}
	}
	if (ret)
		hdev->driver = nullptr;
	return ret;
}

int hid_device_remove(device* d)
{
	hid_dev* hdev = to_hid_dev(d);
	hid_drv* hdrv = hdev->driver;
	if (hdrv) {
		// A driver's own remove replaces the default stop, so it has to stop the device itself.
		if (hdrv->remove)
			hdrv->remove(hdev);
		else
			hdev->ll_driver->stop(hdev);
		hdev->driver = nullptr;
	}
	return 0;
}

int hid_uevent(device* d, uevent_env* env)
{
	hid_dev* hdev = to_hid_dev(d);
	if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", hdev->bus, hdev->vendor, hdev->product) ||
		add_uevent_var(env, "HID_NAME=%s", hdev->name) || add_uevent_var(env, "HID_PHYS=%s", hdev->phys) ||
		add_uevent_var(env, "HID_UNIQ=%s", hdev->uniq) ||
		add_uevent_var(env, "MODALIAS=hid:b%04Xv%08Xp%08X", hdev->bus, hdev->vendor, hdev->product))
		return -ENOMEM;
	return 0;
}

// Runs when the last reference is dropped, so the device and all it owns are freed here and
// nowhere else.
void hid_device_release(device* d)
{
	hid_dev* hdev = to_hid_dev(d);
	hid_free_reports(hdev);
	kfree(hdev->rdesc);
	kfree(hdev->collection);
	kfree(hdev);
}

// Expects bus, vendor and product in hex, with optional driver data as a fourth number. The new ID
// is listed before driver_attach runs, so devices already present can match it at once.
ssize_t new_id_store(driver* drv, const char* buf, size_t count)
{
	hid_drv* hdrv = to_hid_driver(drv);
	unsigned bus = 0, vendor = 0, product = 0;
	unsigned long driver_data = 0;
	if (sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &driver_data) < 3)
		return -EINVAL;
	auto* dyn = kzalloc_obj<hid_dynid>(GFP_KERNEL);
	if (!dyn)
		return -ENOMEM;
	dyn->id = { static_cast<u16>(bus), vendor, product, driver_data };
	{
		spin_guard guard(&hdrv->dyn_lock);
		list_add_tail(&dyn->list, &hdrv->dyn_list);
	}
	int ret = driver_attach(&hdrv->drv);
	return ret ? ret : static_cast<ssize_t>(count);
}

driver_attr_file hid_new_id_attr = { { "new_id", nullptr, 0200 }, nullptr, new_id_store };

unsigned long hid_device_number;
workqueue* hid_compat_wq;
work hid_compat_work;

// Runs from the workqueue, so that hid_init does not have to wait for the module to load.
void hid_compat_load(work*) { (void)request_module("%s", "hid-dummy"); }

} // namespace

bus_type hid_bus = {
	.name = "hid",
	.match = hid_bus_match,
	.uevent = hid_uevent,
	.probe = hid_device_probe,
	.remove = hid_device_remove,
};

// Returns an error pointer on failure, not null, so callers must test it accordingly. On success
// the caller holds a reference and gives it up through hid_destroy_device.
hid_dev* hid_allocate_device()
{
	auto* hdev = kzalloc_obj<hid_dev>(GFP_KERNEL);
	if (!hdev)
		return static_cast<hid_dev*>(ERR_PTR(-ENOMEM));
	device_initialize(&hdev->dev);
	// Has to be set before the first possible put_device, which relies on it to free the structure
	// when the next allocation fails.
	hdev->dev.release = hid_device_release;
	hdev->dev.bus = &hid_bus;
	hdev->collection = static_cast<hid_collection_rec*>(kcalloc(16, sizeof(hid_collection_rec), GFP_KERNEL));
	if (!hdev->collection) {
		put_device(&hdev->dev);
		return static_cast<hid_dev*>(ERR_PTR(-ENOMEM));
	}
	hdev->collection_size = 16;
	for (hid_report_table& t : hdev->report_enum)
		INIT_LIST_HEAD(&t.report_list);
	INIT_LIST_HEAD(&hdev->inputs);
	return hdev;
}

// Works for devices that were never added as well: the status flag tells whether there is a
// registration to undo before the reference is dropped.
void hid_destroy_device(hid_dev* hdev)
{
	if (hdev->status & HID_STAT_ADDED) {
		device_del(&hdev->dev);
		hdev->status &= ~HID_STAT_ADDED;
	}
	put_device(&hdev->dev);
}

// On failure the device still belongs to the caller, including the -ENODEV given for ignored
// devices. The running number keeps names unique when identical devices are plugged in.
int hid_add_device(hid_dev* hdev)
{
	if (WARN_ON(hdev->status & HID_STAT_ADDED))
		return -EBUSY;
	if (hid_ignore(hdev))
		return -ENODEV;
	dev_set_name(&hdev->dev, "%04X:%04X:%04X.%04X", hdev->bus, hdev->vendor, hdev->product,
		static_cast<unsigned>(++hid_device_number));
	int ret = device_add(&hdev->dev);
	if (!ret)
		hdev->status |= HID_STAT_ADDED;
	return ret;
}

// Offers the device to input and hiddev, whose connect calls return 0 on success, and records in
// claimed who took it. It fails with -ENODEV if neither did.
int hid_connect(hid_dev* hdev, unsigned connect_mask)
{
	static const char* const types[] = { "Device", "Pointer", "Mouse", "Device", "Joystick", "Gamepad", "Keyboard",
		"Keypad", "Multi-Axis Controller" };
	// hiddev is offered USB devices only, whatever the caller asked for.
	if (hdev->bus != BUS_USB)
		connect_mask &= ~HID_CONNECT_HIDDEV;
	if (hid_match_id(hdev, hid_hiddev_list))
		connect_mask |= HID_CONNECT_HIDDEV_FORCE;
	if ((connect_mask & HID_CONNECT_HIDINPUT) && !hidinput_connect(hdev, connect_mask & HID_CONNECT_HIDINPUT_FORCE))
		hdev->claimed |= HID_CLAIMED_INPUT;
	if ((connect_mask & HID_CONNECT_HIDDEV) && hdev->hiddev_connect &&
		!hdev->hiddev_connect(hdev, !!(connect_mask & HID_CONNECT_HIDDEV_FORCE)))
		hdev->claimed |= HID_CLAIMED_HIDDEV;
	const char* drv_name = hdev->driver ? hdev->driver->name : "";
	if (!hdev->claimed) {
		printk(KERN_ERR "%s %s: claimed by neither input, hiddev nor hidraw\n", drv_name, dev_name(&hdev->dev));
		return -ENODEV;
	}
	if ((hdev->claimed & HID_CLAIMED_INPUT) && (connect_mask & HID_CONNECT_FF) && hdev->ff_init)
		hdev->ff_init(hdev);
	char buf[64];
	int len = 0;
	buf[0] = 0;
	if (hdev->claimed & HID_CLAIMED_INPUT)
		len += snprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), "input");
	if (hdev->claimed & HID_CLAIMED_HIDDEV)
		len += snprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), "%shiddev%d", len ? "," : "",
			hdev->minor);
	const char* bus = hdev->bus == BUS_USB ? "USB" : hdev->bus == BUS_BLUETOOTH ? "BLUETOOTH" : "<UNKNOWN>";
	const char* type = "Device";
	for (unsigned i = 0; i < hdev->maxcollection; i++) {
		const hid_collection_rec* col = &hdev->collection[i];
		// The first application collection on the generic desktop page names the device in the
		// log: usage 0x10006 selects entry 6, "Keyboard". The low half is checked against the
		// table before it is used as an index.
		if (col->type == HID_COLLECTION_APPLICATION && (col->usage & HID_USAGE_PAGE) == HID_UP_GENDESK &&
			(col->usage & 0xffff) < array_size(types)) {
			type = types[col->usage & 0xffff];
			break;
		}
	}
	// The version is printed from its two bytes in hex, so 0x0111 appears as v1.11.
	printk(KERN_INFO "%s %s: %s: %s HID v%x.%02x %s [%s] on %s\n", drv_name, dev_name(&hdev->dev), buf, bus,
		hdev->version >> 8 & 0xff, hdev->version & 0xff, type, hdev->name, hdev->phys);
	return 0;
}

int __hid_register_driver(hid_drv* hdrv, module* owner, const char* mod_name)
{
	hdrv->drv.name = hdrv->name;
	hdrv->drv.bus = &hid_bus;
	hdrv->drv.owner = owner;
	hdrv->drv.module_name = mod_name;
	// Registration can match devices immediately, and hid_match_device walks this list.
	INIT_LIST_HEAD(unshared_addr(hdrv->dyn_list));   // before the driver is registered
	if (int ret = driver_register(&hdrv->drv))
		return ret;
	// Without its new_id file the driver is unregistered again, so a failed call leaves nothing
	// behind.
	if (int ret = driver_create_file(&hdrv->drv, &hid_new_id_attr)) {
		driver_unregister(&hdrv->drv);
		return ret;
	}
	return 0;
}

// The order matters: the file goes first so that no more IDs arrive, then the driver is unbound
// from its devices, and only then are the IDs they may refer to freed.
void hid_unregister_driver(hid_drv* hdrv)
{
	driver_remove_file(&hdrv->drv, &hid_new_id_attr);
	driver_unregister(&hdrv->drv);
	spin_guard guard(&hdrv->dyn_lock);
	list_head* p = hdrv->dyn_list.next;
	while (p != &hdrv->dyn_list) {
		// The next pointer is read before the entry that holds it is freed.
		list_head* next = p->next;
		kfree(list_entry(p, &hid_dynid::list));
		p = next;
	}
	INIT_LIST_HEAD(&hdrv->dyn_list);
}

namespace {

int __init hid_init()
{
	if (int ret = bus_register(&hid_bus)) {
		printk(KERN_ERR "HID: can't register hid bus\n");
		return ret;
	}
	hid_compat_wq = create_singlethread_workqueue("hid_compat");
	// Failing to get the queue is not an error; the bus stays registered and only the module
	// request is left out.
	if (hid_compat_wq) {
		INIT_WORK(&hid_compat_work, hid_compat_load);
		queue_work(hid_compat_wq, &hid_compat_work);
	}
	return 0;
}
device_initcall(hid_init);

} // namespace
