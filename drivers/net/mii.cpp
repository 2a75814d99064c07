// The MII PHY library (see include/zuvex/net/mii.h).
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/net/mii.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

int mdio_get(mii_interface* mii, int reg) { return mii->mdio_read(mii->dev, mii->phy_id, reg); }
void mdio_put(mii_interface* mii, int reg, int val) { mii->mdio_write(mii->dev, mii->phy_id, reg, val); }

// The best mode both ends offer, in the order of preference; 10 half when
// they share none.
unsigned mii_nway_winner(unsigned common)
{
	constexpr unsigned order[] = { LPA_100FULL, LPA_100BASE4, LPA_100HALF, LPA_10FULL, LPA_10HALF };
	for (unsigned m : order)
		if (common & m)
			return m;
	return LPA_10HALF;
}

u32 advert_to_ethtool(int adv)
{
	u32 r = 0;
	if (adv & ADVERTISE_10HALF)
		r |= ADVERTISED_10baseT_Half;
	if (adv & ADVERTISE_10FULL)
		r |= ADVERTISED_10baseT_Full;
	if (adv & ADVERTISE_100HALF)
		r |= ADVERTISED_100baseT_Half;
	if (adv & ADVERTISE_100FULL)
		r |= ADVERTISED_100baseT_Full;
	return r;
}

} // namespace

void mii_ethtool_gset(mii_interface* mii, ethtool_cmd* ecmd)
{
	ecmd->supported = SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII | SUPPORTED_10baseT_Half |
		SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half | SUPPORTED_100baseT_Full;
	if (mii->supports_gmii)
		ecmd->supported |= SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
	ecmd->port = PORT_MII;
	ecmd->transceiver = XCVR_INTERNAL;
	ecmd->phy_address = static_cast<u8>(mii->phy_id);

	ecmd->advertising = ADVERTISED_TP | ADVERTISED_MII;
	int bmcr = mdio_get(mii, mii_reg::BMCR);
	int advert = mdio_get(mii, mii_reg::ADVERTISE);
	ecmd->advertising |= advert_to_ethtool(advert);
	int ctrl1000 = 0, stat1000 = 0;
	if (mii->supports_gmii) {
		ctrl1000 = mdio_get(mii, mii_reg::CTRL1000);
		stat1000 = mdio_get(mii, mii_reg::STAT1000);
		if (ctrl1000 & ADVERTISE_1000HALF)
			ecmd->advertising |= ADVERTISED_1000baseT_Half;
		if (ctrl1000 & ADVERTISE_1000FULL)
			ecmd->advertising |= ADVERTISED_1000baseT_Full;
	}

	if (bmcr & BMCR_ANENABLE) {
		ecmd->advertising |= ADVERTISED_Autoneg;
		ecmd->autoneg = AUTONEG_ENABLE;
		int lpa = mdio_get(mii, mii_reg::LPA);
		unsigned winner = mii_nway_winner(static_cast<unsigned>(advert & lpa));
		if ((ctrl1000 & (ADVERTISE_1000HALF | ADVERTISE_1000FULL)) & (stat1000 >> 2))
			ecmd->speed = SPEED_1000;
		else if (winner & (LPA_100FULL | LPA_100HALF))
			ecmd->speed = SPEED_100;
		else
			ecmd->speed = SPEED_10;
		bool full = (stat1000 & LPA_1000FULL) || (winner & (LPA_100FULL | LPA_10FULL));
		ecmd->duplex = full ? DUPLEX_FULL : DUPLEX_HALF;
		mii->full_duplex = full;
	} else {
		ecmd->autoneg = AUTONEG_DISABLE;
		if ((bmcr & BMCR_SPEED1000) && !(bmcr & BMCR_SPEED100))
			ecmd->speed = SPEED_1000;
		else if (bmcr & BMCR_SPEED100)
			ecmd->speed = SPEED_100;
		else
			ecmd->speed = SPEED_10;
		ecmd->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
	}
}

