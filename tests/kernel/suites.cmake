# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
# Scheduler, threads and sleeping locks: real kernel threads in the init thread.
zuvex_ktest(sched SUITES sched locks)
