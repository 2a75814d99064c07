// Runs the in-kernel test suites of the test image and reports to QEMU.
//
// Options: ktest=<suite>[,<suite>...] runs only the named suites ("none"
// runs none, so a boot scenario can check the log and exit); the early
// option ktest_early_fault=<ud2|bug|div0|gp|pf> faults on purpose before the
// trap handlers exist.
#include <asm/early_console.h>
#include <asm/io.h>
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/console.h>
#include <zuvex/ktest.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/serial/earlycon.h>

namespace {

constexpr u16 QEMU_EXIT_PORT = 0xf4;
const char* suite_filter;

[[noreturn]] void qemu_exit(u32 status)
{
	outl(status, QEMU_EXIT_PORT);
	for (;;)
		asm volatile("cli; hlt");
}

bool filter_has(const char* name, size_t n)
{
	for (const char* p = suite_filter; *p;) {
		const char* end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		if (len == n && !strncmp(p, name, n))
			return true;
		p += len + (end ? 1 : 0);
	}
	return false;
}

bool suite_selected(const char* name)
{
	if (!suite_filter || !*suite_filter || !strcmp(suite_filter, "all"))
		return true;
	return filter_has(name, strlen(name));
}

bool suite_exists(const char* name, size_t n)
{
	for (const ktest_suite* s = __ktest_suites_start; s < __ktest_suites_end; s++)
		if (strlen(s->name) == n && !strncmp(s->name, name, n))
			return true;
	return false;
}

// The names in ktest= that no suite has (a misspelt name would otherwise
// run nothing and pass); prints each and returns their count.
unsigned unknown_suites()
{
	if (!suite_filter)
		return 0;
	unsigned unknown = 0;
	for (const char* p = suite_filter; *p;) {
		const char* end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		bool special = (len == 3 && !strncmp(p, "all", 3)) || (len == 4 && !strncmp(p, "none", 4));
		if (len && !special && !suite_exists(p, len)) {
			printk(KERN_ERR "ktest: FAIL no suite named \"%.*s\"\n", static_cast<int>(len), p);
			unknown++;
		}
		p += len + (end ? 1 : 0);
	}
	return unknown;
}

// ktest_verbose names every test as it starts (to find one that hangs).
bool verbose;
int __init ktest_verbose_setup(char*)
{
	verbose = true;
	return 1;
}
__setup("ktest_verbose", ktest_verbose_setup);

int __init ktest_filter_setup(char* str)
{
	suite_filter = str;
	return 1;
}
__setup("ktest=", ktest_filter_setup);

int __init ktest_early_fault_setup(char* str)
{
	// The report goes to the current early console: make that the
	// serial port the harness reads.
	early_serial_setup("ttyS0,115200");
	early_console = &early_serial_console;
	if (!str || !strcmp(str, "ud2"))
		asm volatile("ud2");
	else if (!strcmp(str, "bug"))
		BUG();
	else if (!strcmp(str, "div0"))
		asm volatile("xorl %%ecx, %%ecx; divl %%ecx" : : : "eax", "ecx", "edx");
	else if (!strcmp(str, "gp"))
		asm volatile("movl $0x1234, %%eax; movl %%eax, %%ds" : : : "eax");
	else if (!strcmp(str, "pf"))
		(void)*reinterpret_cast<volatile int*>(0xC0000000);
	return 0;
}
early_param("ktest_early_fault", ktest_early_fault_setup);

} // namespace

