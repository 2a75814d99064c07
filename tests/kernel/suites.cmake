# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
# Scheduler, threads and sleeping locks: real kernel threads in the init thread.
zuvex_ktest(sched SUITES sched sched_calls locks wait)
zuvex_ktest(rcu_workqueue SUITES rcu workqueue async cred)
# With fastboot the asynchronous calls run on the worker pool.
zuvex_ktest(async_fastboot SUITES async APPEND "fastboot")
zuvex_ktest(corelib SUITES bug bitmap rbtree hash kfifo plist radix idr proportions prio_tree)
