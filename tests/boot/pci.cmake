# PCI boot cases: the configuration access chosen, the routing router and
# the PIIX4 regions of a default -M pc boot, and each "pci=" option.

# SeaBIOS offers BIOS32 with $PCI and a $PIR table; mechanism 1 is kept as
# the base access in the end.
zuvex_boot_scenario(pci_default_access
	APPEND "ktest=none"
	EXPECT "^PCI: PCI BIOS revision 2\\.10 entry at 0x[0-9a-f]+, last bus=0$"
	       "^PCI: Using configuration type 1 for base access$"
	       "^PCI: Probing PCI hardware$"
	       "^pci 0000:00:01\\.3: quirk: region 0600-063f claimed by PIIX4 ACPI$"
	       "^pci 0000:00:01\\.3: quirk: region 0700-070f claimed by PIIX4 SMB$"
	       "^pci 0000:00:01\\.0: PIIX/ICH IRQ router \\[8086:7000\\]$"
	       "^pci 0000:00:01\\.0: PIIX3: Enabling Passive Release$"
	REJECT "can't allocate resource" "Fatal" "WARNING")

zuvex_boot_scenario(pci_off
	APPEND "ktest=none pci=off"
	EXPECT "^PCI: System does not support PCI$"
	REJECT "^PCI: Probing PCI hardware$" "IRQ router")

# The i440FX answers mechanism 1 only: with only mechanism 2 allowed there
# is no access at all.
zuvex_boot_scenario(pci_conf2_finds_no_access
	APPEND "ktest=none pci=conf2"
	EXPECT "^PCI: Fatal: No config space access function found$"
	       "^PCI: System does not support PCI$"
	REJECT "^PCI: Probing PCI hardware$")

# The PCI BIOS as the only access: the scan runs through BIOS32 calls.
zuvex_boot_scenario(pci_bios_access
	APPEND "ktest=none pci=bios"
	EXPECT "^PCI: PCI BIOS revision 2\\.10 entry at 0x[0-9a-f]+, last bus=0$"
	       "^PCI: Probing PCI hardware$"
	       "^pci 0000:00:01\\.3: quirk: region 0600-063f claimed by PIIX4 ACPI$"
	       "^pci 0000:00:01\\.0: PIIX/ICH IRQ router \\[8086:7000\\]$"
	REJECT "^PCI: Using configuration type")

# The early dump: each function's 256 bytes, 16 to a line; an absent
# function ends its slot (so 00:01.3, behind the absent 00:01.2, is not shown).
zuvex_boot_scenario(pci_earlydump
	APPEND "ktest=none pci=earlydump"
	EXPECT "^PCI: 00:00:00$"
	       "^0000: 86 80 37 12 "
	       "^00f0:( [0-9a-f]{2}){16}$"
	       "^PCI: 00:01:00$"
	       "^0000: 86 80 00 70 "
	       "^PCI: 00:01:01$"
	       "^PCI: 00:02:00$"
	REJECT "^PCI: 00:01:03$")

# A wrong pirqaddr= is reported, then the table is searched for as usual.
zuvex_boot_scenario(pci_pirqaddr_wrong
	APPEND "ktest=none pci=pirqaddr=0xf0000"
	EXPECT "^PCI: PIRQ table NOT found at pirqaddr$"
	       "^pci 0000:00:01\\.0: PIIX/ICH IRQ router \\[8086:7000\\]$")

# lastbus= sets the peer-bus search's limit; usepirqmask and irqmask= are
# taken; an unknown token is reported and parsing goes on.
zuvex_boot_scenario(pci_options_taken
	APPEND "ktest=none pci=lastbus=3,bogus,usepirqmask,irqmask=0xc00"
	EXPECT "^PCI: Unknown option `bogus'$"
	       "^PCI: PCI BIOS revision 2\\.10 entry at 0x[0-9a-f]+, last bus=3$"
	       "^pci 0000:00:01\\.0: PIIX/ICH IRQ router \\[8086:7000\\]$"
	REJECT "Discovered peer bus")

