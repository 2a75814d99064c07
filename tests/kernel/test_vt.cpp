// Virtual consoles inside the kernel: the display-driver table, the
// framebuffer notifier, the console event chain on the write path, the
// write path from interrupt context, attributes of a monochrome console,
// scrolling limits and resizing.
#include <zuvex/console.h>
#include <zuvex/consolemap.h>
#include <zuvex/errno.h>
#include <zuvex/irq.h>
#include <zuvex/ktest.h>
#include <zuvex/preempt.h>
#include <zuvex/string.h>
#include <zuvex/tty.h>
#include <zuvex/vt.h>

namespace {

constexpr unsigned test_console = 20;

// A console record of our own, allocated for the test's scope.
struct test_vc {
	vc_record* vc = nullptr;
	test_vc()
	{
		acquire_console_sem();
		if (!vc_slot_allocate(test_console))
			vc = vc_cons[test_console].d;
		release_console_sem();
	}
	~test_vc()
	{
		acquire_console_sem();
		vc_slot_free(test_console);
		release_console_sem();
	}
};

// A terminal record that only carries the console for con_write.
struct fake_tty {
	tty tp {};
	explicit fake_tty(vc_record* vc) { tp.driver_data = vc; }
};

u16 glyph_at(vc_record* vc, int x, int y) { return vc->screenbuf[y * vc->columns + x] & 0xff; }

void test_second_register_is_refused(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, register_con_driver(&dummy_con, 0, MAX_NR_CONSOLES - 1), -EINVAL);
	KT_EXPECT_EQ(t, con_is_bound(&dummy_con), 1);
	KT_EXPECT_EQ(t, unregister_con_driver(&dummy_con), -ENODEV);
}

const char* absent_startup() { return nullptr; }

void test_driver_without_hardware_is_not_entered(ktest_ctx* t)
{
	con_driver_ops absent = dummy_con;
	absent.startup = absent_startup;
	KT_EXPECT_EQ(t, register_con_driver(&absent, 0, 1), 0);
	KT_EXPECT_EQ(t, con_is_bound(&absent), 0);
	// It was never entered, so there is nothing to unregister.
	KT_EXPECT_EQ(t, unregister_con_driver(&absent), -ENODEV);
}

int fb_events;
int fb_cb(notifier*, unsigned long event, void*)
{
	fb_events += static_cast<int>(event);
	return NOTIFIER_RESULT_OK;
}

void test_framebuffer_client_registration(ktest_ctx* t)
{
	notifier nb { fb_cb, nullptr, 0 };
	fb_events = 0;
	KT_EXPECT_EQ(t, fb_register_client(&nb), 0);
	(void)fb_notifier_call_chain(5, nullptr);
	KT_EXPECT_EQ(t, fb_events, 5);
	KT_EXPECT_EQ(t, fb_unregister_client(&nb), 0);
	(void)fb_notifier_call_chain(5, nullptr);
	KT_EXPECT_EQ(t, fb_events, 5);
}

int written[4];
int dropper(notifier*, unsigned long event, void* data)
{
	auto* p = static_cast<vt_notifier_param*>(data);
	if (p->vc->number != test_console)
		return NOTIFIER_RESULT_DONE;
	if (event == VT_PREWRITE && p->c == 'x')
		return NOTIFIER_RESULT_STOP;
	if (event == VT_WRITE && p->c < 128)
		written[0]++;
	if (event == VT_UPDATE)
		written[1]++;
	return NOTIFIER_RESULT_DONE;
}

void test_prewrite_listener_drops_characters(ktest_ctx* t)
{
	test_vc v;
	KT_ASSERT(t, v.vc);
	fake_tty ft(v.vc);
	notifier nb { dropper, nullptr, 0 };
	KT_ASSERT_EQ(t, register_vt_notifier(&nb), 0);
	memset(written, 0, sizeof(written));
	const u8 text[] = "axbxc";
	KT_EXPECT_EQ(t, con_write(&ft.tp, text, 5), 5);
	(void)unregister_vt_notifier(&nb);
	KT_EXPECT_EQ(t, glyph_at(v.vc, 0, 0), 'a');
	KT_EXPECT_EQ(t, glyph_at(v.vc, 1, 0), 'b');
	KT_EXPECT_EQ(t, glyph_at(v.vc, 2, 0), 'c');
	KT_EXPECT_EQ(t, written[0], 3);
	KT_EXPECT_EQ(t, written[1], 1);
}

void test_write_from_interrupt_context_changes_nothing(ktest_ctx* t)
{
	test_vc v;
	KT_ASSERT(t, v.vc);
	fake_tty ft(v.vc);
	const u8 text[] = "IRQ";
	int r;
	{
		// What an interrupt handler's context looks like to the write path.
		irq_save_guard irqs;
		add_preempt_count(HARDIRQ_OFFSET);
		r = con_write(&ft.tp, text, 3);
		sub_preempt_count(HARDIRQ_OFFSET);
	}
	KT_EXPECT_EQ(t, r, 3);
	KT_EXPECT_EQ(t, glyph_at(v.vc, 0, 0), ' ');
}