// Kernel reports on the console: every line the console gets is looked
// at for the start of one.
namespace {

constexpr const char* report_marks[] = {
	"BUG: ", "Kernel BUG", "Oops: ", "WARNING: at ", "Badness at ", "Bad page", "slab error", "slab: cache ",
	"general protection fault", "Kernel panic", "UBSAN: ", "lock guard: ",
};
constexpr unsigned REPORT_LINE = 128;

unsigned expected_depth;        // ktest_expected_reports alive
// The console is written from any context: the count is taken with
// interrupts off.
spinlock_t report_lock;
unsigned unexpected_reports __guarded_by(report_lock);
char first_report[REPORT_LINE] __guarded_by(report_lock);   // the first one since the count was taken
char console_line[REPORT_LINE + 1] __guarded_by(report_lock);
unsigned console_line_len __guarded_by(report_lock);

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The die report's "<what>: 0002 [#1]".
bool has_die_mark(const char* s, unsigned n)
{
	for (unsigned i = 7; i + 2 < n; i++) {
		if (s[i] != '[' || s[i + 1] != '#' || s[i - 1] != ' ' || s[i - 6] != ' ' || s[i - 7] != ':')
			continue;
		if (is_hex(s[i - 5]) && is_hex(s[i - 4]) && is_hex(s[i - 3]) && is_hex(s[i - 2]))
			return true;
	}
	return false;
}

bool is_report(const char* s, unsigned n)
{
	// The runner's own lines quote reports.
	if (!strncmp(s, "ktest: ", 7))
		return false;
	for (const char* m : report_marks)
		if (strstr(s, m))
			return true;
	return has_die_mark(s, n);
}

void scan_console(const char* s, unsigned n)
{
	spin_irqsave_guard g(&report_lock);
	for (unsigned i = 0; i < n; i++) {
		if (s[i] != '\n') {
			if (console_line_len < REPORT_LINE)
				console_line[console_line_len++] = s[i];
			continue;
		}
		unsigned len = console_line_len;
		console_line[len] = 0;
		console_line_len = 0;
		if (expected_depth || !is_report(console_line, len))
			continue;
		if (!unexpected_reports++)
			memcpy(first_report, console_line, len + 1);
	}
}

// The reports counted since the last call; the first of them goes to first.
unsigned take_unexpected_reports(char (&first)[REPORT_LINE])
{
	spin_irqsave_guard g(&report_lock);
	unsigned n = unexpected_reports;
	unexpected_reports = 0;
	memcpy(first, first_report, sizeof(first));
	first[REPORT_LINE - 1] = 0;
	return n;
}

} // namespace

ktest_expected_reports::ktest_expected_reports() { expected_depth++; }
ktest_expected_reports::~ktest_expected_reports() { expected_depth--; }

// The suites run from the init thread, after the late initcalls have
// retired the boot console.  The harness console takes over the serial
// port then; while a boot console is still registered it stays silent,
// so no line is written twice.
namespace {

void ktest_console_putchar(uart_port_rec* port, int c)
{
	if (port->iotype != UPIO_PORT)
		return;
	for (int i = 0; i < 100000 && !(inb(static_cast<u16>(port->iobase + 5)) & 0x20); i++)
		;
	outb(static_cast<u8>(c), static_cast<u16>(port->iobase));
}

void ktest_console_write(console*, const char* s, unsigned n)
{
	for (console* c = console_drivers; c; c = c->next)
		if (c->flags & CONSOLE_BOOT)
			return;
	if (const uart_port_rec* port = earlycon_port())
		uart_console_write(const_cast<uart_port_rec*>(port), s, n, ktest_console_putchar);
}

console ktest_console = { "ktest", ktest_console_write, nullptr, nullptr, nullptr, nullptr, nullptr,
	0, -1, 0, nullptr, nullptr };

// Gets what every console gets, whichever writes the serial port, and
// writes nothing itself.
void report_console_write(console*, const char* s, unsigned n) { scan_console(s, n); }

console report_console = { "ktest_reports", report_console_write, nullptr, nullptr, nullptr, nullptr, nullptr,
	CONSOLE_ENABLED, 0, 0, nullptr, nullptr };

int __init ktest_console_init()
{
	register_console(&report_console);
	if (earlycon_port())
		register_console(&ktest_console);
	return 0;
}
device_initcall(ktest_console_init);

} // namespace