# The guest's PCI views against QEMU's monitor (`info pci`) and the host's
# ROM files: functions, BARs, IRQs, the PIIX4 regions in /proc/ioports,
# config sizes for root and others, the e1000 and VGA ROMs and the routing
# lines; then with two levels of bridges, NICs behind them, whose bus
# numbers and windows must equal QEMU's view of what the guest programmed.
set(ZUVEX_PCI_PEER ${CMAKE_SOURCE_DIR}/tests/host/pci-peer-test)
add_test(NAME user.pci_matches_qemu
	COMMAND ${ZUVEX_PCI_PEER} --expect-log "PIIX/ICH IRQ router \\[8086:7000\\]"
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${CMAKE_BINARY_DIR}/user/pci.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep")
add_test(NAME user.pci_bridges_match_qemu
	COMMAND ${ZUVEX_PCI_PEER} --expect-log "pci 0000:00:04\\.0: PCI bridge, secondary bus 0000:01"
		--expect-log "pci 0000:01:02\\.0: PCI bridge, secondary bus 0000:02"
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${CMAKE_BINARY_DIR}/user/pci.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep"
		"--qemu-arg=-device pci-bridge,chassis_nr=1,id=b1 -device e1000,bus=b1,addr=1,romfile= -device pci-bridge,chassis_nr=2,id=b2,bus=b1,addr=2 -device e1000,bus=b2,addr=3,romfile=")

# With pci=assign-busses every bridge is numbered anew; what the guest
# programs must still be what QEMU reports.
add_test(NAME user.pci_assign_busses_match_qemu
	COMMAND ${ZUVEX_PCI_PEER}
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${CMAKE_BINARY_DIR}/user/pci.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep pci=assign-busses"
		"--qemu-arg=-device pci-bridge,chassis_nr=1,id=b1 -device e1000,bus=b1,addr=1,romfile= -device pci-bridge,chassis_nr=2,id=b2,bus=b1,addr=2 -device e1000,bus=b2,addr=3,romfile= -device pci-bridge,chassis_nr=3,id=b3,addr=5")

# /proc/bus/pci's function files from user space (C library program).
add_test(NAME user.pci_proc
	COMMAND ${BOOT_TEST} --status 0 --expect "^[0-9]+ passed, 0 failed$"
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${CMAKE_BINARY_DIR}/user/pci_proc.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")

# The PCI BIOS as the base access reads the same 256 bytes of every
# function as mechanism 1 does.
add_test(NAME user.pci_bios_dump_equals_mech1
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pci-dump-compare --first "" --second "pci=bios"
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${CMAKE_BINARY_DIR}/user/pcidump.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")

# USB host controllers on QEMU's bus are taken from the firmware in the
# final fix-up pass: each one's legacy-support state before and after.
zuvex_boot_scenario(pci_usb_handoff
	APPEND "ktest=none debug"
	QEMU_ARGS "-device piix3-usb-uhci" "-device pci-ohci" "-device usb-ehci"
	EXPECT "^pci 0000:00:04\\.0: UHCI legacy support [0-9a-f]{4} -> [0-9a-f]{4}$"
	       "^pci 0000:00:05\\.0: OHCI control [0-9a-f]{8} -> [0-9a-f]{8}$"
	       "^pci 0000:00:06\\.0: EHCI legacy support [0-9a-f]{8} -> [0-9a-f]{8}$"
	REJECT "BIOS handoff failed" "HCRESET not completed")

# Two 1 GiB 64-bit BARs do not fit SeaBIOS's 32-bit window, so it leaves
# them above 4 GiB, out of this system's reach: the guest places them below
# 4 GiB itself, and QEMU then shows them mapped at the guest's addresses
# (decoding on).
add_test(NAME user.pci_unassigned_bars_placed
	COMMAND ${ZUVEX_PCI_PEER}
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${CMAKE_BINARY_DIR}/user/pci.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep"
		"--qemu-arg=-object memory-backend-ram,id=m1,size=1G -device ivshmem-plain,memdev=m1 -object memory-backend-ram,id=m2,size=1G -device ivshmem-plain,memdev=m2")
