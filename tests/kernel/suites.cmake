# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
zuvex_ktest(corelib SUITES bug bitmap rbtree hash kfifo plist radix idr proportions)
# Suites that program the PIT and take real interrupts get their own boots.
zuvex_ktest(irq SUITES irq)
zuvex_ktest(softirq SUITES softirq)
# Lazy FPU state on a processor without FXSR/SSE and on one with them.
zuvex_ktest(fpu_pentium SUITES fpu CPU pentium)
zuvex_ktest(fpu_coreduo SUITES fpu uaccess CPU coreduo)
zuvex_ktest(usermode_coreduo SUITES usermode traps CPU coreduo)