void test_monochrome_attributes(ktest_ctx* t)
{
	test_vc v;
	KT_ASSERT(t, v.vc);
	vc_record* vc = v.vc;
	acquire_console_sem();
	vc->can_do_color = 0;
	KT_EXPECT_EQ(t, vc_compose_attr(vc, 0x07, 1, 0, 0, 0, 0), 1);
	KT_EXPECT_EQ(t, vc_compose_attr(vc, 0x07, 2, 1, 1, 1, 1), 2 | 2 | 4 | 8 | 0x80);
	KT_EXPECT_EQ(t, vc_compose_attr(vc, 0x07, 0, 0, 1, 0, 0), 4);
	vc->can_do_color = 1;
	// A 512-glyph font moves the attribute up one bit.
	vc->hi_font_mask = 0x100;
	KT_EXPECT_EQ(t, vc_compose_attr(vc, 0x17, 1, 0, 0, 0, 0), 0x2e);
	vc->hi_font_mask = 0;
	release_console_sem();
}

void test_scroll_limits(ktest_ctx* t)
{
	test_vc v;
	KT_ASSERT(t, v.vc);
	vc_record* vc = v.vc;
	acquire_console_sem();
	for (unsigned y = 0; y < vc->rows; y++)
		vc->screenbuf[y * vc->columns] = static_cast<u16>(0x0700 | ('A' + y));
	// A region of one line, top >= bottom: nothing moves.
	vc_scroll_up(vc, 3, 4, 1);
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 3), 'D');
	vc_scroll_up(vc, 5, 5, 1);
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 5), 'F');
	// More lines than the region holds: cut to height - 1.
	vc_scroll_up(vc, 0, 4, 9);
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 0), 'D');
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 1), ' ');
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 4), 'E');
	vc_scroll_down(vc, 10, 13, 1);
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 10), ' ');
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 11), 'K');
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 13), 'N');
	release_console_sem();
}

void test_resize_rules(ktest_ctx* t)
{
	test_vc v;
	KT_ASSERT(t, v.vc);
	vc_record* vc = v.vc;
	acquire_console_sem();
	u16* before = vc->screenbuf;
	KT_EXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
	KT_EXPECT(t, vc->screenbuf == before);
	KT_EXPECT_EQ(t, vc_resize(vc, 0x8000, 25), -EINVAL);
	// 0 keeps a dimension.
	KT_EXPECT_EQ(t, vc_resize(vc, 0, 30), 0);
	KT_EXPECT_EQ(t, vc->columns, 80u);
	KT_EXPECT_EQ(t, vc->rows, 30u);
	// The cursor in the middle keeps the lines around it.
	for (unsigned y = 0; y < vc->rows; y++)
		vc->screenbuf[y * vc->columns] = static_cast<u16>(0x0700 | ('a' + y));
	vc_cursor_goto(vc, 0, 15);
	KT_EXPECT_EQ(t, vc_resize(vc, 40, 10), 0);
	KT_EXPECT_EQ(t, glyph_at(vc, 0, 0), 'a' + 10);
	KT_EXPECT_EQ(t, vc->y, 5u);
	// Rebinding the dummy display gives back 80x25.
	con_unimap_drop(vc);
	vc_setup_visual(vc, test_console, 0);
	KT_EXPECT_EQ(t, vc->columns, 80u);
	KT_EXPECT_EQ(t, vc->rows, 25u);
	release_console_sem();
}

void test_slot_allocation_limits(ktest_ctx* t)
{
	acquire_console_sem();
	KT_EXPECT_EQ(t, vc_slot_allocate(MAX_NR_CONSOLES), -ENXIO);
	KT_EXPECT(t, !vc_is_allocated(MAX_NR_CONSOLES));
	// Console 0 is never freed.
	vc_slot_free(0);
	KT_EXPECT(t, vc_is_allocated(0));
	release_console_sem();
}

} // namespace

KTEST_SUITE(vt,
	KTEST_CASE(test_second_register_is_refused),
	KTEST_CASE(test_driver_without_hardware_is_not_entered),
	KTEST_CASE(test_framebuffer_client_registration),
	KTEST_CASE(test_prewrite_listener_drops_characters),
	KTEST_CASE(test_write_from_interrupt_context_changes_nothing),
	KTEST_CASE(test_monochrome_attributes),
	KTEST_CASE(test_scroll_limits),
	KTEST_CASE(test_resize_rules),
	KTEST_CASE(test_slot_allocation_limits));
