// ethtool: the command dispatcher behind SIOCETHTOOL and the default
// operations drivers may plug into their tables.
#include "dev_internal.h"
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>

// Serves a request by finding the device and the command, running one handler and announcing any
// change of feature bits. netdev_ethtool reads the command word from the caller's buffer, looks it
// up in ethtool_rows and applies the capability rule before the driver's begin hook runs. The
// handler then reaches the driver through its operations table, moving records with the copy
// helpers, and complete closes the call. dev->features is the state shared by the handlers, the
// default operations and the dispatcher, which compares it before and after the run. Optional
// driver operations are tested for null before they are called.
u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// One bit of the NETIF_F_ALL_CSUM mask is enough for 1; the comparison keeps the raw mask out of
// the answer.
u32 ethtool_op_get_tx_csum(net_device* dev) { return (dev->features & NETIF_F_ALL_CSUM) != 0; }

namespace {

// Sets the whole mask for any nonzero data and clears it for 0, so 1 and 2 act alike. It sends no
// notification; for a command, netdev_ethtool does that once the handler is done.
int set_feature(net_device* dev, u32 bits, u32 data)
{
	if (data)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}

} // namespace

int ethtool_op_set_tx_csum(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_IP_CSUM, data); }
int ethtool_op_set_tx_hw_csum(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_HW_CSUM, data); }
// Both protocol bits move together: switching this off clears IPv4 checksumming along with IPv6.
int ethtool_op_set_tx_ipv6_csum(net_device* dev, u32 data)
{
	return set_feature(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, data);
}
u32 ethtool_op_get_sg(net_device* dev) { return (dev->features & NETIF_F_SG) != 0; }
int ethtool_op_set_sg(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_SG, data); }
u32 ethtool_op_get_tso(net_device* dev) { return (dev->features & NETIF_F_TSO) != 0; }
int ethtool_op_set_tso(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_TSO, data); }
u32 ethtool_op_get_ufo(net_device* dev) { return (dev->features & NETIF_F_UFO) != 0; }
int ethtool_op_set_ufo(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_UFO, data); }
// Hands back the feature bit unshifted while callers test it against ETH_FLAG_LRO, so the two
// constants have to be the same bit.
u32 ethtool_op_get_flags(net_device* dev) { return dev->features & NETIF_F_LRO; }
// Other flags are masked away, not refused: data without ETH_FLAG_LRO clears LRO whatever else it
// holds.
int ethtool_op_set_flags(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_LRO, data & ETH_FLAG_LRO); }

// Goes through the driver's own flag operations instead of clearing the feature bit here. False
// means the device lacks a table or one of the two operations; true says the driver could be
// asked, as the result of set_flags is dropped.
bool ethtool_lro_disable(net_device* dev)
{
	const ethtool_ops* ops = dev->ethtool_table;
	if (!ops || !ops->get_flags || !ops->set_flags)
		return false;
	u32 flags = ops->get_flags(dev);
	// A driver with LRO already off is left alone; otherwise its other flags are passed back
	// unchanged.
	if (flags & ETH_FLAG_LRO)
		(void)ops->set_flags(dev, flags & ~ETH_FLAG_LRO);
	return true;
}

// ---- The dispatcher ------------------------------------------------------

