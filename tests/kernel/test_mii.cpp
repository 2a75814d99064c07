// The MII library against a PHY model: link settings both ways, the
// autonegotiation result, forced modes, the ioctls and the latched link.
#include "log_capture.h"
#include "pcnet32_model.h"
#include <zuvex/net/etherdevice.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/net/mii.h>

namespace {

phy_model* cur_phy;
int cur_addr;

int model_mdio_read(net_device*, int phy, int reg)
{
	if (phy != cur_addr)
		return 0xFFFF;
	return cur_phy->read(reg);
}
void model_mdio_write(net_device*, int phy, int reg, int val)
{
	if (phy == cur_addr)
		cur_phy->write(reg, static_cast<u16>(val));
}

struct mii_fixture {
	phy_model phy;
	mii_interface mii = {};
	mii_fixture(int addr = 1)
	{
		phy.init(0x0022, 0x5610, ADVERTISE_CSMA | ADVERTISE_ALL, 0);
		cur_phy = &phy;
		cur_addr = addr;
		mii.phy_id = addr;
		mii.phy_id_mask = 0x1F;
		mii.reg_num_mask = 0x1F;
		mii.mdio_read = model_mdio_read;
		mii.mdio_write = model_mdio_write;
	}
};

ethtool_cmd settings(u16 speed, u8 duplex, u8 autoneg, u32 advertising, int phy = 1)
{
	ethtool_cmd c = {};
	c.speed = speed;
	c.duplex = duplex;
	c.autoneg = autoneg;
	c.advertising = advertising;
	c.port = PORT_MII;
	c.transceiver = XCVR_INTERNAL;
	c.phy_address = static_cast<u8>(phy);
	return c;
}

// What each pair of abilities negotiates to.
void mii_gset_negotiated(ktest_ctx* t)
{
	struct row {
		u16 advert, lpa, ctrl1000, stat1000;
		bool gmii;
		u16 speed;
		u8 duplex;
	};
	const row rows[] = {
		// The partner offers 100 half and 10 full: 100 half wins.
		{ ADVERTISE_ALL, LPA_100HALF | LPA_10FULL, 0, 0, false, SPEED_100, DUPLEX_HALF },
		{ ADVERTISE_ALL, LPA_100FULL | LPA_100HALF, 0, 0, false, SPEED_100, DUPLEX_FULL },
		{ ADVERTISE_10HALF | ADVERTISE_10FULL, LPA_100FULL | LPA_10FULL, 0, 0, false, SPEED_10, DUPLEX_FULL },
		// Nothing in common: 10 half.
		{ ADVERTISE_100FULL, LPA_10HALF, 0, 0, false, SPEED_10, DUPLEX_HALF },
		{ ADVERTISE_ALL, LPA_100HALF, ADVERTISE_1000FULL, LPA_1000FULL, true, SPEED_1000, DUPLEX_FULL },
		// The partner's gigabit abilities count only where we advertise them.
		{ ADVERTISE_ALL, LPA_100HALF, ADVERTISE_1000HALF, LPA_1000FULL, true, SPEED_100, DUPLEX_FULL },
	};
	for (const row& r : rows) {
		mii_fixture f;
		f.mii.supports_gmii = r.gmii;
		f.phy.regs[mii_reg::ADVERTISE] = r.advert;
		f.phy.regs[mii_reg::LPA] = r.lpa;
		f.phy.regs[mii_reg::CTRL1000] = r.ctrl1000;
		f.phy.regs[mii_reg::STAT1000] = r.stat1000;
		ethtool_cmd c = {};
		mii_ethtool_gset(&f.mii, &c);
		KT_EXPECT_EQ(t, c.speed, r.speed);
		KT_EXPECT_EQ(t, c.duplex, r.duplex);
		KT_EXPECT_EQ(t, c.autoneg, AUTONEG_ENABLE);
		KT_EXPECT_EQ(t, f.mii.full_duplex, r.duplex == DUPLEX_FULL ? 1u : 0u);
		KT_EXPECT_EQ(t, c.supported, r.gmii ? 0x2FFu : 0x2CFu);
		KT_EXPECT_EQ(t, c.port, PORT_MII);
		KT_EXPECT_EQ(t, c.phy_address, 1);
	}
	// The advertised modes as ethtool bits.
	mii_fixture f;
	f.phy.regs[mii_reg::ADVERTISE] = ADVERTISE_10FULL | ADVERTISE_100HALF;
	ethtool_cmd c = {};
	mii_ethtool_gset(&f.mii, &c);
	KT_EXPECT_EQ(t, c.advertising,
		ADVERTISED_TP | ADVERTISED_MII | ADVERTISED_Autoneg | ADVERTISED_10baseT_Full | ADVERTISED_100baseT_Half);
}

void mii_gset_forced(ktest_ctx* t)
{
	struct row {
		u16 bmcr;
		u16 speed;
		u8 duplex;
	};
	const row rows[] = {
		{ 0, SPEED_10, DUPLEX_HALF },
		{ BMCR_SPEED100 | BMCR_FULLDPLX, SPEED_100, DUPLEX_FULL },
		{ BMCR_SPEED1000 | BMCR_FULLDPLX, SPEED_1000, DUPLEX_FULL },
		// Both speed bits: the 100 one wins (the pair is reserved).
		{ BMCR_SPEED1000 | BMCR_SPEED100, SPEED_100, DUPLEX_HALF },
	};
	for (const row& r : rows) {
		mii_fixture f;
		f.phy.regs[mii_reg::BMCR] = r.bmcr;
		ethtool_cmd c = {};
		mii_ethtool_gset(&f.mii, &c);
		KT_EXPECT_EQ(t, c.autoneg, AUTONEG_DISABLE);
		KT_EXPECT_EQ(t, c.speed, r.speed);
		KT_EXPECT_EQ(t, c.duplex, r.duplex);
		KT_EXPECT_EQ(t, c.advertising & ADVERTISED_Autoneg, 0u);
	}
}

void mii_sset_rejects(ktest_ctx* t)
{
	mii_fixture f;
	ethtool_cmd c = settings(SPEED_1000, DUPLEX_FULL, AUTONEG_DISABLE, 0);
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);   // no gigabit support
	c = settings(SPEED_100, DUPLEX_FULL, AUTONEG_DISABLE, 0, 2);
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);   // another PHY's address
	c = settings(SPEED_100, 2, AUTONEG_DISABLE, 0);
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);
	c = settings(50, DUPLEX_FULL, AUTONEG_DISABLE, 0);
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);
	c = settings(SPEED_100, DUPLEX_FULL, AUTONEG_DISABLE, 0);
	c.port = PORT_TP;
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);
	c = settings(SPEED_100, DUPLEX_FULL, AUTONEG_DISABLE, 0);
	c.transceiver = XCVR_EXTERNAL;
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);
	c = settings(SPEED_100, DUPLEX_FULL, 2, 0);
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);
	// Autonegotiation with no speed/duplex mode advertised.
	c = settings(SPEED_100, DUPLEX_FULL, AUTONEG_ENABLE, ADVERTISED_TP | ADVERTISED_Autoneg);
	KT_EXPECT_EQ(t, mii_ethtool_sset(&f.mii, &c), -EINVAL);
	KT_EXPECT_EQ(t, f.phy.writes, 0u);
}