int mii_ethtool_sset(mii_interface* mii, const ethtool_cmd* ecmd)
{
	if (ecmd->speed != SPEED_10 && ecmd->speed != SPEED_100 && ecmd->speed != SPEED_1000)
		return -EINVAL;
	if (ecmd->speed == SPEED_1000 && !mii->supports_gmii)
		return -EINVAL;
	if (ecmd->duplex != DUPLEX_HALF && ecmd->duplex != DUPLEX_FULL)
		return -EINVAL;
	if (ecmd->port != PORT_MII || ecmd->transceiver != XCVR_INTERNAL)
		return -EINVAL;
	if (ecmd->phy_address != mii->phy_id)
		return -EINVAL;
	if (ecmd->autoneg != AUTONEG_DISABLE && ecmd->autoneg != AUTONEG_ENABLE)
		return -EINVAL;

	if (ecmd->autoneg == AUTONEG_ENABLE) {
		constexpr u32 modes = ADVERTISED_10baseT_Half | ADVERTISED_10baseT_Full | ADVERTISED_100baseT_Half |
			ADVERTISED_100baseT_Full | ADVERTISED_1000baseT_Half | ADVERTISED_1000baseT_Full;
		if (!(ecmd->advertising & modes))
			return -EINVAL;
		int advert = mdio_get(mii, mii_reg::ADVERTISE);
		int tmp = advert & ~(ADVERTISE_ALL | ADVERTISE_100BASE4);
		if (ecmd->advertising & ADVERTISED_10baseT_Half)
			tmp |= ADVERTISE_10HALF;
		if (ecmd->advertising & ADVERTISED_10baseT_Full)
			tmp |= ADVERTISE_10FULL;
		if (ecmd->advertising & ADVERTISED_100baseT_Half)
			tmp |= ADVERTISE_100HALF;
		if (ecmd->advertising & ADVERTISED_100baseT_Full)
			tmp |= ADVERTISE_100FULL;
		if (tmp != advert) {
			mdio_put(mii, mii_reg::ADVERTISE, tmp);
			mii->advertising = tmp;
		}
		if (mii->supports_gmii) {
			int ctrl = mdio_get(mii, mii_reg::CTRL1000);
			int t2 = ctrl & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
			if (ecmd->advertising & ADVERTISED_1000baseT_Half)
				t2 |= ADVERTISE_1000HALF;
			if (ecmd->advertising & ADVERTISED_1000baseT_Full)
				t2 |= ADVERTISE_1000FULL;
			if (t2 != ctrl)
				mdio_put(mii, mii_reg::CTRL1000, t2);
		}
		int bmcr = mdio_get(mii, mii_reg::BMCR);
		mdio_put(mii, mii_reg::BMCR, bmcr | BMCR_ANENABLE | BMCR_ANRESTART);
		mii->force_media = 0;
	} else {
		int bmcr = mdio_get(mii, mii_reg::BMCR);
		int tmp = bmcr & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
		if (ecmd->speed == SPEED_1000)
			tmp |= BMCR_SPEED1000;
		else if (ecmd->speed == SPEED_100)
			tmp |= BMCR_SPEED100;
		if (ecmd->duplex == DUPLEX_FULL) {
			tmp |= BMCR_FULLDPLX;
			mii->full_duplex = 1;
		} else {
			mii->full_duplex = 0;
		}
		if (tmp != bmcr)
			mdio_put(mii, mii_reg::BMCR, tmp);
		mii->force_media = 1;
	}
	return 0;
}

int mii_check_gmii_support(mii_interface* mii)
{
	if (!(mdio_get(mii, mii_reg::BMSR) & BMSR_ESTATEN))
		return 0;
	return (mdio_get(mii, mii_reg::ESTATUS) & (ESTATUS_1000_TFULL | ESTATUS_1000_THALF)) ? 1 : 0;
}

int mii_link_ok(mii_interface* mii)
{
	// The first read returns (and clears) a latched link failure.
	(void)mdio_get(mii, mii_reg::BMSR);
	return (mdio_get(mii, mii_reg::BMSR) & BMSR_LSTATUS) ? 1 : 0;
}

