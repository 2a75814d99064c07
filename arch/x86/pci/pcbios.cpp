// The PCI BIOS, reached through the BIOS32 service directory: its
// presence check, configuration reads and writes, and the two routing
// calls.  The BIOS's 32-bit code runs at its kernel virtual address in
// the flat kernel segments, with interrupts off.
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

int pci_bios_found;

namespace {

struct __attribute__((packed)) far_pointer {
	u32 offset;
	u16 segment;
};
static_assert(sizeof(far_pointer) == 6);

far_pointer bios32_indirect = { 0, KERNEL_CS };
far_pointer pci_indirect = { 0, KERNEL_CS };

constexpr u16 PCIBIOS_PCI_BIOS_PRESENT = 0xB101, PCIBIOS_READ_CONFIG_BYTE = 0xB108,
	PCIBIOS_READ_CONFIG_WORD = 0xB109, PCIBIOS_READ_CONFIG_DWORD = 0xB10A, PCIBIOS_WRITE_CONFIG_BYTE = 0xB10B,
	PCIBIOS_WRITE_CONFIG_WORD = 0xB10C, PCIBIOS_WRITE_CONFIG_DWORD = 0xB10D,
	PCIBIOS_GET_ROUTING_OPTIONS = 0xB10E, PCIBIOS_SET_PCI_HW_INT = 0xB10F;

// Asks the directory for a service's entry: 0 when it is not usable.
unsigned long __init bios32_service(u32 service)
{
	u8 code;
	u32 base, length, entry;
	{
		irq_save_guard g;
		asm volatile("lcall *(%%edi); cld"
			: "=a"(code), "=b"(base), "=c"(length), "=d"(entry)
			: "0"(service), "1"(0), "D"(&bios32_indirect)
			: "memory", "cc");
	}
	switch (code) {
	case 0:
		return base + entry;
	case 0x80:
		printk(KERN_WARNING "bios32_service(0x%lx): not present\n", static_cast<unsigned long>(service));
		return 0;
	default:
		printk(KERN_WARNING "bios32_service(0x%lx): returned 0x%x -- BIOS bug!\n",
			static_cast<unsigned long>(service), code);
		return 0;
	}
}

// One call through the BIOS's 32-bit PCI entry with AX function, BX bus
// and slot/function, CX value (in and out) and DI register; returns EAX,
// whose AH is 0 on success and the BIOS status when carry is set.
u32 pcibios_call(u32 fn, u32 bx, u32* cx, u32 di)
{
	u32 code;
	extern spinlock_t pci_raw_config_lock;
	spin_irqsave_guard g(&pci_raw_config_lock);
	asm volatile("lcall *(%%esi); cld\n\t"
		"jc 1f\n\t"
		"xor %%ah, %%ah\n"
		"1:"
		: "=a"(code), "+c"(*cx)
		: "0"(fn), "b"(bx), "D"(di), "S"(&pci_indirect)
		: "memory", "cc");
	return code;
}

// Configuration reads and writes through the BIOS; the result is its status.
int bios_read(unsigned, unsigned bus, unsigned devfn, int reg, int len, u32* value)
{
	if (!value || bus > 255 || devfn > 255 || reg < 0 || reg > 255)
		return -EINVAL;
	u16 fn = len == 1 ? PCIBIOS_READ_CONFIG_BYTE : len == 2 ? PCIBIOS_READ_CONFIG_WORD : PCIBIOS_READ_CONFIG_DWORD;
	u32 bx = (bus << 8) | devfn;
	u32 result = 0;
	u32 code = pcibios_call(fn, bx, &result, static_cast<u32>(reg));
	if (len == 1)
		result &= 0xFF;
	else if (len == 2)
		result &= 0xFFFF;
	*value = result;
	return static_cast<int>((code >> 8) & 0xFF);
}

int bios_write(unsigned, unsigned bus, unsigned devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg < 0 || reg > 255)
		return -EINVAL;
	u16 fn = len == 1 ? PCIBIOS_WRITE_CONFIG_BYTE : len == 2 ? PCIBIOS_WRITE_CONFIG_WORD : PCIBIOS_WRITE_CONFIG_DWORD;
	u32 bx = (bus << 8) | devfn;
	u32 code = pcibios_call(fn, bx, &value, static_cast<u32>(reg));
	return static_cast<int>((code >> 8) & 0xFF);
}

