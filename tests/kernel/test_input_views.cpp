// What user space sees of input devices: sysfs files of the class "input",
// device events, the module alias and /proc/bus/input.
#include "devmodel_util.h"
#include "input_util.h"
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// One static buffer serves all the tests here, which keeps 8 KB off the stack. Each read
// overwrites the one before, so a caller must be done with the text before it reads again. The
// size is lost in the returned pointer; callers pass 8192 themselves.
char* text_buf()
{
	static char buf[8192];
	return buf;
}

long read_sysfs(const char* fmt, const char* devname, char* out, size_t size)
{
	char path[96];
	snprintf(path, sizeof(path), fmt, devname);
	return read_file(path, out, size);
}

void sysfs_files(ktest_ctx* t)
{
	test_input_dev dev("ktest views");
	dev->phys = "ktest/input0";
	dev->id = { 0x11, 0x1, 0x2, 0xab };
	// The bitmap prints as 32-bit hex words, highest first, with leading zero words left out. Code
	// 0x71 is bit 113, so word 3, bit 17: 20000. Two empty words follow, then code 1 as 2 in word
	// 0. The alias lists 0x71 but not 1.
	dev.keys({ 1, 0x71 });
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	const char* name = dev_name(&dev->dev);
	sysfs_as_root root;
	KT_ASSERT(t, root.ok());
	char* buf = text_buf();
	struct {
		const char* file;
		const char* want;
	} cases[] = {
		{ "/class/input/%s/name", "ktest views\n" },
		{ "/class/input/%s/phys", "ktest/input0\n" },
		{ "/class/input/%s/uniq", "\n" },
		{ "/class/input/%s/id/bustype", "0011\n" },
		{ "/class/input/%s/id/vendor", "0001\n" },
		{ "/class/input/%s/id/product", "0002\n" },
		{ "/class/input/%s/id/version", "00ab\n" },
		{ "/class/input/%s/capabilities/ev", "3\n" },
		{ "/class/input/%s/capabilities/key", "20000 0 0 2\n" },
		{ "/class/input/%s/capabilities/rel", "0\n" },
		{ "/class/input/%s/capabilities/ff", "0\n" },
		{ "/class/input/%s/modalias", "input:b0011v0001p0002e00AB-e0,1,k71,ramlsfw\n" },
	};
	for (auto& c : cases) {
		long n = read_sysfs(c.file, name, buf, 8192);
		// A negative result is tested first, so text left over from the previous case is never
		// compared or printed. A mismatch names its file and the loop goes on.
		if (n < 0 || strcmp(buf, c.want))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld \"%s\"", c.file, n, n < 0 ? "" : buf);
	}
	// Read-only for everybody.
	char path[96];
	snprintf(path, sizeof(path), "/class/input/%s/name", name);
	KT_EXPECT(t, write_file(path, "x") < 0);
}

void key_bitmap_of_code_one(ktest_ctx* t)
{
	test_input_dev dev(nullptr);
	dev.keys({ 1 });
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	sysfs_as_root root;
	KT_ASSERT(t, root.ok());
	char* buf = text_buf();
	KT_ASSERT(t, read_sysfs("/class/input/%s/capabilities/key", dev_name(&dev->dev), buf, 8192) > 0);
	KT_EXPECT_STREQ(t, buf, "2\n");
	KT_ASSERT(t, read_sysfs("/class/input/%s/name", dev_name(&dev->dev), buf, 8192) > 0);
	KT_EXPECT_STREQ(t, buf, "\n");
	KT_ASSERT(t, read_sysfs("/class/input/%s/modalias", dev_name(&dev->dev), buf, 8192) > 0);
	// The alias still has its key section, but code 1 is not listed in it.
	KT_EXPECT(t, strstr(buf, "-e0,1,k") && !strstr(buf, "k1,"));
}