namespace {

// The command's record at the start of the caller's buffer.
template <typename T>
int record_in(T* rec, user_ptr<char> useraddr)
{
	return copy_in(rec, useraddr.cast<const T>());
}

// Overwrites the start of the caller's buffer. Commands with a payload place it directly behind,
// at useraddr plus the size of the record.
template <typename T>
int record_out(user_ptr<char> useraddr, const T* rec)
{
	return copy_out(useraddr.cast<T>(), rec);
}

// A "get" command: the record zeroed, its command set, filled, copied out.
template <typename T, typename Fill>
int get_record(u32 cmd, user_ptr<char> useraddr, Fill fill)
{
	// The whole struct goes to user space, so fields the driver leaves alone must read as 0 and
	// not as old stack contents.
	T rec = {};
	rec.cmd = cmd;
	int err = fill(&rec);
	// Only a negative result stops the copy; a positive one is replaced by the result of
	// record_out.
	if (err < 0)
		return err;
	return record_out(useraddr, &rec);
}

// A "set" command: the record copied in and handed over.
template <typename T, typename Op>
int set_record(user_ptr<char> useraddr, Op op)
{
	T rec;
	int err = record_in(&rec, useraddr);
	if (err)
		return err;
	// Nothing is copied back, so whatever the operation changes in rec ends with this stack copy.
	return op(&rec);
}

// Taking the operation as a pointer lets a handler pass either the driver's function or a default
// one.
int value_get(net_device* dev, u32 cmd, user_ptr<char> useraddr, u32 (*op)(net_device*))
{
	if (!op)
		return -EOPNOTSUPP;
	ethtool_value v = { cmd, op(dev) };
	return record_out(useraddr, &v);
}

// Hands on only the data word, since the dispatcher has already acted on the command. *data is
// written on success alone, so callers check the result before using it.
int value_in(user_ptr<char> useraddr, u32* data)
{
	ethtool_value v;
	if (record_in(&v, useraddr))
		return -EFAULT;
	*data = v.data;
	return 0;
}

// Finds the number of entries in a string set. A negative result is an error code, so callers test
// the sign before they size a buffer with it.
int sset_count(net_device* dev, const ethtool_ops* ops, int sset)
{
	// This answer stands even when it is negative: the fallbacks below are for drivers without the
	// operation and know only the test and statistics sets.
	if (ops->get_sset_count)
		return ops->get_sset_count(dev, sset);
	if (sset == ETH_SS_TEST && ops->self_test_count)
		return ops->self_test_count(dev);
	if (sset == ETH_SS_STATS && ops->get_stats_count)
		return ops->get_stats_count(dev);
	return -EOPNOTSUPP;
}

// Lengths that cannot be obtained stay as the driver or the zero initialiser left them, so a
// missing optional operation does not fail the command.
int get_drvinfo(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_driver_info)
		return -EOPNOTSUPP;
	ethtool_drvinfo info = {};
	info.cmd = ETHTOOL_GDRVINFO;
	ops->get_driver_info(dev, &info);
	if (ops->get_sset_count) {
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);
		// A negative count is skipped, as storing it would hand an error code out as a length.
		if (rc >= 0)
			info.testinfo_len = rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = rc;
	} else {
		if (ops->self_test_count)
			info.testinfo_len = ops->self_test_count(dev);
		if (ops->get_stats_count)
			info.n_stats = ops->get_stats_count(dev);
	}
	if (ops->get_regs_len)
		info.regdump_len = ops->get_regs_len(dev);
	if (ops->get_eeprom_len)
		info.eedump_len = ops->get_eeprom_len(dev);
	return record_out(useraddr, &info);
}