int mii_nway_restart(mii_interface* mii)
{
	int bmcr = mdio_get(mii, mii_reg::BMCR);
	if (!(bmcr & BMCR_ANENABLE))
		return -EINVAL;
	mdio_put(mii, mii_reg::BMCR, bmcr | BMCR_ANRESTART);
	return 0;
}

int generic_mii_ioctl(mii_interface* mii, mii_ioctl_data* req, unsigned cmd, unsigned* duplex_changed)
{
	req->phy_id = static_cast<u16>(req->phy_id & mii->phy_id_mask);
	req->reg_num = static_cast<u16>(req->reg_num & mii->reg_num_mask);
	*duplex_changed = 0;

	switch (cmd) {
	case SIOCGMIIPHY:
		req->phy_id = static_cast<u16>(mii->phy_id);
		[[fallthrough]];
	case SIOCGMIIREG:
		req->val_out = static_cast<u16>(mii->mdio_read(mii->dev, req->phy_id, req->reg_num));
		return 0;
	case SIOCSMIIREG: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		u16 val = req->val_in;
		if (req->phy_id == mii->phy_id) {
			if (req->reg_num == mii_reg::BMCR) {
				mii->force_media = (val & (BMCR_RESET | BMCR_ANENABLE)) ? 0 : 1;
				unsigned duplex = (mii->force_media && (val & BMCR_FULLDPLX)) ? 1 : 0;
				if (mii->full_duplex != duplex) {
					*duplex_changed = 1;
					mii->full_duplex = duplex;
				}
			} else if (req->reg_num == mii_reg::ADVERTISE) {
				mii->advertising = val;
			}
		}
		mii->mdio_write(mii->dev, req->phy_id, req->reg_num, val);
		return 0;
	}
	default:
		return -EOPNOTSUPP;
	}
}

int mii_check_media(mii_interface* mii, unsigned ok_to_print, unsigned init_media)
{
	if (mii->force_media)
		return 0;
	net_device* dev = mii->dev;
	bool old_carrier = netif_carrier_ok(dev);
	bool new_carrier = mii_link_ok(mii);
	// Nothing changed: the ability registers are not even read.
	if (!init_media && old_carrier == new_carrier)
		return 0;
	if (!new_carrier) {
		netif_carrier_off(dev);
		if (ok_to_print)
			printk("<6>%s: link down\n", dev->name);
		return 0;
	}
	netif_carrier_on(dev);

	int advertise = mii->advertising;
	if (init_media || !advertise) {
		advertise = mdio_get(mii, mii_reg::ADVERTISE);
		mii->advertising = advertise;
	}
	int lpa = mdio_get(mii, mii_reg::LPA);
	int lpa2 = mii->supports_gmii ? mdio_get(mii, mii_reg::STAT1000) : 0;
	unsigned winner = mii_nway_winner(static_cast<unsigned>(advertise & lpa));
	unsigned duplex = ((winner & (ADVERTISE_100FULL | ADVERTISE_10FULL | ADVERTISE_CSMA)) ||
		(lpa2 & LPA_1000FULL)) ? 1 : 0;
	if (ok_to_print) {
		const char* speed = (lpa2 & (LPA_1000FULL | LPA_1000HALF)) ? "1000"
			: (winner & (LPA_100FULL | LPA_100HALF)) ? "100" : "10";
		printk("<6>%s: link up, %sMbps, %s-duplex, lpa 0x%04X\n", dev->name, speed, duplex ? "full" : "half",
			lpa);
	}
	if (init_media || mii->full_duplex != duplex) {
		mii->full_duplex = duplex;
		return 1;
	}
	return 0;
}

void mii_check_link(mii_interface* mii)
{
	bool cur_link = mii_link_ok(mii);
	bool prev_link = netif_carrier_ok(mii->dev);
	if (cur_link && !prev_link)
		netif_carrier_on(mii->dev);
	else if (!cur_link && prev_link)
		netif_carrier_off(mii->dev);
}