void device_events(ktest_ctx* t)
{
	// The recorder must exist before the devices do. Each device lives in its own block, so its
	// destructor has already produced the remove event when the events are counted.
	uevent_recorder rec;
	{
		test_input_dev dev("ktest events");
		dev->phys = "p0";
		dev->id = { 3, 0x46d, 0xc01e, 0x110 };
		dev.keys({ 0x110, 0x111 }).caps(EV_REL, { 0, 1, 8 });
		KT_ASSERT_EQ(t, dev.register_now(), 0);
	}
	{
		test_input_dev anon(nullptr);
		anon.keys({ 1 });
		KT_ASSERT_EQ(t, anon.register_now(), 0);
	}
	// add and remove of each.
	KT_ASSERT(t, rec.count() >= 4);
	int add = -1, anon_add = -1;
	for (int i = 0; i < rec.count() && i < uevent_recorder::MAX; i++) {
		if (strcmp(rec.at(i).action, "add"))
			continue;
		// Ids appear in hex without padding. The second device sets no id, so its four zeros tell
		// it apart.
		if (rec.has(i, "PRODUCT=3/46d/c01e/110"))
			add = i;
		else if (rec.has(i, "PRODUCT=0/0/0/0"))
			anon_add = i;
	}
	KT_ASSERT(t, add >= 0 && anon_add >= 0);
	// Codes 0x110 and 0x111 are bits 16 and 17 of word 8, hence 30000 and eight zero words. Axes
	// 0, 1 and 8 give 1 + 2 + 0x100 = 103.
	const char* want[] = { "NAME=\"ktest events\"", "PHYS=\"p0\"", "EV=7", "KEY=30000 0 0 0 0 0 0 0 0",
		"REL=103", "MODALIAS=input:b0003v046DpC01Ee0110-e0,1,2,k110,111,r0,1,8,amlsfw" };
	for (const char* w : want)
		if (!rec.has(add, w))
			ktest_fail(t, __FILE__, __LINE__, "missing %s in %s", w, rec.at(add).env);
	KT_EXPECT(t, !strstr(rec.at(add).env, "UNIQ="));
	KT_EXPECT(t, !strstr(rec.at(add).env, "ABS="));
	// The variables come in their order.
	const char* env = rec.at(add).env;
	const char* order[] = { "PRODUCT=", "NAME=", "PHYS=", "EV=", "KEY=", "REL=", "MODALIAS=" };
	// Each search starts at the previous match, so a variable that is present but comes too early
	// counts as missing.
	const char* at = env;
	for (const char* o : order) {
		const char* p = strstr(at, o);
		if (!p) {
			ktest_fail(t, __FILE__, __LINE__, "%s out of order in %s", o, env);
			break;
		}
		at = p;
	}
	// A null name leaves the variable out altogether, while the sysfs file still exists and reads
	// as a bare newline.
	KT_EXPECT(t, !strstr(rec.at(anon_add).env, "NAME=") && !strstr(rec.at(anon_add).env, "PHYS="));
	KT_EXPECT(t, rec.has(anon_add, "KEY=2"));
}

// A device whose alias does not fit the event's buffer fails its event
// with -ENOMEM, and only that.
void alias_too_long_for_an_event(ktest_ctx* t)
{
	test_input_dev dev("ktest many keys");
	for (unsigned k = 0x71; k < 0x2ff; k++)
		input_set_capability(dev.get(), EV_KEY, k);
	uevent_env* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
	KT_ASSERT(t, env);
	// The callback is called directly because registration does not pass its error on: the
	// register call below still returns 0.
	KT_EXPECT_EQ(t, dev->dev.kind->uevent(&dev->dev, env), -ENOMEM);
	kfree(env);
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	sysfs_as_root root;
	KT_ASSERT(t, root.ok());
	char* buf = text_buf();
	// The sysfs file has the room: every key from 0x71 to 0x2fe, four
	// bytes each.
	long n = read_sysfs("/class/input/%s/modalias", dev_name(&dev->dev), buf, 8192);
	// The 143 codes up to 0xff take three bytes with their comma and the 511 from 0x100 take four,
	// 2473 bytes in all.
	KT_EXPECT(t, n > 2048);
	KT_EXPECT(t, strstr(buf, "k71,72,73,") && strstr(buf, ",2FD,2FE,ramlsfw\n"));
}

// The block of one device in /proc/bus/input/devices.
const char* find_block(const char* all, const char* name_line)
{
	const char* n = strstr(all, name_line);
	if (!n)
		return nullptr;
	// The name is not the first line of its block, so step back to just after a blank line, or to
	// the start of the text for the first block. The result is not cut at the block's end.
	while (n > all && !(n[-1] == '\n' && n[-2] == '\n'))
		n--;
	return n;
}

