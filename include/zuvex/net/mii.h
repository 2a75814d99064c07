// The MII PHY library: Ethernet drivers whose transceivers speak the
// clause 22 management interface share it to turn PHY registers into
// ethtool link settings and back, report and follow the link, restart
// autonegotiation and serve the MII ioctls.  The driver supplies the
// register access; the library never touches hardware itself.
#pragma once
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/types.h>

struct net_device;

// The mode bits and values of the ethtool link settings record.
constexpr u32 SUPPORTED_10baseT_Half = 0x1, SUPPORTED_10baseT_Full = 0x2, SUPPORTED_100baseT_Half = 0x4,
	SUPPORTED_100baseT_Full = 0x8, SUPPORTED_1000baseT_Half = 0x10, SUPPORTED_1000baseT_Full = 0x20,
	SUPPORTED_Autoneg = 0x40, SUPPORTED_TP = 0x80, SUPPORTED_AUI = 0x100, SUPPORTED_MII = 0x200;
constexpr u32 ADVERTISED_10baseT_Half = 0x1, ADVERTISED_10baseT_Full = 0x2, ADVERTISED_100baseT_Half = 0x4,
	ADVERTISED_100baseT_Full = 0x8, ADVERTISED_1000baseT_Half = 0x10, ADVERTISED_1000baseT_Full = 0x20,
	ADVERTISED_Autoneg = 0x40, ADVERTISED_TP = 0x80, ADVERTISED_MII = 0x200;
constexpr u16 SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000;
constexpr u8 DUPLEX_HALF = 0, DUPLEX_FULL = 1;
constexpr u8 PORT_TP = 0, PORT_AUI = 1, PORT_MII = 2;
constexpr u8 XCVR_INTERNAL = 0, XCVR_EXTERNAL = 1;
constexpr u8 AUTONEG_DISABLE = 0, AUTONEG_ENABLE = 1;

// Management registers and their bits.
namespace mii_reg {
constexpr int BMCR = 0, BMSR = 1, PHYSID1 = 2, PHYSID2 = 3, ADVERTISE = 4, LPA = 5, CTRL1000 = 9,
	STAT1000 = 10, ESTATUS = 15;
} // namespace mii_reg

// Control register.
constexpr u16 BMCR_RESET = 0x8000, BMCR_SPEED100 = 0x2000, BMCR_ANENABLE = 0x1000, BMCR_ISOLATE = 0x0400,
	BMCR_ANRESTART = 0x0200, BMCR_FULLDPLX = 0x0100, BMCR_SPEED1000 = 0x0040;
// Status register.
constexpr u16 BMSR_ESTATEN = 0x0100, BMSR_LSTATUS = 0x0004;
// Advertisement and link-partner ability.
constexpr u16 ADVERTISE_CSMA = 0x0001, ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040,
	ADVERTISE_100HALF = 0x0080, ADVERTISE_100FULL = 0x0100, ADVERTISE_100BASE4 = 0x0200,
	ADVERTISE_ALL = 0x01E0;
constexpr u16 LPA_10HALF = 0x0020, LPA_10FULL = 0x0040, LPA_100HALF = 0x0080, LPA_100FULL = 0x0100,
	LPA_100BASE4 = 0x0200;
// Gigabit control, gigabit status, extended status.
constexpr u16 ADVERTISE_1000HALF = 0x0100, ADVERTISE_1000FULL = 0x0200;
constexpr u16 LPA_1000HALF = 0x0400, LPA_1000FULL = 0x0800;
constexpr u16 ESTATUS_1000_TFULL = 0x2000, ESTATUS_1000_THALF = 0x1000;

// The request of the MII ioctls (SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG of
// zuvex/net/if.h), in the interface request's union.
struct mii_ioctl_data {
	u16 phy_id;
	u16 reg_num;
	u16 val_in;
	u16 val_out;
};
static_assert(sizeof(mii_ioctl_data) == 8);

// Filled by the driver.
struct mii_interface {
	int phy_id;
	int advertising;        // cached advertisement register
	int phy_id_mask;        // applied to ioctl requests
	int reg_num_mask;
	unsigned full_duplex : 1;     // current duplex
	unsigned force_media : 1;     // autonegotiation off (the library sets it)
	unsigned supports_gmii : 1;
	net_device* dev;
	int (*mdio_read)(net_device* dev, int phy_id, int location);
	void (*mdio_write)(net_device* dev, int phy_id, int location, int val);
};

void mii_ethtool_gset(mii_interface* mii, ethtool_cmd* ecmd);
[[nodiscard]] int mii_ethtool_sset(mii_interface* mii, const ethtool_cmd* ecmd);
[[nodiscard]] int mii_check_gmii_support(mii_interface* mii);
[[nodiscard]] int mii_link_ok(mii_interface* mii);
[[nodiscard]] int mii_nway_restart(mii_interface* mii);
// Serves SIOCGMIIPHY, SIOCGMIIREG and SIOCSMIIREG; *duplex_changed tells
// whether a register write changed the interface's duplex.
[[nodiscard]] int generic_mii_ioctl(mii_interface* mii, mii_ioctl_data* req, unsigned cmd,
	unsigned* duplex_changed);
// Follows the PHY's link into the device's carrier; 1 when the duplex
// changed (or, on an initial check, whenever there is link).
int mii_check_media(mii_interface* mii, unsigned ok_to_print, unsigned init_media);
void mii_check_link(mii_interface* mii);
