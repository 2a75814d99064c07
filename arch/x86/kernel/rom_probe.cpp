// Option ROMs in the legacy BIOS area enter the memory resource tree.
#include <asm/page.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>

namespace {

constexpr u32 ROM_BUSY = RESOURCE_MEM | RESOURCE_BUSY | 0x2000;   // read-only
resource video_rom = { "Video ROM", 0xc0000, 0xc7fff, ROM_BUSY, nullptr, nullptr, nullptr };
resource extension_rom = { "Extension ROM", 0xe0000, 0xeffff, ROM_BUSY, nullptr, nullptr, nullptr };
resource system_rom = { "System ROM", 0xf0000, 0xfffff, ROM_BUSY, nullptr, nullptr, nullptr };
resource adapter_rom[6];
constexpr u32 ADAPTER_START = 0xc8000;

// The legacy area is RAM-backed or ROM on every PC this kernel runs on
// and lies in the linear map; reads there do not fault.
const u8* rom_ptr(u32 addr) { return __va<const u8>(addr); }

bool rom_has_signature(u32 addr)
{
	const u8* p = rom_ptr(addr);
	return p[0] == 0x55 && p[1] == 0xaa;
}

// The bytes sum to 0 modulo 256.  Summed a double word at a time: the
// plain sum of the words and the sum of their even bytes (bytes 0 and 2,
// in two 16-bit lanes); the odd bytes' sum is the difference of the two,
// bytes 1 and 3 standing 8 bits up.  A block of at most 256 words keeps
// every lane below 2^16, so no lane carries into the next: then bits
// 0-7, 16-23 of the even sum and 8-15, 24-31 of the difference are the
// four byte sums modulo 256.  A ROM is a multiple of 512 bytes, so no
// tail is left over, and the loop takes four double words a step (the
// 128 of every 512 bytes divide evenly).
bool rom_checksum_ok(u32 addr, u32 length)
{
	const u32* p = reinterpret_cast<const u32*>(rom_ptr(addr));
	u32 words = length / 4, sum = 0;
	static_assert(256 % 4 == 0);
	while (words >= 4) {
		u32 n = words < 256 ? words & ~3u : 256, all = 0, even = 0;
		words -= n;
		for (; n; n -= 4, p += 4) {
			u32 a = p[0], b = p[1], c = p[2], d = p[3];
			all += a + b + c + d;
			even += (a & 0x00ff00ffu) + (b & 0x00ff00ffu) + (c & 0x00ff00ffu) + (d & 0x00ff00ffu);
		}
		u32 odd = all - even;
		sum += even + (even >> 16) + (odd >> 8) + (odd >> 24);
	}
	// Lengths that are not a multiple of 16 (no ROM has one) end a byte at a time.
	for (const u8* b = reinterpret_cast<const u8*>(p); words; words--)
		for (int k = 0; k < 4; k++)
			sum += *b++;
	return (sum & 0xff) == 0;
}

} // namespace

void __init bios_rom_probe()
{
	u32 start = 0xc0000;
	for (; start < ADAPTER_START; start += 2048) {
		if (!rom_has_signature(start))
			continue;
		video_rom.start = start;
		u32 length = rom_ptr(start)[2] * 512u;
		if (length && rom_checksum_ok(start, length))
			video_rom.end = start + length - 1;
		(void)request_resource(&iomem_resource, &video_rom);
		break;
	}
	start = align_up(video_rom.end + 1, 2048u);
	if (start < ADAPTER_START)
		start = ADAPTER_START;
	(void)request_resource(&iomem_resource, &system_rom);
	u32 upper = system_rom.start;
	if (rom_has_signature(extension_rom.start) &&
	    rom_checksum_ok(extension_rom.start, extension_rom.end - extension_rom.start + 1)) {
		(void)request_resource(&iomem_resource, &extension_rom);
		upper = extension_rom.start;
	}
	for (unsigned i = 0; start < upper && i < array_size(adapter_rom); start += 2048) {
		if (!rom_has_signature(start))
			continue;
		u32 length = rom_ptr(start)[2] * 512u;
		if (!length || start + length > upper || !rom_checksum_ok(start, length))
			continue;
		adapter_rom[i] = { "Adapter ROM", start, start + length - 1, ROM_BUSY, nullptr, nullptr, nullptr };
		(void)request_resource(&iomem_resource, &adapter_rom[i]);
		start = adapter_rom[i].end & ~2047u;
		i++;
	}
}

namespace {
// The boot flag in CMOS tells firmware whether the last boot completed;
// its CMOS location comes only from a firmware table this system does not
// read, so the flag is left as the firmware set it.
int __init simple_boot_flag_init()
{
	return 0;
}
} // namespace
device_initcall(simple_boot_flag_init);
