// I/O cookies: the accessors choose port or memory instructions by the
// cookie's value; invalid cookies read all ones, write nothing and are
// reported (the first ten times).
#include <asm/io.h>
#include <zuvex/bug.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/iomap.h>
#include <zuvex/pci.h>
#include <zuvex/printk.h>

namespace {

int bad_io_reports = 10;

void bad_io_access(unsigned long port, const char* access)
{
	if (bad_io_reports > 0) {
		bad_io_reports--;
		WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	}
}

unsigned long cookie(const volatile void* addr) { return reinterpret_cast<unsigned long>(addr); }
bool is_port(unsigned long c) { return c > PIO_OFFSET && c < PIO_RESERVED; }
bool is_mmio(unsigned long c) { return c >= PIO_RESERVED; }
u16 port_of(unsigned long c) { return static_cast<u16>(c & 0xFFFF); }

u16 swab16(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
u32 swab32(u32 v) { return __builtin_bswap32(v); }

} // namespace

u8 ioread8(const volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		return inb(port_of(c));
	if (is_mmio(c))
		return readb(addr);
	bad_io_access(c, "return inb(port)");
	return 0xFF;
}

u16 ioread16(const volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		return inw(port_of(c));
	if (is_mmio(c))
		return readw(addr);
	bad_io_access(c, "return inw(port)");
	return 0xFFFF;
}

u16 ioread16be(const volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		return swab16(inw(port_of(c)));
	if (is_mmio(c))
		return swab16(readw(addr));
	bad_io_access(c, "return pio_read16be(port)");
	return 0xFFFF;
}

u32 ioread32(const volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		return inl(port_of(c));
	if (is_mmio(c))
		return readl(addr);
	bad_io_access(c, "return inl(port)");
	return 0xFFFFFFFF;
}

u32 ioread32be(const volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		return swab32(inl(port_of(c)));
	if (is_mmio(c))
		return swab32(readl(addr));
	bad_io_access(c, "return pio_read32be(port)");
	return 0xFFFFFFFF;
}

void iowrite8(u8 val, volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		outb(val, port_of(c));
	else if (is_mmio(c))
		writeb(val, addr);
	else
		bad_io_access(c, "outb(val,port)");
}

void iowrite16(u16 val, volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		outw(val, port_of(c));
	else if (is_mmio(c))
		writew(val, addr);
	else
		bad_io_access(c, "outw(val,port)");
}

void iowrite16be(u16 val, volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		outw(swab16(val), port_of(c));
	else if (is_mmio(c))
		writew(swab16(val), addr);
	else
		bad_io_access(c, "pio_write16be(val,port)");
}

void iowrite32(u32 val, volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		outl(val, port_of(c));
	else if (is_mmio(c))
		writel(val, addr);
	else
		bad_io_access(c, "outl(val,port)");
}

void iowrite32be(u32 val, volatile void* addr)
{
	unsigned long c = cookie(addr);
	if (is_port(c))
		outl(swab32(val), port_of(c));
	else if (is_mmio(c))
		writel(swab32(val), addr);
	else
		bad_io_access(c, "pio_write32be(val,port)");
}

void ioread8_rep(const volatile void* addr, void* dst, unsigned long count)
{
	unsigned long c = cookie(addr);
	auto* d = static_cast<u8*>(dst);
	if (is_port(c)) {
		if (count)
			asm volatile("rep; insb" : "+D"(d), "+c"(count) : "d"(port_of(c)) : "memory");
	} else if (is_mmio(c)) {
		while (count--)
			*d++ = readb(addr);
	} else {
		bad_io_access(c, "insb(port,dst,count)");
	}
}

void ioread16_rep(const volatile void* addr, void* dst, unsigned long count)
{
	unsigned long c = cookie(addr);
	auto* d = static_cast<u16*>(dst);
	if (is_port(c)) {
		if (count)
			asm volatile("rep; insw" : "+D"(d), "+c"(count) : "d"(port_of(c)) : "memory");
	} else if (is_mmio(c)) {
		while (count--)
			*d++ = readw(addr);
	} else {
		bad_io_access(c, "insw(port,dst,count)");
	}
}

void ioread32_rep(const volatile void* addr, void* dst, unsigned long count)
{
	unsigned long c = cookie(addr);
	auto* d = static_cast<u32*>(dst);
	if (is_port(c)) {
		if (count)
			asm volatile("rep; insl" : "+D"(d), "+c"(count) : "d"(port_of(c)) : "memory");
	} else if (is_mmio(c)) {
		while (count--)
			*d++ = readl(addr);
	} else {
		bad_io_access(c, "insl(port,dst,count)");
	}
}

void iowrite8_rep(volatile void* addr, const void* src, unsigned long count)
{
	unsigned long c = cookie(addr);
	const auto* s = static_cast<const u8*>(src);
	if (is_port(c)) {
		if (count)
			asm volatile("rep; outsb" : "+S"(s), "+c"(count) : "d"(port_of(c)) : "memory");
	} else if (is_mmio(c)) {
		while (count--)
			writeb(*s++, addr);
	} else {
		bad_io_access(c, "outsb(port, src, count)");
	}
}

void iowrite16_rep(volatile void* addr, const void* src, unsigned long count)
{
	unsigned long c = cookie(addr);
	const auto* s = static_cast<const u16*>(src);
	if (is_port(c)) {
		if (count)
			asm volatile("rep; outsw" : "+S"(s), "+c"(count) : "d"(port_of(c)) : "memory");
	} else if (is_mmio(c)) {
		while (count--)
			writew(*s++, addr);
	} else {
		bad_io_access(c, "outsw(port, src, count)");
	}
}

void iowrite32_rep(volatile void* addr, const void* src, unsigned long count)
{
	unsigned long c = cookie(addr);
	const auto* s = static_cast<const u32*>(src);
	if (is_port(c)) {
		if (count)
			asm volatile("rep; outsl" : "+S"(s), "+c"(count) : "d"(port_of(c)) : "memory");
	} else if (is_mmio(c)) {
		while (count--)
			writel(*s++, addr);
	} else {
		bad_io_access(c, "outsl(port, src,count)");
	}
}

void* ioport_map(unsigned long port, unsigned int)
{
	if (port > 0xFFFF)
		return nullptr;
	return reinterpret_cast<void*>(port + PIO_OFFSET);
}

void ioport_unmap(void*) {}

void* pci_iomap(pci_dev* d, int bar, unsigned long maxlen)
{
	if (bar < 0 || bar >= PCI_NUM_RESOURCES)
		return nullptr;
	resource* r = &d->resources[bar];
	unsigned long start = r->start;
	unsigned long len = pci_resource_len(d, bar);
	if (!len || !start)
		return nullptr;
	if (maxlen && len > maxlen)
		len = maxlen;
	if (r->flags & RESOURCE_IO)
		return ioport_map(start, static_cast<unsigned>(len));
	if (r->flags & RESOURCE_MEM)
		return ioremap_nocache(start, len);
	return nullptr;
}

void pci_iounmap(pci_dev*, void* addr)
{
	unsigned long c = cookie(addr);
	if (is_mmio(c))
		iounmap(addr);
	else if (!is_port(c))
		bad_io_access(c, "");
}

void __iowrite32_copy(volatile void* to, const void* from, size_t count)
{
	if (!count)
		return;
	void* d = const_cast<void*>(to);
	asm volatile("rep; movsl" : "+D"(d), "+S"(from), "+c"(count) : : "memory");
}

void __iowrite64_copy(volatile void* to, const void* from, size_t count) { __iowrite32_copy(to, from, count * 2); }

// Managed mappings.

namespace {

void devm_ioremap_release(device*, void* res) { iounmap(*static_cast<void**>(res)); }
void devm_ioport_map_release(device*, void* res) { ioport_unmap(*static_cast<void**>(res)); }
int devm_match(device*, void* res, void* data) { return *static_cast<void**>(res) == data; }

void* devm_map(device* d, void* (*map)(unsigned long, unsigned long), devres_release_t release, unsigned long a,
	unsigned long b)
{
	void** ptr = static_cast<void**>(devres_alloc(release, sizeof(void*), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	void* addr = map(a, b);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(d, ptr);
	return addr;
}

void* ioremap_adapter(unsigned long off, unsigned long size) { return ioremap_nocache(off, size); }
void* ioport_adapter(unsigned long port, unsigned long nr) { return ioport_map(port, static_cast<unsigned>(nr)); }

constexpr int PCIM_IOMAP_MAX = 6;
struct pcim_iomap_devres {
	void* table[PCIM_IOMAP_MAX];
};

void pcim_iomap_release(device* dev, void* res)
{
	pci_dev* d = to_pci_dev(dev);
	auto* r = static_cast<pcim_iomap_devres*>(res);
	for (void*& p : r->table)
		if (p) {
			pci_iounmap(d, p);
			p = nullptr;
		}
}

} // namespace

void* devm_ioremap(device* d, unsigned long offset, unsigned long size)
{
	return devm_map(d, ioremap_adapter, devm_ioremap_release, offset, size);
}

void* devm_ioremap_nocache(device* d, unsigned long offset, unsigned long size)
{
	return devm_map(d, ioremap_adapter, devm_ioremap_release, offset, size);
}

void devm_iounmap(device* d, void* addr)
{
	iounmap(addr);
	WARN_ON(devres_destroy(d, devm_ioremap_release, devm_match, addr));
}

void* devm_ioport_map(device* d, unsigned long port, unsigned int nr)
{
	return devm_map(d, ioport_adapter, devm_ioport_map_release, port, nr);
}

void devm_ioport_unmap(device* d, void* addr)
{
	ioport_unmap(addr);
	WARN_ON(devres_destroy(d, devm_ioport_map_release, devm_match, addr));
}

void** pcim_iomap_table(pci_dev* d)
{
	auto* r = static_cast<pcim_iomap_devres*>(devres_find(&d->core_device, pcim_iomap_release, nullptr, nullptr));
	if (r)
		return r->table;
	auto* n = static_cast<pcim_iomap_devres*>(devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL));
	if (!n)
		return nullptr;
	r = static_cast<pcim_iomap_devres*>(devres_get(&d->core_device, n, nullptr, nullptr));
	return r->table;
}

void* pcim_iomap(pci_dev* d, int bar, unsigned long maxlen)
{
	BUG_ON(bar < 0 || bar >= PCIM_IOMAP_MAX);
	void** tbl = pcim_iomap_table(d);
	if (!tbl || tbl[bar])
		return nullptr;
	tbl[bar] = pci_iomap(d, bar, maxlen);
	return tbl[bar];
}

void pcim_iounmap(pci_dev* d, void* addr)
{
	void** tbl = pcim_iomap_table(d);
	if (!tbl)
		return;
	pci_iounmap(d, addr);
	for (int i = 0; i < PCIM_IOMAP_MAX; i++)
		if (tbl[i] == addr) {
			tbl[i] = nullptr;
			return;
		}
	WARN_ON(1);
}

int pcim_iomap_regions(pci_dev* d, u16 mask, const char* name)
{
	void** tbl = pcim_iomap_table(d);
	if (!tbl)
		return -ENOMEM;
	int rc = 0, i;
	for (i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1u << i)))
			continue;
		if (!pci_resource_len(d, i)) {
			rc = -EINVAL;
			goto err;
		}
		rc = pci_request_region(d, i, name);
		if (rc)
			goto err;
		if (i >= PCIM_IOMAP_MAX || !pcim_iomap(d, i, 0)) {
			pci_release_region(d, i);
			rc = -ENOMEM;
			goto err;
		}
	}
	return 0;
err:
	while (--i >= 0) {
		if (!(mask & (1u << i)))
			continue;
		pcim_iounmap(d, tbl[i]);
		pci_release_region(d, i);
	}
	return rc;
}

int pcim_iomap_regions_request_all(pci_dev* d, u16 mask, const char* name)
{
	int request_mask = ((1 << 6) - 1) & ~mask;
	int rc = pci_request_selected_regions(d, request_mask, name);
	if (rc)
		return rc;
	rc = pcim_iomap_regions(d, mask, name);
	if (rc)
		pci_release_selected_regions(d, request_mask);
	return rc;
}

void pcim_iounmap_regions(pci_dev* d, u16 mask)
{
	void** tbl = pcim_iomap_table(d);
	if (!tbl)
		return;
	for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
		if (!(mask & (1u << i)))
			continue;
		pcim_iounmap(d, tbl[i]);
		pci_release_region(d, i);
	}
}
