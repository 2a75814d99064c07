// The short pause between accesses to slow legacy chips.
#include <asm/io.h>
#include <asm/timer.h>
#include <zuvex/delay.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>

// Pauses by the method held in io_delay_type: a write to port 0x80 or 0xed, a timed delay, or
// nothing. The io_delay= early parameter can replace the configured default.
int io_delay_type = CONFIG_IO_DELAY_TYPE_0X80;
static bool io_delay_override;

void native_io_delay()
{
	// An unknown type falls back to the port 0x80 write.
	switch (io_delay_type) {
	default:
	case CONFIG_IO_DELAY_TYPE_0X80:
		asm volatile("outb %al, $0x80");
		break;
	case CONFIG_IO_DELAY_TYPE_0XED:
		asm volatile("outb %al, $0xed");
		break;
	case CONFIG_IO_DELAY_TYPE_UDELAY:
		udelay(2);
		break;
	case CONFIG_IO_DELAY_TYPE_NONE:
		break;
	}
}

static int __init io_delay_param(char* s)
{
	// The option may come without a value; that and unknown names leave the current type
	// unchanged.
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "0x80"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = CONFIG_IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;
	io_delay_override = true;
	return 0;
}
early_param("io_delay", io_delay_param);
