// The serio bus through test ports and protocol drivers: binding by
// kseriod, the event queue's coalescing, bytes of unbound ports, drvctl
// and bind_mode, manual-bind drivers and the teardown of nested ports.
#include "devmodel_util.h"
#include "ktest_threads.h"
#include <zuvex/errno.h>
#include <zuvex/irq.h>
#include <zuvex/ktest.h>
#include <zuvex/serio.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/wait.h>

namespace {

// Drives ports from the test thread while kseriod does the binding, and checks the outcome through
// the text in serio_log, the drv pointer of each port, sysfs files and uevents. The three drivers
// are told apart by port type alone; TYPE_NONE is in none of their tables, so such a port
// registers but stays unbound. Callbacks append to the log in the order they run, and a case
// compares the whole string. Registration is asynchronous, so serio_settle must come between
// queueing work and looking at its result. The driver objects and the log are shared by all cases,
// which therefore run in a fixed order.
constexpr u8 TYPE_PLAIN = 0x31, TYPE_MANUAL = 0x44, TYPE_BLOCK = 0x7d, TYPE_NONE = 0x7e;

// Nothing locks the log. Cases clear it before they queue work and read it after serio_settle or a
// synchronous call. strlcat cuts off text beyond 511 characters, so a longer sequence would fail
// its comparison.
char serio_log[512];
void log_action(const char* what, serio* port)
{
	strlcat(serio_log, what, sizeof(serio_log));
	strlcat(serio_log, ":", sizeof(serio_log));
	strlcat(serio_log, port->name, sizeof(serio_log));
	strlcat(serio_log, " ", sizeof(serio_log));
}

u8 last_byte;
int drv_interrupt(serio*, u8 data, unsigned)
{
	last_byte = data;
	return IRQ_HANDLED;
}
int drv_connect(serio* port, serio_drv* drv)
{
	// A failed open returns before logging, so a connect entry means that the port was really
	// opened.
	if (serio_open(port, drv))
		return -EIO;
	log_action("connect", port);
	return 0;
}
void drv_disconnect(serio* port)
{
	log_action("disconnect", port);
	serio_close(port);
}
int drv_reconnect(serio* port)
{
	log_action("reconnect", port);
	return 0;
}

const serio_match_id plain_ids[] = { { TYPE_PLAIN, SERIO_ANY, SERIO_ANY, SERIO_ANY }, {} };
const serio_match_id manual_ids[] = { { TYPE_MANUAL, SERIO_ANY, SERIO_ANY, SERIO_ANY }, {} };
const serio_match_id block_ids[] = { { TYPE_BLOCK, SERIO_ANY, SERIO_ANY, SERIO_ANY }, {} };

// Only this driver has a description and a reconnect callback. The manual driver's missing
// description is what makes its sysfs file read "(none)".
serio_drv plain_drv = { .description = "ktest serio driver", .id_table = plain_ids, .interrupt = drv_interrupt,
	.connect = drv_connect, .reconnect = drv_reconnect, .disconnect = drv_disconnect,
	.drv = { .name = "ktest_serio_drv" } };
serio_drv manual_drv = { .id_table = manual_ids, .manual_bind = 1, .interrupt = drv_interrupt,
	.connect = drv_connect, .disconnect = drv_disconnect, .drv = { .name = "ktest_serio_manual" } };

// A driver whose connect holds kseriod until the test lets it go.
bool block_entered, block_release;
// The list head points to itself both ways, which is an empty list, so the queue needs no run-time
// setup.
waitqueue_head block_wait = { {}, { &block_wait.task_list, &block_wait.task_list } };
int block_connect(serio* port, serio_drv* drv)
{
	// Set before sleeping: the test takes this flag as proof that kseriod is held here and can
	// handle no further event. This connect logs nothing, so the holder does not show up between
	// the entries of the port under test.
	block_entered = true;
	wait_event(&block_wait, [] { return block_release; });
	return serio_open(port, drv) ? -EIO : 0;
}
void block_disconnect(serio* port) { serio_close(port); }
serio_drv block_drv = { .id_table = block_ids, .interrupt = drv_interrupt, .connect = block_connect,
	.disconnect = block_disconnect, .drv = { .name = "ktest_serio_block" } };

void port_stop(serio* port) { log_action("stop", port); }

// The zeroed allocation leaves proto, id and extra at 0 unless the case sets them. No case frees a
// port itself or touches it again after unregistering it.
serio* new_port(const char* name, u8 type, serio* parent = nullptr)
{
	auto* p = kzalloc_obj<serio>(GFP_KERNEL);
	if (!p)
		return nullptr;
	strlcpy(p->name, name, sizeof(p->name));
	snprintf(p->phys, sizeof(p->phys), "ktest/%s", name);
	p->id.type = type;
	p->parent = parent;
	p->stop = port_stop;
	return p;
}

// Waits until kseriod has handled everything queued before: a port queued
// now is registered only after all earlier events.
bool serio_settle()
{
	serio* s = new_port("sentinel", TYPE_NONE);
	if (!s)
		return false;
	// Without this the sentinel would add "stop:sentinel" to the log and break every comparison
	// made after a settle.
	s->stop = nullptr;
	serio_register_port(s);
	// On a timeout the sentinel is still unregistered, and the caller learns of the failure from
	// the result.
	bool ok = ktest_wait_until([&] { return s->registered != 0; }, 20000);
	serio_unregister_port(s);
	return ok;
}

bool bound(serio* p) { return p->drv != nullptr; }

// The drivers stay registered for the suite; each case cleans its ports.
void register_drivers(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, serio_register_driver(&plain_drv), 0);
	KT_ASSERT_EQ(t, serio_register_driver(&manual_drv), 0);
	KT_ASSERT_EQ(t, serio_register_driver(&block_drv), 0);
	KT_EXPECT(t, serio_settle());
}

