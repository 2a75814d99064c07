// The MC146818 CMOS clock: register access, reading the wall clock at
// boot and writing minutes and seconds back.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/bcd.h>
#include <zuvex/bug.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/platform_device.h>
#include <zuvex/spinlock.h>

// 0 when free, else (processor + 1) * 256 + the register being accessed.
volatile unsigned long cmos_lock;
// Keeps a whole read or write of the clock's registers together.
spinlock_t rtc_lock;

namespace {

constexpr unsigned char RTC_SECONDS = 0x00, RTC_MINUTES = 0x02, RTC_HOURS = 0x04,
	RTC_DAY_OF_MONTH = 0x07, RTC_MONTH = 0x08, RTC_YEAR = 0x09, RTC_FREQ_SELECT = 0x0A,
	RTC_CONTROL = 0x0B;
constexpr unsigned char RTC_UIP = 0x80, RTC_SET = 0x80, RTC_DM_BINARY = 0x04, RTC_DIV_RESET2 = 0x70;

void cmos_lock_take(unsigned char reg)
{
	unsigned long want = 0x100ul | reg;
	for (;;) {
		unsigned long expected = 0;
		if (cmos_lock == 0 &&
		    __atomic_compare_exchange_n(&cmos_lock, &expected, want, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		asm volatile("pause");
	}
}

void cmos_lock_drop()
{
	__atomic_store_n(&cmos_lock, 0ul, __ATOMIC_RELEASE);
}

} // namespace

unsigned char rtc_cmos_read(unsigned char reg)
{
	irq_save_guard g;
	cmos_lock_take(reg);
	outb(reg, RTC_PORT_INDEX);
	unsigned char v = inb(RTC_PORT_DATA);
	cmos_lock_drop();
	return v;
}

void rtc_cmos_write(unsigned char val, unsigned char reg)
{
	irq_save_guard g;
	cmos_lock_take(reg);
	outb(reg, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
	cmos_lock_drop();
}

unsigned long mktime(unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min, unsigned sec)
{
	// Count from March so that the leap day is the year's last.
	if (static_cast<int>(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	unsigned long days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

unsigned long cmos_rtc_time_read()
{
	while (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP)
		asm volatile("pause");
	unsigned sec = rtc_cmos_read(RTC_SECONDS);
	unsigned min = rtc_cmos_read(RTC_MINUTES);
	unsigned hour = rtc_cmos_read(RTC_HOURS);
	unsigned day = rtc_cmos_read(RTC_DAY_OF_MONTH);
	unsigned mon = rtc_cmos_read(RTC_MONTH);
	unsigned year = rtc_cmos_read(RTC_YEAR);
	if (rtc_cmos_read(RTC_CONTROL) & RTC_DM_BINARY) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath("arch/x86/kernel/rtc", 0, nullptr);
		}
	}
	// The clock is always read as BCD.
	sec = bcd2bin(sec);
	min = bcd2bin(min);
	hour = bcd2bin(hour);
	day = bcd2bin(day);
	mon = bcd2bin(mon);
	year = bcd2bin(year) + 2000;
	return mktime(year, mon, day, hour, min, sec);
}

unsigned long cmos_clock_read_seconds()
{
	spin_irqsave_guard g(&rtc_lock);
	return cmos_rtc_time_read();
}

int set_rtc_mmss(unsigned long nowtime)
{
	unsigned char save_control = rtc_cmos_read(RTC_CONTROL);
	rtc_cmos_write(save_control | RTC_SET, RTC_CONTROL);
	unsigned char save_freq_select = rtc_cmos_read(RTC_FREQ_SELECT);
	rtc_cmos_write(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);

	int cmos_minutes = bcd2bin(rtc_cmos_read(RTC_MINUTES));
	int real_seconds = nowtime % 60;
	int real_minutes = nowtime / 60;
	int diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (((diff + 15) / 30) & 1)
		real_minutes += 30;    // a half-hour time zone
	real_minutes %= 60;

	int retval = 0;
	diff = real_minutes - cmos_minutes;
	if (diff < 0)
		diff = -diff;
	if (diff < 30) {
		rtc_cmos_write(bin2bcd(real_seconds), RTC_SECONDS);
		rtc_cmos_write(bin2bcd(real_minutes), RTC_MINUTES);
	} else {
		printk(KERN_WARNING "set_rtc_mmss: can't update from %d to %d\n", cmos_minutes, real_minutes);
		retval = -1;
	}
	// Control first, then the divider: restarts it so that the next
	// update comes 500 ms later.
	rtc_cmos_write(save_control, RTC_CONTROL);
	rtc_cmos_write(save_freq_select, RTC_FREQ_SELECT);
	return retval;
}

int cmos_clock_write_seconds(unsigned long nowtime)
{
	spin_irqsave_guard g(&rtc_lock);
	return set_rtc_mmss(nowtime);
}

namespace {

// The clock's platform device, for an RTC driver to bind to: its two
// ports and its interrupt line.  No PNP layer reports the chip here.
int rtc_cmos_device_add()
{
	static const resource rtc_resources[] = {
		{ nullptr, RTC_PORT_INDEX, RTC_PORT_DATA, PLATFORM_RES_IO, nullptr, nullptr, nullptr },
		{ nullptr, RTC_IRQ, RTC_IRQ, PLATFORM_RES_IRQ, nullptr, nullptr, nullptr },
	};
	static_assert(RTC_PORT_DATA == RTC_PORT_INDEX + 1);
	platform_device* pd = platform_device_register_simple("rtc_cmos", -1, rtc_resources, 2);
	if (IS_ERR(pd))
		return static_cast<int>(PTR_ERR(pd));
	dev_info(&pd->dev, "registered platform RTC device (no PNP device found)\n");
	return 0;
}
device_initcall(rtc_cmos_device_add);

} // namespace
