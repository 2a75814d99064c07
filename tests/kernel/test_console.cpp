// The console registry: a boot console is refused once consoles exist, a
// console named by the last preference becomes /dev/console and heads the
// list, unregistering hands that role on, and the preference table.
#include <zuvex/console.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

char seen[512];
void capture_write(console*, const char* s, unsigned n)
{
	size_t len = strlen(seen);
	if (len + n < sizeof(seen)) {
		memcpy(seen + len, s, n);
		seen[len + n] = 0;
	}
}
tty_driver* fake_device(console*, int* index)
{
	*index = 7;
	return reinterpret_cast<tty_driver*>(0x1234);
}
int setups;
int setup_ok(console*, char* options)
{
	setups++;
	return options && !strcmp(options, "bad") ? -EINVAL : 0;
}

bool listed(console* c)
{
	for (console* p = console_drivers; p; p = p->next)
		if (p == c)
			return true;
	return false;
}

void test_boot_console_refused_when_consoles_exist(ktest_ctx* t)
{
	KT_ASSERT(t, console_drivers != nullptr);
	console boot = {};
	strlcpy(boot.name, "ztboot", sizeof(boot.name));
	boot.write = capture_write;
	boot.flags = CONSOLE_BOOT | CONSOLE_PRINT_BUFFER;
	boot.index = -1;
	register_console(&boot);
	KT_EXPECT(t, !listed(&boot));
	KT_EXPECT_EQ(t, unregister_console(&boot), 1);
}

void test_preferred_console_becomes_device(ktest_ctx* t)
{
	console* old_head = console_drivers;
	char opts[] = "9600n8";
	KT_ASSERT_EQ(t, console_add_preferred("ztc", 3, opts), 0);
	console c = {};
	strlcpy(c.name, "ztc", sizeof(c.name));
	c.write = capture_write;
	c.device = fake_device;
	c.setup = setup_ok;
	c.index = -1;
	seen[0] = 0;
	setups = 0;
	register_console(&c);
	KT_EXPECT(t, c.flags & CONSOLE_ENABLED);
	KT_EXPECT(t, c.flags & CONSOLE_DEVICE);
	KT_EXPECT_EQ(t, c.index, 3);
	KT_EXPECT_EQ(t, setups, 1);
	KT_EXPECT_EQ(t, console_drivers, &c);
	KT_EXPECT(t, !(old_head->flags & CONSOLE_DEVICE));
	int idx = -1;
	KT_EXPECT_EQ(t, console_tty_driver_lookup(&idx), reinterpret_cast<tty_driver*>(0x1234));
	KT_EXPECT_EQ(t, idx, 7);
	printk(KERN_ERR "ztc line\n");
	KT_EXPECT(t, strstr(seen, "ztc line\n") != nullptr);
	KT_EXPECT(t, strstr(seen, "<3>") == nullptr);
	// A stopped console receives nothing.
	console_stop(&c);
	seen[0] = 0;
	printk(KERN_ERR "while stopped\n");
	KT_EXPECT_EQ(t, seen[0], 0);
	console_start(&c);
	KT_EXPECT_EQ(t, unregister_console(&c), 0);
	KT_EXPECT_EQ(t, console_drivers, old_head);
	KT_EXPECT(t, old_head->flags & CONSOLE_DEVICE);
	// A failing set-up leaves the console out of the list.
	char bad[] = "bad";
	KT_ASSERT_EQ(t, console_add_preferred("ztd", 0, bad), 0);
	console d = c;
	d.flags = 0;
	strlcpy(d.name, "ztd", sizeof(d.name));
	d.index = -1;
	register_console(&d);
	KT_EXPECT(t, !listed(&d));
	KT_EXPECT(t, !(d.flags & CONSOLE_ENABLED));
}

void test_preference_table_limits(ktest_ctx* t)
{
	// Entries so far: ztc3 and ztd0 (and whatever the command line gave).
	KT_EXPECT_EQ(t, console_add_preferred("ztc", 3, nullptr), 0);
	KT_EXPECT_EQ(t, console_cmdline_rename("ztc", 3, "ztrenamedlong", 4, nullptr) >= 0, true);
	KT_EXPECT_EQ(t, console_cmdline_rename("nothere", 0, "x", 0, nullptr), -1);
	int added = 0, refused = 0;
	for (int i = 0; i < 10; i++) {
		int r = console_add_preferred("zte", i, nullptr);
		added += r == 0;
		refused += r == -E2BIG;
	}
	KT_EXPECT_EQ(t, added + refused, 10);
	KT_EXPECT(t, refused >= 4);
	// An existing entry is still found when the table is full.
	KT_EXPECT_EQ(t, console_add_preferred("ztrenam", 4, nullptr), 0);
}

KTEST_SUITE(console,
	KTEST_CASE(test_boot_console_refused_when_consoles_exist),
	KTEST_CASE(test_preferred_console_becomes_device),
	KTEST_CASE(test_preference_table_limits));

} // namespace