// Failure reports are kept and printed when the test returns: a test may
// have the log redirected or the consoles silenced while it checks.
namespace {
char fail_log[4096];
size_t fail_log_len;
}

void ktest_fail(ktest_ctx* t, const char* file, int line, const char* fmt, ...)
{
	if (t->quiet) {
		t->failures++;
		return;
	}
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fail_log_len += scnprintf(fail_log + fail_log_len, sizeof(fail_log) - fail_log_len,
		"ktest: FAIL %s.%s at %s:%d: %s\n", t->suite, t->test, file, line, buf);
	t->failures++;
}

namespace {
void ktest_format_value(char* buf, size_t n, ktest_value v)
{
	if (v.is_signed)
		snprintf(buf, n, "%lld", static_cast<long long>(v.bits));
	else
		snprintf(buf, n, "%llu", v.bits);
}
}

void ktest_fail_eq(ktest_ctx* t, const char* file, int line, const char* as, const char* bs, ktest_value a,
	ktest_value b)
{
	char va[24], vb[24];
	ktest_format_value(va, sizeof(va), a);
	ktest_format_value(vb, sizeof(vb), b);
	ktest_fail(t, file, line, "%s == %s: %s != %s", as, bs, va, vb);
}

static void ktest_flush_failures()
{
	if (fail_log_len)
		printk(KERN_ERR "%s", fail_log);
	fail_log_len = 0;
	fail_log[0] = 0;
}

namespace {
ktest_ctx* current_ctx;
unsigned total_passed, total_failed;
}

ktest_ctx* ktest_current() { return current_ctx; }

void ktest_abort(const char* why)
{
	ktest_flush_failures();
	printk(KERN_ERR "ktest: FAIL %s.%s: %s; the test boot stops here\n", current_ctx ? current_ctx->suite : "-",
		current_ctx ? current_ctx->test : "-", why);
	printk(KERN_INFO "%u passed, %u failed\n", total_passed, total_failed + 1);
	qemu_exit(1);
}

void ktest_on_panic()
{
	printk(KERN_EMERG "ktest: panic during tests\n");
	qemu_exit(3);
}

void ktest_run_all()
{
	if (unsigned unknown = unknown_suites()) {
		printk(KERN_INFO "0 passed, %u failed\n", unknown);
		qemu_exit(1);
	}
	char first[REPORT_LINE];
	if (unsigned n = take_unexpected_reports(first)) {
		printk(KERN_ERR "ktest: FAIL %u kernel report(s) before the tests, the first: %s\n", n, first);
		total_failed++;
	}
	for (const ktest_suite* s = __ktest_suites_start; s < __ktest_suites_end; s++) {
		if (!suite_selected(s->name) || (s->enabled && !s->enabled()))
			continue;
		unsigned sp = 0, sf = 0;
		for (unsigned i = 0; i < s->ncases; i++) {
			ktest_ctx t = { s->name, s->cases[i].name, 0 };
			if (verbose)
				printk(KERN_INFO "ktest: start %s.%s\n", s->name, s->cases[i].name);
			current_ctx = &t;
			s->cases[i].run(&t);
			current_ctx = nullptr;
			ktest_flush_failures();
			if (unsigned n = take_unexpected_reports(first)) {
				printk(KERN_ERR "ktest: FAIL %s.%s: %u kernel report(s) while it ran, the first: %s\n", s->name,
					s->cases[i].name, n, first);
				t.failures++;
			}
			if (t.failures)
				sf++;
			else
				sp++;
			total_passed = total_passed + (t.failures ? 0 : 1);
			total_failed = total_failed + (t.failures ? 1 : 0);
		}
		printk(KERN_INFO "ktest: suite %s: %u passed, %u failed\n", s->name, sp, sf);
	}
	printk(KERN_INFO "%u passed, %u failed\n", total_passed, total_failed);
	qemu_exit(total_failed ? 1 : 0);
}