void mii_sset_autoneg(ktest_ctx* t)
{
	mii_fixture f;
	f.mii.force_media = 1;
	f.phy.regs[mii_reg::BMCR] = 0;
	ethtool_cmd c = settings(SPEED_100, DUPLEX_FULL, AUTONEG_ENABLE,
		ADVERTISED_100baseT_Full | ADVERTISED_10baseT_Half);
	KT_ASSERT_EQ(t, mii_ethtool_sset(&f.mii, &c), 0);
	// CSMA stays, 100BASE-T4 and the other speeds go.
	KT_EXPECT_EQ(t, f.phy.regs[mii_reg::ADVERTISE], ADVERTISE_CSMA | ADVERTISE_100FULL | ADVERTISE_10HALF);
	KT_EXPECT_EQ(t, f.mii.advertising, ADVERTISE_CSMA | ADVERTISE_100FULL | ADVERTISE_10HALF);
	KT_EXPECT_EQ(t, f.phy.regs[mii_reg::BMCR], BMCR_ANENABLE);   // restart bit self-clears
	KT_EXPECT_EQ(t, f.mii.force_media, 0u);
	// The same again: the advertisement is not rewritten.
	unsigned writes = f.phy.writes;
	KT_ASSERT_EQ(t, mii_ethtool_sset(&f.mii, &c), 0);
	KT_EXPECT_EQ(t, f.phy.writes, writes + 1);   // the control register only
}