void binding_bytes_and_sysfs(ktest_ctx* t)
{
	serio_log[0] = 0;
	// The recorder has to exist before the port is registered, or the event announcing the port
	// would be missed.
	uevent_recorder rec;
	serio* p = new_port("kbd", TYPE_PLAIN);
	KT_ASSERT(t, p);
	p->id.proto = 2;
	// A value with hex letters shows the two spellings: SERIO_EXTRA and id/extra give "ab", the
	// modalias gives "AB".
	p->id.extra = 0xab;
	serio_register_port(p);
	KT_ASSERT(t, serio_settle());
	KT_EXPECT(t, bound(p));
	KT_EXPECT_STREQ(t, serio_log, "connect:kbd ");
	KT_EXPECT_EQ(t, serio_interrupt(p, 0x5a, 0), IRQ_HANDLED);
	KT_EXPECT_EQ(t, last_byte, 0x5a);
	bool seen = false;
	// All five strings must be in one and the same event; matches spread over several events do
	// not count.
	for (int i = 0; i < rec.count() && i < uevent_recorder::MAX; i++)
		seen |= rec.has(i, "SERIO_TYPE=31") && rec.has(i, "SERIO_PROTO=02") && rec.has(i, "SERIO_EXTRA=ab") &&
			rec.has(i, "SERIO_ID=00") && rec.has(i, "MODALIAS=serio:ty31pr02id00exAB");
	KT_EXPECT(t, seen);
	{
		sysfs_as_root root;
		KT_ASSERT(t, root.ok());
		char path[96], buf[128];
		struct {
			const char* file;
			const char* want;
		} cases[] = { { "description", "kbd\n" }, { "modalias", "serio:ty31pr02id00exAB\n" },
			{ "id/type", "31\n" }, { "id/proto", "02\n" }, { "id/extra", "ab\n" }, { "id/id", "00\n" },
			{ "bind_mode", "auto\n" } };
		// A mismatch is reported with its file name and the loop goes on, so one run shows every
		// wrong attribute.
		for (auto& c : cases) {
			snprintf(path, sizeof(path), "/bus/serio/devices/%s/%s", dev_name(&p->dev), c.file);
			if (read_file(path, buf, sizeof(buf)) < 0 || strcmp(buf, c.want))
				ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\"", c.file, buf);
		}
		KT_ASSERT(t, read_file("/bus/serio/drivers/ktest_serio_drv/description", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "ktest serio driver\n");
		KT_ASSERT(t, read_file("/bus/serio/drivers/ktest_serio_manual/description", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "(none)\n");
		KT_ASSERT(t, read_file("/bus/serio/drivers/ktest_serio_manual/bind_mode", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(t, buf, "manual\n");
	}
	serio_unregister_port(p);
	KT_EXPECT_STREQ(t, serio_log, "connect:kbd disconnect:kbd stop:kbd ");
}

void queue_coalescing_and_unbound_bytes(ktest_ctx* t)
{
	serio_log[0] = 0;
	serio* p = new_port("p", TYPE_PLAIN);
	serio* q = new_port("q", TYPE_NONE);
	serio* holder = new_port("holder", TYPE_BLOCK);
	KT_ASSERT(t, p && q && holder);
	serio_register_port(p);
	serio_register_port(q);
	KT_ASSERT(t, serio_settle());
	KT_ASSERT(t, bound(p) && q->registered && !bound(q));

	// kseriod waits in the holder's connect while the test queues.
	block_entered = block_release = false;
	serio_register_port(holder);
	KT_ASSERT(t, ktest_wait_until([] { return block_entered; }, 20000));
	// A request merges only with the newest one queued for the port. Two rescans count 1; a
	// reconnect and another rescan make 3, as the reconnect lies between the rescans; of the last
	// two reconnects only one is added, giving 4.
	serio_rescan(p);
	serio_rescan(p);
	KT_EXPECT_EQ(t, serio_queued_events(p), 1);
	serio_reconnect(p);
	serio_rescan(p);
	KT_EXPECT_EQ(t, serio_queued_events(p), 3);
	serio_reconnect(p);
	serio_reconnect(p);
	KT_EXPECT_EQ(t, serio_queued_events(p), 4);
	// An unbound registered port: a byte with flags 0 is taken and asks
	// for a rescan; with flags it is refused.
	KT_EXPECT_EQ(t, serio_interrupt(q, 0x11, 0), IRQ_HANDLED);
	KT_EXPECT_EQ(t, serio_queued_events(q), 1);
	KT_EXPECT_EQ(t, serio_interrupt(q, 0x11, 1), IRQ_NONE);
	KT_EXPECT_EQ(t, serio_interrupt(q, 0x11, 0), IRQ_HANDLED);
	KT_EXPECT_EQ(t, serio_queued_events(q), 1);
	// The flag must be set before the wake-up, because the sleeper checks it again and would go
	// back to sleep.
	block_release = true;
	wake_up(&block_wait);
	KT_ASSERT(t, serio_settle());
	KT_EXPECT(t, bound(holder));
	// rescan, reconnect chain, rescan, reconnect chain: in that order.
	KT_EXPECT_STREQ(t, serio_log, "connect:p disconnect:p connect:p reconnect:p disconnect:p connect:p reconnect:p ");
	// Unregistering comes after the log comparison, since it appends stop entries, the holder's
	// included.
	serio_unregister_port(holder);
	serio_unregister_port(q);
	serio_unregister_port(p);
}

// Returns the number of bytes taken or a negative errno. Callers check the binding right
// afterwards without settling, so they rely on the write having done its work on return.
long write_drvctl(serio* p, const char* file, const char* text)
{
	char path[96];
	snprintf(path, sizeof(path), "/bus/serio/devices/%s/%s", dev_name(&p->dev), file);
	return write_file(path, text);
}

void drvctl_and_manual_bind(ktest_ctx* t)
{
	serio_log[0] = 0;
	serio* p = new_port("d", TYPE_PLAIN);
	serio* m = new_port("m", TYPE_MANUAL);
	KT_ASSERT(t, p && m);
	serio_register_port(p);
	serio_register_port(m);
	KT_ASSERT(t, serio_settle());
	KT_EXPECT(t, bound(p));
	KT_EXPECT(t, m->registered && !bound(m));   // its driver binds only by hand
	{
		sysfs_as_root root;
		KT_ASSERT(t, root.ok());
		// The newline is compared too: "none\n" names no driver.
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "none\n"), -EINVAL);
		KT_EXPECT(t, bound(p));
		// One byte is enough: "n" is accepted as the start of "none" and unbinds the port.
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "n"), 1L);
		KT_EXPECT(t, !bound(p));
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "ktest_serio_drv"), 15L);
		KT_EXPECT(t, bound(p));
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "rescan"), 6L);
		KT_EXPECT(t, bound(p));
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "reconnect"), 9L);
		// A driver whose table does not match: accepted, nothing bound.
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "ktest_serio_manual"), 18L);
		// The old driver is let go before the named one is tried, so a mismatch leaves the port
		// with no driver at all.
		KT_EXPECT(t, !bound(p));
		KT_EXPECT_EQ(t, write_drvctl(m, "drvctl", "ktest_serio_manual"), 18L);
		KT_EXPECT(t, bound(m));
		// bind_mode of a port.
		KT_EXPECT_EQ(t, write_drvctl(p, "bind_mode", "manual"), 6L);
		KT_EXPECT_EQ(t, p->manual_bind, 1u);
		KT_EXPECT_EQ(t, write_drvctl(p, "bind_mode", "bogus"), -EINVAL);
		// The port is already unbound here, so in auto mode this rescan would have connected
		// plain_drv again and added a log entry.
		KT_EXPECT_EQ(t, write_drvctl(p, "drvctl", "rescan"), 6L);
		KT_EXPECT(t, !bound(p));   // manual now: rescans do not bind
		KT_EXPECT_EQ(t, write_drvctl(p, "bind_mode", "auto"), 4L);
	}
	KT_EXPECT_STREQ(t, serio_log,
		"connect:d disconnect:d connect:d disconnect:d connect:d reconnect:d disconnect:d connect:m ");
	serio_unregister_port(m);
	serio_unregister_port(p);
}

