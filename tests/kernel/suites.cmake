# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
# Time: the wheel, clock sources, timekeeping, hrtimers, TSC and delays.
# Deterministic instruction counting makes the PIT and the TSC agree.
zuvex_ktest(time SUITES timer_wheel clocksource tsc_delay timekeeping hrtimer ICOUNT)