void proc_listings(ktest_ctx* t)
{
	// Both handlers register before the device, and the Handlers line expected below lists them in
	// that order.
	recording_handler h1("kt_first"), h2("kt_second");
	static const file_ops fops = {};
	h2.handler()->fops = &fops;
	h2.handler()->minor = 192;
	KT_ASSERT_EQ(t, h1.register_now(), 0);
	KT_ASSERT_EQ(t, h2.register_now(), 0);
	test_input_dev dev("ktest proc");
	dev->phys = "kt/phys";
	dev->uniq = "u1";
	dev->id = { 0x19, 0x1, 0x1, 0x100 };
	dev.keys({ 1 }).caps(EV_LED, { 0, 1, 2 });
	KT_ASSERT_EQ(t, dev.register_now(), 0);

	// With this root the paths start inside proc itself, so they carry no /proc prefix.
	sysfs_as_root root("proc");
	KT_ASSERT(t, root.ok());
	char* buf = text_buf();
	KT_ASSERT(t, read_file("/bus/input/devices", buf, 8192, 100) > 0);
	char want[512];
	snprintf(want, sizeof(want),
		"I: Bus=0019 Vendor=0001 Product=0001 Version=0100\n"
		"N: Name=\"ktest proc\"\n"
		"P: Phys=kt/phys\n"
		"S: Sysfs=/class/input/%s\n"
		"U: Uniq=u1\n"
		"H: Handlers=kbd kt_first kt_second \n"
		"B: EV=20003\n"
		"B: KEY=2\n"
		"B: LED=7\n"
		"\n",
		dev_name(&dev->dev));
	const char* block = find_block(buf, "N: Name=\"ktest proc\"\n");
	KT_ASSERT(t, block);
	// Only the length of the expected text is compared, since other devices may follow. It ends in
	// the blank line, so an extra line in the block would still fail.
	KT_EXPECT(t, !strncmp(block, want, strlen(want)));
	if (strncmp(block, want, strlen(want)))
		printk("ktest: got:\n%s\n", block);

	KT_ASSERT(t, read_file("/bus/input/handlers", buf, 8192) > 0);
	// Other handlers may come first; ours are the last two, numbered by position.
	const char* a = strstr(buf, " Name=kt_first\n");
	const char* b = strstr(buf, " Name=kt_second Minor=192\n");
	KT_ASSERT(t, a && b && a < b);
	long first_no = -1, second_no = -1;
	for (const char* l = buf; *l; l = strchr(l, '\n') + 1) {
		long no;
		char name[32];
		if (sscanf(l, "N: Number=%ld Name=%31s", &no, name) == 2) {
			if (!strcmp(name, "kt_first"))
				first_no = no;
			if (!strcmp(name, "kt_second"))
				second_no = no;
		}
		// A last line without a newline must end the loop here, or the step expression would add 1
		// to a null pointer.
		if (!strchr(l, '\n'))
			break;
	}
	KT_EXPECT(t, first_no >= 0 && second_no == first_no + 1);
}

void poll_reports_changes(ktest_ctx* t)
{
	sysfs_as_root root("proc");
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/bus/input/devices"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f && f->f_op->poll);
	// Nothing has changed since the open, so the first poll reports nothing. The null table means
	// the call only returns its mask.
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);
	{
		test_input_dev dev;
		KT_ASSERT_EQ(t, dev.register_now(), 0);
		KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x41u);
		// Reporting a change uses it up: the same file sees nothing until the next one.
		KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);
	}
	// The device went away at the end of the block, and its unregistration counts as a change too.
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x41u);
	// This drops the reference taken by fget; the descriptor holds its own until the close.
	fput(f);
	(void)sys_close(static_cast<unsigned>(fd));
}

} // namespace

KTEST_SUITE(input_views, KTEST_CASE(sysfs_files), KTEST_CASE(key_bitmap_of_code_one), KTEST_CASE(device_events),
	KTEST_CASE(alias_too_long_for_an_event), KTEST_CASE(proc_listings), KTEST_CASE(poll_reports_changes));