void two_level_chain_teardown(ktest_ctx* t)
{
	serio_log[0] = 0;
	serio* p = new_port("P", TYPE_PLAIN);
	KT_ASSERT(t, p);
	serio_register_port(p);
	// Each parent is settled before its child is created, so it is registered and bound by the
	// time the child is queued.
	KT_ASSERT(t, serio_settle());
	serio* c = new_port("C", TYPE_PLAIN, p);
	KT_ASSERT(t, c);
	serio_register_port(c);
	KT_ASSERT(t, serio_settle());
	serio* g = new_port("G", TYPE_PLAIN, c);
	KT_ASSERT(t, g);
	serio_register_port(g);
	KT_ASSERT(t, serio_settle());
	KT_EXPECT(t, p->child == c && c->child == g);
	KT_EXPECT(t, c->depth == 1 && g->depth == 2);
	KT_EXPECT(t, c->dev.parent == &p->dev);
	KT_EXPECT(t, bound(p) && bound(c) && bound(g));
	// Drops the three connect entries, leaving only the teardown to compare.
	serio_log[0] = 0;
	// Takes the whole chain down, deepest port first, each one disconnected and then stopped
	// before its parent. C and G go with it and must not be unregistered again.
	serio_unregister_port(p);
	KT_EXPECT_STREQ(t, serio_log, "disconnect:G stop:G disconnect:C stop:C disconnect:P stop:P ");
}

void unregister_drivers(ktest_ctx* t)
{
	serio_unregister_driver(&block_drv);
	serio_unregister_driver(&manual_drv);
	serio_unregister_driver(&plain_drv);
	KT_EXPECT(t, serio_settle());
	KT_EXPECT_EQ(t, serio_queued_events(nullptr), 0);
}

} // namespace

// The order matters: the first case registers the drivers that the middle ones bind to, and the
// last removes them.
KTEST_SUITE(serio, KTEST_CASE(register_drivers), KTEST_CASE(binding_bytes_and_sysfs),
	KTEST_CASE(queue_coalescing_and_unbound_bytes), KTEST_CASE(drvctl_and_manual_bind),
	KTEST_CASE(two_level_chain_teardown), KTEST_CASE(unregister_drivers));