void mii_sset_forced(ktest_ctx* t)
{
	mii_fixture f;
	ethtool_cmd c = settings(SPEED_100, DUPLEX_FULL, AUTONEG_DISABLE, 0);
	KT_ASSERT_EQ(t, mii_ethtool_sset(&f.mii, &c), 0);
	KT_EXPECT_EQ(t, f.phy.regs[mii_reg::BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
	KT_EXPECT_EQ(t, f.mii.full_duplex, 1u);
	KT_EXPECT_EQ(t, f.mii.force_media, 1u);
	c = settings(SPEED_10, DUPLEX_HALF, AUTONEG_DISABLE, 0);
	KT_ASSERT_EQ(t, mii_ethtool_sset(&f.mii, &c), 0);
	KT_EXPECT_EQ(t, f.phy.regs[mii_reg::BMCR], 0);
	KT_EXPECT_EQ(t, f.mii.full_duplex, 0u);
	// Unchanged settings write nothing.
	unsigned writes = f.phy.writes;
	KT_ASSERT_EQ(t, mii_ethtool_sset(&f.mii, &c), 0);
	KT_EXPECT_EQ(t, f.phy.writes, writes);
	// Gigabit where the PHY has it.
	f.mii.supports_gmii = 1;
	c = settings(SPEED_1000, DUPLEX_FULL, AUTONEG_DISABLE, 0);
	KT_ASSERT_EQ(t, mii_ethtool_sset(&f.mii, &c), 0);
	KT_EXPECT_EQ(t, f.phy.regs[mii_reg::BMCR], BMCR_SPEED1000 | BMCR_FULLDPLX);
	// And back through gset.
	ethtool_cmd g = {};
	mii_ethtool_gset(&f.mii, &g);
	KT_EXPECT_EQ(t, g.speed, SPEED_1000);
	KT_EXPECT_EQ(t, g.duplex, DUPLEX_FULL);
}

void mii_link_latched(ktest_ctx* t)
{
	mii_fixture f;
	KT_EXPECT_EQ(t, mii_link_ok(&f.mii), 1);
	// A link lost and back since the last read: the first read shows the
	// loss, the second the link as it is.
	f.phy.drop_link();
	f.phy.link = true;
	KT_EXPECT_EQ(t, mii_link_ok(&f.mii), 1);
	f.phy.drop_link();
	KT_EXPECT_EQ(t, mii_link_ok(&f.mii), 0);
}

void mii_restart_and_gmii(ktest_ctx* t)
{
	mii_fixture f;
	f.phy.regs[mii_reg::BMCR] = 0;
	KT_EXPECT_EQ(t, mii_nway_restart(&f.mii), -EINVAL);
	KT_EXPECT_EQ(t, f.phy.writes, 0u);
	f.phy.regs[mii_reg::BMCR] = BMCR_ANENABLE;
	KT_EXPECT_EQ(t, mii_nway_restart(&f.mii), 0);
	KT_EXPECT_EQ(t, f.phy.writes, 1u);

	KT_EXPECT_EQ(t, mii_check_gmii_support(&f.mii), 0);
	f.phy.regs[mii_reg::ESTATUS] = ESTATUS_1000_TFULL;
	KT_EXPECT_EQ(t, mii_check_gmii_support(&f.mii), 0);   // no extended status
	f.phy.regs[mii_reg::BMSR] |= BMSR_ESTATEN;
	KT_EXPECT_EQ(t, mii_check_gmii_support(&f.mii), 1);
	f.phy.regs[mii_reg::ESTATUS] = 0x0F00;
	KT_EXPECT_EQ(t, mii_check_gmii_support(&f.mii), 0);
}

void mii_ioctls(ktest_ctx* t)
{
	mii_fixture f(3);
	unsigned changed = 7;
	mii_ioctl_data req = { 0xE0, 0x22, 0, 0 };   // masked to PHY 0, register 2
	KT_ASSERT_EQ(t, generic_mii_ioctl(&f.mii, &req, SIOCGMIIPHY, &changed), 0);
	KT_EXPECT_EQ(t, req.phy_id, 3);
	KT_EXPECT_EQ(t, req.reg_num, 2);
	KT_EXPECT_EQ(t, req.val_out, 0x0022);
	KT_EXPECT_EQ(t, changed, 0u);

	// Forcing 100 full through the control register.
	req = { 3, 0, 0x2100, 0 };
	KT_ASSERT_EQ(t, generic_mii_ioctl(&f.mii, &req, SIOCSMIIREG, &changed), 0);
	KT_EXPECT_EQ(t, f.mii.force_media, 1u);
	KT_EXPECT_EQ(t, f.mii.full_duplex, 1u);
	KT_EXPECT_EQ(t, changed, 1u);
	KT_EXPECT_EQ(t, f.phy.regs[mii_reg::BMCR], 0x2100);
	// Again: no change of duplex.
	KT_ASSERT_EQ(t, generic_mii_ioctl(&f.mii, &req, SIOCSMIIREG, &changed), 0);
	KT_EXPECT_EQ(t, changed, 0u);
	// Autonegotiation back on: media no longer forced, duplex half.
	req = { 3, 0, BMCR_ANENABLE | BMCR_FULLDPLX, 0 };
	KT_ASSERT_EQ(t, generic_mii_ioctl(&f.mii, &req, SIOCSMIIREG, &changed), 0);
	KT_EXPECT_EQ(t, f.mii.force_media, 0u);
	KT_EXPECT_EQ(t, f.mii.full_duplex, 0u);
	KT_EXPECT_EQ(t, changed, 1u);
	// The advertisement is cached.
	req = { 3, 4, 0x01E1, 0 };
	KT_ASSERT_EQ(t, generic_mii_ioctl(&f.mii, &req, SIOCSMIIREG, &changed), 0);
	KT_EXPECT_EQ(t, f.mii.advertising, 0x01E1);
	// Another PHY's registers are written without touching our state.
	req = { 5, 0, 0x2100, 0 };
	KT_ASSERT_EQ(t, generic_mii_ioctl(&f.mii, &req, SIOCSMIIREG, &changed), 0);
	KT_EXPECT_EQ(t, f.mii.force_media, 0u);
	KT_EXPECT_EQ(t, generic_mii_ioctl(&f.mii, &req, 0x89F0, &changed), -EOPNOTSUPP);
}

// The carrier follows the PHY; the ability registers are read only when
// the link changed or on an initial check.
void mii_check_media_follows_link(ktest_ctx* t)
{
	mii_fixture f;
	net_device* dev = alloc_etherdev(0);
	KT_ASSERT(t, dev);
	f.mii.dev = dev;
	f.phy.regs[mii_reg::LPA] = LPA_100FULL | LPA_100HALF | ADVERTISE_CSMA;
	netif_carrier_off(dev);

	f.mii.force_media = 1;
	KT_EXPECT_EQ(t, mii_check_media(&f.mii, 1, 1), 0);
	KT_EXPECT_EQ(t, f.phy.reads, 0u);
	KT_EXPECT(t, !netif_carrier_ok(dev));
	f.mii.force_media = 0;

	{
		log_capture log;
		KT_EXPECT_EQ(t, mii_check_media(&f.mii, 1, 1), 1);
		KT_EXPECT(t, strstr(log.text(), ": link up, 100Mbps, full-duplex, lpa 0x0181"));
	}
	KT_EXPECT(t, netif_carrier_ok(dev));
	KT_EXPECT_EQ(t, f.mii.full_duplex, 1u);
	KT_EXPECT_EQ(t, f.mii.advertising, ADVERTISE_CSMA | ADVERTISE_ALL);
	// Unchanged: 0, and neither ability register read again.
	unsigned adv_reads = f.phy.reg_reads[mii_reg::ADVERTISE], lpa_reads = f.phy.reg_reads[mii_reg::LPA];
	KT_EXPECT_EQ(t, mii_check_media(&f.mii, 1, 0), 0);
	KT_EXPECT_EQ(t, f.phy.reg_reads[mii_reg::ADVERTISE], adv_reads);
	KT_EXPECT_EQ(t, f.phy.reg_reads[mii_reg::LPA], lpa_reads);

	f.phy.drop_link();
	{
		log_capture log;
		KT_EXPECT_EQ(t, mii_check_media(&f.mii, 1, 0), 0);
		KT_EXPECT(t, strstr(log.text(), ": link down"));
	}
	KT_EXPECT(t, !netif_carrier_ok(dev));
	// Back with a half-duplex partner: the cached advertisement is used.
	f.phy.link = true;
	f.phy.regs[mii_reg::LPA] = LPA_100HALF;
	KT_EXPECT_EQ(t, mii_check_media(&f.mii, 0, 0), 1);
	KT_EXPECT_EQ(t, f.mii.full_duplex, 0u);
	KT_EXPECT_EQ(t, f.phy.reg_reads[mii_reg::ADVERTISE], adv_reads);

	// mii_check_link only follows the link bit.
	f.phy.drop_link();
	mii_check_link(&f.mii);
	KT_EXPECT(t, !netif_carrier_ok(dev));
	f.phy.link = true;
	mii_check_link(&f.mii);
	KT_EXPECT(t, netif_carrier_ok(dev));
	free_netdev(dev);
}

} // namespace

KTEST_SUITE(mii, KTEST_CASE(mii_check_media_follows_link), KTEST_CASE(mii_gset_negotiated), KTEST_CASE(mii_gset_forced), KTEST_CASE(mii_sset_rejects),
	KTEST_CASE(mii_sset_autoneg), KTEST_CASE(mii_sset_forced), KTEST_CASE(mii_link_latched),
	KTEST_CASE(mii_restart_and_gmii), KTEST_CASE(mii_ioctls));
