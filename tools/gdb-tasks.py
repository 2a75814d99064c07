# Lists every task of a stopped Zuvex guest with its state and, for the
# sleeping ones, the return addresses of its kernel stack (frame-pointer
# walk from the saved stack pointer the context switch left).  For hung
# guests under QEMU's gdb stub:
#   qemu-system-i386 ... -gdb tcp:127.0.0.1:1234
#   gdb -batch -ex "target remote 127.0.0.1:1234" -ex "source tools/gdb-tasks.py" build-debug/zuvex-test.elf
import gdb


def word(addr):
    return int(gdb.parse_and_eval("*(unsigned long*)%d" % addr)) & 0xffffffff


def symbol(addr):
    try:
        return gdb.execute("info symbol 0x%x" % addr, to_string=True).strip()
    except gdb.error:
        return "0x%x" % addr


def show(t, page_offset, indent=""):
    state = int(t["state"])
    print("%s%-16s pid %5d state %d exit_state %d on_rq %d" % (indent, t["comm"].string(), int(t["pid_nr"]), state,
                                                            int(t["exit_state"]), int(t["on_rq"])))
    if state:
        # The switch pushed the flags and the frame pointer last.
        frame = word(int(t["thread"]["saved_sp"]))
        for _ in range(16):
            if frame < page_offset:
                break
            print("    ", symbol(word(frame + 4)))
            frame = word(frame)


def main():
    init = gdb.parse_and_eval("&init_task")
    link = int(gdb.parse_and_eval("(unsigned long)&((task_struct*)0)->tasks"))
    group_link = int(gdb.parse_and_eval("(unsigned long)&((task_struct*)0)->thread_group"))
    page_offset = int(gdb.parse_and_eval("(unsigned long)&init_task")) & 0xff000000
    print("jiffies", int(gdb.parse_and_eval("jiffies")))
    p = init
    for _ in range(1000):
        t = p.dereference()
        show(t, page_offset)
        # The task list holds the group leaders: their other threads
        # hang on the leader's thread-group list.
        head = int(p) + group_link
        l = int(t["thread_group"]["next"])
        for _ in range(1000):
            if l == head:
                break
            show(gdb.parse_and_eval("*(task_struct*)%d" % (l - group_link)), page_offset, "  thread ")
            l = word(l)
        nxt = int(t["tasks"]["next"]) - link
        if nxt == int(init):
            break
        p = gdb.parse_and_eval("(task_struct*)%d" % nxt)


main()