// The presence check: true when the BIOS answers with the "PCI " signature.
bool __init pci_bios_present_check()
{
	unsigned long entry = bios32_service(PCI_SERVICE);
	if (!entry)
		return false;
	pci_indirect.offset = static_cast<u32>(entry + PAGE_OFFSET);
	u32 signature, eax, ebx, ecx;
	u8 status;
	{
		irq_save_guard g;
		asm volatile("lcall *(%%edi); cld\n\t"
			"jc 1f\n\t"
			"xor %%ah, %%ah\n"
			"1:"
			: "=d"(signature), "=a"(eax), "=b"(ebx), "=c"(ecx)
			: "1"(PCIBIOS_PCI_BIOS_PRESENT), "D"(&pci_indirect)
			: "memory", "cc");
	}
	status = static_cast<u8>((eax >> 8) & 0xFF);
	u8 hw_mech = static_cast<u8>(eax & 0xFF);
	u8 major = static_cast<u8>((ebx >> 8) & 0xFF), minor = static_cast<u8>(ebx & 0xFF);
	int last_bus = static_cast<int>(ecx & 0xFF);
	if (status || signature != PCI_SIGNATURE) {
		printk(KERN_ERR "PCI: BIOS BUG #%x[%08x] found\n", status, signature);
		return false;
	}
	if (pci_bios_last_bus < 0)
		pci_bios_last_bus = last_bus;
	printk(KERN_INFO "PCI: PCI BIOS revision %x.%02x entry at 0x%lx, last bus=%d\n", major, minor, entry,
		pci_bios_last_bus);
	if (!(hw_mech & 0x01))
		pci_probe_mode &= ~PCIMODE_CONF1;
	if (!(hw_mech & 0x02))
		pci_probe_mode &= ~PCIMODE_CONF2;
	return true;
}

} // namespace

const pci_raw_access cfg_bios = { bios_read, bios_write };

bool bios32_directory_valid(const bios32_directory* d)
{
	if (d->signature != BIOS32_SIGNATURE || !d->length)
		return false;
	const u8* p = reinterpret_cast<const u8*>(d);
	unsigned n = d->length * 16u;
	u8 sum = 0;
	for (unsigned i = 0; i < n; i++)
		sum = static_cast<u8>(sum + p[i]);
	return sum == 0;
}

// Step 3 of the choice: a working PCI BIOS becomes the base access for now.
void __init pci_bios32_probe()
{
	if (!(pci_probe_mode & PCIMODE_BIOS))
		return;
	bool found = false;
	for (unsigned long phys = 0xE0000; phys <= 0xFFFF0; phys += 16) {
		const auto* d = reinterpret_cast<const bios32_directory*>(phys + PAGE_OFFSET);
		// A directory running past the end of the BIOS area is not read.
		if (d->signature != BIOS32_SIGNATURE || !d->length || phys + d->length * 16u > 0x100000)
			continue;
		if (!bios32_directory_valid(d))
			continue;
		if (d->revision) {
			printk(KERN_INFO "PCI: unsupported BIOS32 revision %d at 0x%p\n", d->revision, d);
			continue;
		}
		if (d->entry >= 0x100000) {
			printk(KERN_INFO "PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n",
				reinterpret_cast<void*>(static_cast<unsigned long>(d->entry)));
			break;
		}
		bios32_indirect.offset = static_cast<u32>(d->entry + PAGE_OFFSET);
		found = pci_bios_present_check();
		break;
	}
	if (found) {
		pci_base_access = &cfg_bios;
		pci_bios_found = 1;
	} else {
		pci_base_access = nullptr;
	}
}

int pcibios_set_irq_routing(pci_dev* d, int pin, int irq)
{
	u32 bx = (static_cast<u32>(d->bus->number) << 8) | d->slot_function;
	u32 cx = (static_cast<u32>(irq) << 8) | static_cast<u32>(pin + 10);
	u32 code = pcibios_call(PCIBIOS_SET_PCI_HW_INT, bx, &cx, 0);
	return !(code & 0xFF00);
}

irq_routing_table* pcibios_get_irq_routing_table()
{
	if (!pci_bios_found)
		return nullptr;
	struct __attribute__((packed)) {
		u16 size;
		u32 offset;
		u16 segment;
	} opt;
	void* page = reinterpret_cast<void*>(__get_free_page(GFP_KERNEL));
	if (!page)
		return nullptr;
	opt.size = PAGE_SIZE;
	opt.offset = reinterpret_cast<u32>(page);
	opt.segment = KERNEL_DS_SEL;
	u32 ret, map;
	{
		extern spinlock_t pci_raw_config_lock;
		spin_irqsave_guard g(&pci_raw_config_lock);
		asm volatile("push %%es\n\t"
			"push %%ds\n\t"
			"pop %%es\n\t"
			"lcall *(%%esi); cld\n\t"
			"pop %%es\n\t"
			"jc 1f\n\t"
			"xor %%ah, %%ah\n"
			"1:"
			: "=a"(ret), "=b"(map), "=m"(opt)
			: "0"(PCIBIOS_GET_ROUTING_OPTIONS), "1"(0), "D"(&opt), "S"(&pci_indirect), "m"(opt)
			: "memory", "cc");
	}
	irq_routing_table* rt = nullptr;
	u8 status = static_cast<u8>((ret >> 8) & 0xFF);
	if (status) {
		printk(KERN_ERR "PCI: Error %02x when fetching IRQ routing table.\n", status);
	} else if (opt.size && opt.size <= PAGE_SIZE) {
		rt = static_cast<irq_routing_table*>(kmalloc(sizeof(irq_routing_table) + opt.size, GFP_KERNEL));
		if (rt) {
			memset(rt, 0, sizeof(irq_routing_table));
			rt->size = static_cast<u16>(opt.size + sizeof(irq_routing_table));
			rt->exclusive_irqs = static_cast<u16>(map);
			memcpy(rt->slots, page, opt.size);
			printk(KERN_INFO "PCI: Using BIOS Interrupt Routing Table\n");
		}
	}
	free_page(reinterpret_cast<unsigned long>(page));
	return rt;
}