int get_regs(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	ethtool_regs regs;
	if (record_in(&regs, useraddr))
		return -EFAULT;
	u32 reglen = static_cast<u32>(ops->get_regs_len(dev));
	// The request is clamped to the driver's size: with 256 bytes of registers, a len of 100 stays
	// 100 and a len of 1000 becomes 256.
	if (regs.len > reglen)
		regs.len = reglen;
	// Sized by the driver's full length even when the caller asked for less, so a driver that
	// dumps everything stays inside. A length of 0 still allocates one byte.
	void* buf = kmalloc(reglen ? reglen : 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, buf);
	int ret = 0;
	if (record_out(useraddr, &regs) || copy_to_user(useraddr + sizeof(regs), buf, regs.len))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

// Reading or writing the EEPROM in page-sized chunks.  The offset and
// length come from the caller: their sum must not wrap.
int eeprom_rw(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr, bool write)
{
	// One loop serves both directions, which works because the two operations share a signature.
	auto op = write ? ops->set_eeprom : ops->get_eeprom;
	if (!op || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	ethtool_eeprom eeprom;
	if (record_in(&eeprom, useraddr))
		return -EFAULT;
	u32 total = static_cast<u32>(ops->get_eeprom_len(dev));
	// A bounds test alone could be passed by wrapping: offset 0xfffffff0 with len 0x20 sums to
	// 0x10, which may be below total but is also below offset, and is refused. A len of 0 is
	// refused too.
	if (eeprom.len == 0 || eeprom.offset + eeprom.len <= eeprom.offset || eeprom.offset + eeprom.len > total)
		return -EINVAL;
	// One chunk of memory is reused for the whole transfer, so a large len does not cause a large
	// allocation.
	u8* data = static_cast<u8*>(kmalloc(ETHTOOL_EEPROM_CHUNK, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	user_ptr<char> userbuf = useraddr + sizeof(eeprom);
	int ret = 0;
	u32 start = eeprom.offset;
	while (bytes_remaining > 0) {
		// From here eeprom.len and eeprom.offset describe the current chunk to the driver; the
		// caller's values live on in bytes_remaining and start. A len of two and a half chunks
		// takes three rounds, the last with half a chunk.
		eeprom.len = bytes_remaining < ETHTOOL_EEPROM_CHUNK ? bytes_remaining : ETHTOOL_EEPROM_CHUNK;
		// A write needs the data in the kernel buffer before the driver call, whereas a read
		// copies it out afterwards.
		if (write && copy_from_user(data, userbuf, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		ret = op(dev, &eeprom, data);
		if (ret)
			break;
		if (!write && copy_to_user(userbuf, data, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		// Reached only when the chunk went through completely, so userbuf counts finished chunks
		// and not a failed one.
		userbuf += eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}
	// Reports progress, also after an error: len becomes the bytes of the finished chunks and
	// offset returns to its starting value.
	eeprom.len = userbuf - (useraddr + sizeof(eeprom));
	eeprom.offset = start;
	// An error from the loop takes precedence over a failed copy of the header.
	if (record_out(useraddr, &eeprom) && !ret)
		ret = -EFAULT;
	kfree(data);
	return ret;
}

// Switching scatter-gather off first switches off TSO and UFO, which eth_stso and eth_sufo allow
// only on top of it. An error from either ends the sequence before set_sg, while steps already
// taken stay in effect. The caller must have tested ops->set_sg, which is called here without a
// check.
int set_sg(net_device* dev, const ethtool_ops* ops, u32 data)
{
	if (!data) {
		if (ops->set_tso) {
			int err = ops->set_tso(dev, 0);
			if (err)
				return err;
		}
		if (ops->set_ufo) {
			int err = ops->set_ufo(dev, 0);
			if (err)
				return err;
		}
	}
	return ops->set_sg(dev, data);
}

int self_test(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->self_test)
		return -EOPNOTSUPP;
	// Asked before anything is copied, so a driver without a test count fails without the caller's
	// buffer being read.
	int count = sset_count(dev, ops, ETH_SS_TEST);
	if (count < 0)
		return count;
	// A self test without results is worth a kernel warning, yet the command carries on with a
	// one-byte buffer.
	WARN_ON(count == 0);
	ethtool_test test;
	if (record_in(&test, useraddr))
		return -EFAULT;
	// The caller's len is overwritten by the driver's count, which also sizes the buffer: 5 tests
	// make 5 u64 results, 40 bytes.
	test.len = count;
	u64* data = static_cast<u64*>(kmalloc(count ? count * sizeof(u64) : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	int ret = 0;
	if (record_out(useraddr, &test) || copy_to_user(useraddr + sizeof(test), data, test.len * sizeof(u64)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_strings(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_strings)
		return -EOPNOTSUPP;
	ethtool_gstrings gs;
	if (record_in(&gs, useraddr))
		return -EFAULT;
	int count;
	// With get_sset_count, any set number goes to the driver to judge. Without it only the test
	// and statistics sets can be counted, and others give EINVAL.
	if (ops->get_sset_count)
		count = ops->get_sset_count(dev, static_cast<int>(gs.string_set));
	else if (gs.string_set == ETH_SS_TEST || gs.string_set == ETH_SS_STATS)
		count = sset_count(dev, ops, static_cast<int>(gs.string_set));
	else
		return -EINVAL;
	if (count < 0)
		return count;
	gs.len = count;
	// Names sit in fixed slots of ETH_GSTRING_LEN bytes; zeroing keeps the unused tail of a slot
	// from carrying old heap contents to user space.
	u8* data = static_cast<u8*>(kzalloc(count ? count * ETH_GSTRING_LEN : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ops->get_strings(dev, gs.string_set, data);
	int ret = 0;
	if (record_out(useraddr, &gs) || copy_to_user(useraddr + sizeof(gs), data, gs.len * ETH_GSTRING_LEN))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_stats(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_ethtool_stats)
		return -EOPNOTSUPP;
	int count = sset_count(dev, ops, ETH_SS_STATS);
	if (count < 0)
		return count;
	ethtool_stats stats;
	if (record_in(&stats, useraddr))
		return -EFAULT;
	// The n_stats passed in is not consulted. The caller needs room for the driver's full count,
	// the number get_drvinfo reports.
	stats.n_stats = count;
	// Zeroed so that counters the driver does not fill read as 0.
	u64* data = static_cast<u64*>(kzalloc(count ? count * sizeof(u64) : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ops->get_ethtool_stats(dev, &stats, data);
	int ret = 0;
	if (record_out(useraddr, &stats) || copy_to_user(useraddr + sizeof(stats), data, stats.n_stats * sizeof(u64)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_perm_addr(net_device* dev, user_ptr<char> useraddr)
{
	ethtool_perm_addr epaddr;
	if (record_in(&epaddr, useraddr))
		return -EFAULT;
	// size is the caller's room on the way in and the address length on the way out: with a 6-byte
	// address, room for 32 comes back as 6 and room for 4 gives ETOOSMALL.
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (record_out(useraddr, &epaddr) || copy_to_user(useraddr + sizeof(epaddr), dev->permanent_addr, dev->addr_len))
		return -EFAULT;
	return 0;
}

// One command in flight: the device, its operations and the caller's record.
struct ethtool_call {
	net_device* dev;
	// Not null: netdev_ethtool turns away devices without a table, so handlers test single
	// operations only.
	const ethtool_ops* ops;
	// Kept so that the get handlers can put the command word into the record they return.
	u32 cmd;
	user_ptr<char> useraddr;
};

// A "set" of one value through `op`: refused without the operation,
// the value copied in before `apply` acts on it.
template <typename Op, typename Apply>
int value_set(const ethtool_call& c, Op op, Apply apply)
{
	// op is tested here but called by apply. An unsupported command thus fails before user memory
	// is read.
	if (!op)
		return -EOPNOTSUPP;
	u32 data;
	if (value_in(c.useraddr, &data))
		return -EFAULT;
	return apply(data);
}

int eth_gset(const ethtool_call& c)
{
	if (!c.ops->get_settings)
		return -EOPNOTSUPP;
	return get_record<ethtool_cmd>(c.cmd, c.useraddr, [&](ethtool_cmd* r) { return c.ops->get_settings(c.dev, r); });
}

int eth_sset(const ethtool_call& c)
{
	if (!c.ops->set_settings)
		return -EOPNOTSUPP;
	return set_record<ethtool_cmd>(c.useraddr, [&](ethtool_cmd* r) { return c.ops->set_settings(c.dev, r); });
}

int eth_gdrvinfo(const ethtool_call& c) { return get_drvinfo(c.dev, c.ops, c.useraddr); }
int eth_gregs(const ethtool_call& c) { return get_regs(c.dev, c.ops, c.useraddr); }

int eth_gwol(const ethtool_call& c)
{
	if (!c.ops->get_wol)
		return -EOPNOTSUPP;
	// get_wol has no result to pass on, so the lambda supplies the 0 that get_record takes as
	// success.
	return get_record<ethtool_wolinfo>(c.cmd, c.useraddr, [&](ethtool_wolinfo* r) {
		c.ops->get_wol(c.dev, r);
		return 0;
	});
}

int eth_swol(const ethtool_call& c)
{
	if (!c.ops->set_wol)
		return -EOPNOTSUPP;
	return set_record<ethtool_wolinfo>(c.useraddr, [&](ethtool_wolinfo* r) { return c.ops->set_wol(c.dev, r); });
}

// There is no default to fall back on, unlike the transmit checksum, scatter-gather, TSO and UFO
// queries.
int eth_gmsglvl(const ethtool_call& c) { return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_msglevel); }

int eth_smsglvl(const ethtool_call& c)
{
	return value_set(c, c.ops->set_msglevel, [&](u32 data) {
		c.ops->set_msglevel(c.dev, data);
		return 0;
	});
}

// Needs nothing beyond the command word, so no record is copied in either direction.
int eth_nway_rst(const ethtool_call& c) { return c.ops->nway_reset ? c.ops->nway_reset(c.dev) : -EOPNOTSUPP; }
int eth_glink(const ethtool_call& c) { return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_link); }
int eth_geeprom(const ethtool_call& c) { return eeprom_rw(c.dev, c.ops, c.useraddr, false); }
int eth_seeprom(const ethtool_call& c) { return eeprom_rw(c.dev, c.ops, c.useraddr, true); }

int eth_gcoalesce(const ethtool_call& c)
{
	if (!c.ops->get_coalesce)
		return -EOPNOTSUPP;
	return get_record<ethtool_coalesce>(c.cmd, c.useraddr,
		[&](ethtool_coalesce* r) { return c.ops->get_coalesce(c.dev, r); });
}

int eth_scoalesce(const ethtool_call& c)
{
	if (!c.ops->set_coalesce)
		return -EOPNOTSUPP;
	return set_record<ethtool_coalesce>(c.useraddr,
		[&](ethtool_coalesce* r) { return c.ops->set_coalesce(c.dev, r); });
}

int eth_gringparam(const ethtool_call& c)
{
	if (!c.ops->get_ringparam)
		return -EOPNOTSUPP;
	return get_record<ethtool_ringparam>(c.cmd, c.useraddr, [&](ethtool_ringparam* r) {
		c.ops->get_ringparam(c.dev, r);
		return 0;
	});
}

int eth_sringparam(const ethtool_call& c)
{
	if (!c.ops->set_ringparam)
		return -EOPNOTSUPP;
	return set_record<ethtool_ringparam>(c.useraddr,
		[&](ethtool_ringparam* r) { return c.ops->set_ringparam(c.dev, r); });
}

int eth_gpauseparam(const ethtool_call& c)
{
	if (!c.ops->get_pauseparam)
		return -EOPNOTSUPP;
	return get_record<ethtool_pauseparam>(c.cmd, c.useraddr, [&](ethtool_pauseparam* r) {
		c.ops->get_pauseparam(c.dev, r);
		return 0;
	});
}

int eth_spauseparam(const ethtool_call& c)
{
	if (!c.ops->set_pauseparam)
		return -EOPNOTSUPP;
	return set_record<ethtool_pauseparam>(c.useraddr,
		[&](ethtool_pauseparam* r) { return c.ops->set_pauseparam(c.dev, r); });
}

int eth_grxcsum(const ethtool_call& c) { return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_rx_csum); }

// Receive checksumming off takes GRO with it on a device that can do it.
int eth_srxcsum(const ethtool_call& c)
{
	return value_set(c, c.ops->set_rx_csum, [&](u32 data) {
		if (!data && c.ops->set_sg)
			c.dev->features &= ~NETIF_F_GRO;
		return c.ops->set_rx_csum(c.dev, data);
	});
}

int eth_gtxcsum(const ethtool_call& c)
{
	// The default reads dev->features, so a driver without its own query still gets an answer.
	return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_tx_csum ? c.ops->get_tx_csum : ethtool_op_get_tx_csum);
}

// Transmit checksumming off first turns scatter-gather off, which needs it.
int eth_stxcsum(const ethtool_call& c)
{
	return value_set(c, c.ops->set_tx_csum, [&](u32 data) {
		if (!data && c.ops->set_sg) {
			// An error returns before set_tx_csum, so checksumming is not switched off while
			// scatter-gather could not be.
			if (int rc = set_sg(c.dev, c.ops, 0))
				return rc;
		}
		return c.ops->set_tx_csum(c.dev, data);
	});
}

int eth_gsg(const ethtool_call& c)
{
	return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_sg ? c.ops->get_sg : ethtool_op_get_sg);
}

int eth_ssg(const ethtool_call& c)
{
	return value_set(c, c.ops->set_sg, [&](u32 data) {
		// Enabling needs at least one transmit checksum bit already set. Disabling has no such
		// condition and takes TSO and UFO along through set_sg.
		if (data && !(c.dev->features & NETIF_F_ALL_CSUM))
			return -EINVAL;
		return set_sg(c.dev, c.ops, data);
	});
}

int eth_test(const ethtool_call& c) { return self_test(c.dev, c.ops, c.useraddr); }
int eth_gstrings(const ethtool_call& c) { return get_strings(c.dev, c.ops, c.useraddr); }

int eth_phys_id(const ethtool_call& c)
{
	return value_set(c, c.ops->phys_id, [&](u32 data) { return c.ops->phys_id(c.dev, data); });
}

int eth_gstats(const ethtool_call& c) { return get_stats(c.dev, c.ops, c.useraddr); }

int eth_gtso(const ethtool_call& c)
{
	return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_tso ? c.ops->get_tso : ethtool_op_get_tso);
}

int eth_stso(const ethtool_call& c)
{
	return value_set(c, c.ops->set_tso, [&](u32 data) {
		// Only switching on is checked: scatter-gather has to be enabled first, while a 0 goes
		// straight to the driver.
		if (data && !(c.dev->features & NETIF_F_SG))
			return -EINVAL;
		return c.ops->set_tso(c.dev, data);
	});
}

int eth_gpermaddr(const ethtool_call& c) { return get_perm_addr(c.dev, c.useraddr); }

int eth_gufo(const ethtool_call& c)
{
	return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_ufo ? c.ops->get_ufo : ethtool_op_get_ufo);
}

int eth_sufo(const ethtool_call& c)
{
	return value_set(c, c.ops->set_ufo, [&](u32 data) {
		// Both bits are needed, and the checksum bit must be NETIF_F_HW_CSUM itself: a device with
		// just NETIF_F_IP_CSUM gets EINVAL.
		if (data && (!(c.dev->features & NETIF_F_SG) || !(c.dev->features & NETIF_F_HW_CSUM)))
			return -EINVAL;
		return c.ops->set_ufo(c.dev, data);
	});
}

int eth_ggso(const ethtool_call& c)
{
	ethtool_value v = { c.cmd, (c.dev->features & NETIF_F_GSO) != 0 };
	return record_out(c.useraddr, &v);
}

// GSO is the stack's own: no driver operation is needed to switch it.
int eth_sgso(const ethtool_call& c)
{
	u32 data;
	if (value_in(c.useraddr, &data))
		return -EFAULT;
	return set_feature(c.dev, NETIF_F_GSO, data);
}

int eth_gflags(const ethtool_call& c) { return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_flags); }

int eth_sflags(const ethtool_call& c)
{
	return value_set(c, c.ops->set_flags, [&](u32 data) { return c.ops->set_flags(c.dev, data); });
}

int eth_gpflags(const ethtool_call& c) { return value_get(c.dev, c.cmd, c.useraddr, c.ops->get_priv_flags); }

int eth_spflags(const ethtool_call& c)
{
	return value_set(c, c.ops->set_priv_flags, [&](u32 data) { return c.ops->set_priv_flags(c.dev, data); });
}

// The hash query is a read that takes its question in the record.
int eth_grxfh(const ethtool_call& c)
{
	if (!c.ops->get_rxhash)
		return -EOPNOTSUPP;
	ethtool_rxnfc info;
	if (record_in(&info, c.useraddr))
		return -EFAULT;
	// Any nonzero result ends the command, unlike get_record, which stops on negative ones alone.
	if (int rc = c.ops->get_rxhash(c.dev, &info))
		return rc;
	return record_out(c.useraddr, &info);
}

int eth_srxfh(const ethtool_call& c)
{
	if (!c.ops->set_rxhash)
		return -EOPNOTSUPP;
	return set_record<ethtool_rxnfc>(c.useraddr, [&](ethtool_rxnfc* r) { return c.ops->set_rxhash(c.dev, r); });
}

int eth_ggro(const ethtool_call& c)
{
	ethtool_value v = { c.cmd, (c.dev->features & NETIF_F_GRO) != 0 };
	return record_out(c.useraddr, &v);
}

// GRO rides on receive checksumming: on only while the driver says that is on.
int eth_sgro(const ethtool_call& c)
{
	u32 data;
	if (value_in(c.useraddr, &data))
		return -EFAULT;
	if (data) {
		// The driver is asked for its current state, so one without get_rx_csum cannot have GRO
		// switched on here. Switching it off has no condition.
		if (!c.ops->get_rx_csum || !c.ops->get_rx_csum(c.dev))
			return -EINVAL;
		c.dev->features |= NETIF_F_GRO;
	} else {
		c.dev->features &= ~NETIF_F_GRO;
	}
	return 0;
}

// The commands; a row open to anyone runs without CAP_NET_ADMIN.  Any
// other command needs the capability and then answers EOPNOTSUPP.
struct ethtool_row {
	// Has to be unique in the table: ethtool_find takes the first match, so a second row for the
	// same command would not be reached.
	u32 cmd;
	int (*run)(const ethtool_call& c);
	bool open_to_anyone;
};

// A new handler needs a row here to be reachable. Row order does not affect the result, as the
// lookup compares one command after another.
constexpr ethtool_row ethtool_rows[] = {
	{ ETHTOOL_GSET, eth_gset, false }, { ETHTOOL_SSET, eth_sset, false },
	{ ETHTOOL_GDRVINFO, eth_gdrvinfo, true }, { ETHTOOL_GREGS, eth_gregs, false },
	{ ETHTOOL_GWOL, eth_gwol, false }, { ETHTOOL_SWOL, eth_swol, false },
	{ ETHTOOL_GMSGLVL, eth_gmsglvl, true }, { ETHTOOL_SMSGLVL, eth_smsglvl, false },
	{ ETHTOOL_NWAY_RST, eth_nway_rst, false }, { ETHTOOL_GLINK, eth_glink, false },
	{ ETHTOOL_GEEPROM, eth_geeprom, false }, { ETHTOOL_SEEPROM, eth_seeprom, false },
	{ ETHTOOL_GCOALESCE, eth_gcoalesce, true }, { ETHTOOL_SCOALESCE, eth_scoalesce, false },
	{ ETHTOOL_GRINGPARAM, eth_gringparam, true }, { ETHTOOL_SRINGPARAM, eth_sringparam, false },
	{ ETHTOOL_GPAUSEPARAM, eth_gpauseparam, true }, { ETHTOOL_SPAUSEPARAM, eth_spauseparam, false },
	{ ETHTOOL_GRXCSUM, eth_grxcsum, true }, { ETHTOOL_SRXCSUM, eth_srxcsum, false },
	{ ETHTOOL_GTXCSUM, eth_gtxcsum, true }, { ETHTOOL_STXCSUM, eth_stxcsum, false },
	{ ETHTOOL_GSG, eth_gsg, true }, { ETHTOOL_SSG, eth_ssg, false },
	{ ETHTOOL_TEST, eth_test, false }, { ETHTOOL_GSTRINGS, eth_gstrings, true },
	{ ETHTOOL_PHYS_ID, eth_phys_id, false }, { ETHTOOL_GSTATS, eth_gstats, false },
	{ ETHTOOL_GTSO, eth_gtso, true }, { ETHTOOL_STSO, eth_stso, false },
	{ ETHTOOL_GPERMADDR, eth_gpermaddr, true }, { ETHTOOL_GUFO, eth_gufo, true },
	{ ETHTOOL_SUFO, eth_sufo, false }, { ETHTOOL_GGSO, eth_ggso, true },
	{ ETHTOOL_SGSO, eth_sgso, false }, { ETHTOOL_GFLAGS, eth_gflags, true },
	{ ETHTOOL_SFLAGS, eth_sflags, false }, { ETHTOOL_GPFLAGS, eth_gpflags, true },
	{ ETHTOOL_SPFLAGS, eth_spflags, false }, { ETHTOOL_GRXFH, eth_grxfh, true },
	{ ETHTOOL_SRXFH, eth_srxfh, false }, { ETHTOOL_GGRO, eth_ggro, false },
	{ ETHTOOL_SGRO, eth_sgro, false },
};

// Null means an unknown command, which netdev_ethtool uses twice: to demand the capability and to
// choose EOPNOTSUPP.
const ethtool_row* ethtool_find(u32 cmd)
{
	for (const ethtool_row& r : ethtool_rows)
		if (r.cmd == cmd)
			return &r;
	return nullptr;
}

} // namespace

// A device that exists but is not present gets the same ENODEV as an unknown name. Checks run in a
// fixed order: device, table, readable command, capability, then the driver's begin.
int netdev_ethtool(net_namespace* net, ifreq* ifr)
{
	net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	const ethtool_ops* ops = dev->ethtool_table;
	if (!ops)
		return -EOPNOTSUPP;
	// The request's own record: its first word says which command.
	user_ptr<char> useraddr(static_cast<char*>(ifr->ifr_data));
	// Read on its own because the command decides which record type the handler copies.
	u32 cmd;
	if (get_user(cmd, useraddr.cast<u32>()))
		return -EFAULT;
	const ethtool_row* row = ethtool_find(cmd);
	if (!(row && row->open_to_anyone) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	// A negative result returns without complete. After a successful begin no path skips complete,
	// not even an unknown command.
	if (ops->begin) {
		int rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	// The snapshot lets one notification cover a whole command, such as eth_stxcsum clearing
	// several bits in a row.
	u32 old_features = dev->features;
	int rc = row ? row->run({ dev, ops, cmd, useraddr }) : -EOPNOTSUPP;
	if (ops->complete)
		ops->complete(dev);
	// Compared whatever rc says, because a command that failed halfway, as set_sg can, may already
	// have changed bits.
	if (old_features != dev->features)
		netdev_features_change(dev);
	return rc;
}
