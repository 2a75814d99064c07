# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
zuvex_ktest(corelib SUITES bug bitmap rbtree hash kfifo plist radix idr proportions prio_tree)
zuvex_ktest(initramfs SUITES initramfs)
zuvex_ktest(vfs SUITES vfs)
