# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
zuvex_ktest(corelib SUITES bug bitmap rbtree hash kfifo plist radix idr proportions prio_tree)
# Time: the wheel, clock sources, timekeeping, hrtimers, TSC and delays.
# Deterministic instruction counting makes the PIT and the TSC agree.
zuvex_ktest(time SUITES timer_wheel clocksource tsc_delay timekeeping hrtimer ICOUNT)
