// The terminal layer: termios records, terminal drivers and their lines,
// line disciplines (N_TTY is number 0), flip buffers carrying received
// bytes to the discipline, and tty ports for hardware lines.
#pragma once
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/fcntl.h>
#include <zuvex/poll.h>

// Carries bytes between terminal drivers and the processes that have a terminal open. A driver
// queues received bytes with the tty_insert_flip calls and pushes them; delivery work then hands
// them to the line discipline's receive_buf, and readers collect them through tty_read. Written
// bytes go the other way, from tty_write through the discipline's write to the driver's write. The
// tty record ties the parts together: it points to its driver, settings and port, and embeds its
// discipline reference and its flip queue. Its counts are guarded by different locks, named beside
// the fields, so a change must take the lock of the field it touches.
struct file;
struct inode;
struct pid;
struct task_struct;
struct signal_group;
struct tty;
struct tty_driver;
struct device;

// ---- termios ------------------------------------------------------------
constexpr int NCCS = 19;
// The layout is shared with user programs: four flag words (16 bytes), the line number and 19
// control characters (20 bytes) and two speeds (8 bytes) make 44 with no padding. The same size is
// written into the numbers of TCGETS2 and its companions.
struct termios {
	u32 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
	u32 c_ispeed, c_ospeed;
};
static_assert(sizeof(termios) == 44);

// The old 18-byte layout of the termio requests.
struct termio {
	// Only the low 16 bits of each flag word fit, so flags such as CMSPAR and CRTSCTS cannot be
	// expressed in this form. The fields take 17 bytes and u16 alignment rounds the record up to
	// 18.
	u16 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	// Eight slots hold VINTR (0) to VSWTC (7); VSTART (8) and those after it have no place here.
	u8 c_cc[8];
};
static_assert(sizeof(termio) == 18);

struct winsize {
	u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

// Indexes into c_cc, not character values. The last, VEOL2, is 16, which lies within the 19 slots
// of termios.
enum : int { VINTR = 0, VQUIT, VERASE, VKILL, VEOF, VTIME, VMIN, VSWTC, VSTART, VSTOP, VSUSP,
	VEOL, VREPRINT, VDISCARD, VWERASE, VLNEXT, VEOL2 };

constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
	INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
	IXOFF = 0x1000, IUTF8 = 0x4000;
// TABDLY is a two-bit field and XTABS is the value with both bits set, so the test for it is
// (c_oflag & TABDLY) == XTABS, not a test for a non-zero result.
constexpr u32 OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
	TABDLY = 0x1800, XTABS = 0x1800;
// CBAUD and CSIZE mask fields whose values must be compared whole. BOTHER is the CBAUDEX bit with
// the low four bits clear, so testing that bit alone would also match B57600 (0x1001). CS5 is zero
// and cannot be found by a bit test. The input speed code sits IBSHIFT bits higher: B9600 (13)
// becomes 0xD0000, and the shifted mask 0x100F0000 stays clear of CMSPAR and CRTSCTS.
constexpr u32 CBAUD = 0x100F, CBAUDEX = 0x1000, BOTHER = 0x1000, CSIZE = 0x30, CS5 = 0, CS6 = 0x10,
	CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100, PARODD = 0x200,
	HUPCL = 0x400, CLOCAL = 0x800, CMSPAR = 0x40000000, CRTSCTS = 0x80000000u, IBSHIFT = 16;
// Codes for the CBAUD field, not rates: B9600 is 13. Those above 38400 carry the CBAUDEX bit, so
// the codes do not run on without a gap.
constexpr u32 B0 = 0, B1200 = 9, B9600 = 13, B38400 = 15, B57600 = 0x1001, B115200 = 0x1002,
	B230400 = 0x1003, B460800 = 0x1004, B921600 = 0x1007, B19200 = 14, B4800 = 12, B2400 = 11;
constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
	NOFLSH = 0x80, TOSTOP = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800,
	IEXTEN = 0x8000;

extern const termios tty_std_termios;
// Sixteen codes without CBAUDEX and fifteen with it, BOTHER left out, make 31.
constexpr int BAUD_TABLE_SIZE = 31;
extern const unsigned tty_baud_table[BAUD_TABLE_SIZE];

// ---- requests -------------------------------------------------------------
enum : unsigned {
	TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TCGETA = 0x5405,
	TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408, TCSBRK = 0x5409, TCXONC = 0x540A,
	TCFLSH = 0x540B, TIOCEXCL = 0x540C, TIOCNXCL = 0x540D, TIOCSCTTY = 0x540E,
	TIOCGPGRP = 0x540F, TIOCSPGRP = 0x5410, TIOCOUTQ = 0x5411, TIOCSTI = 0x5412,
	TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, TIOCMGET = 0x5415, TIOCMBIS = 0x5416,
	TIOCMBIC = 0x5417, TIOCMSET = 0x5418, TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A,
	// FIONREAD and TIOCINQ are one number, so a switch can have a case for only one of them.
	FIONREAD = 0x541B, TIOCINQ = 0x541B, TIOCLINUX = 0x541C, TIOCCONS = 0x541D,
	TIOCGSERIAL = 0x541E, TIOCSSERIAL = 0x541F, TIOCPKT = 0x5420, FIONBIO = 0x5421,
	TIOCNOTTY = 0x5422, TIOCSETD = 0x5423, TIOCGETD = 0x5424, TCSBRKP = 0x5425,
	// These numbers encode a direction in the top bits and the argument size below it: 0x2C is 44,
	// the size of termios. A change to that record would change the numbers that user programs
	// have compiled in.
	TIOCSBRK = 0x5427, TIOCCBRK = 0x5428, TIOCGSID = 0x5429, TCGETS2 = 0x802C542A,
	TCSETS2 = 0x402C542B, TCSETSW2 = 0x402C542C, TCSETSF2 = 0x402C542D,
	TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431, TIOCSERGETLSR = 0x5459,
	TIOCMIWAIT = 0x545C, TIOCGICOUNT = 0x545D, TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457,
};
constexpr u32 TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
	TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
	TIOCM_LOOP = 0x8000;
// Separate bits, so one status byte can report several events at once, for example 0x03 for a
// flush of both directions.
constexpr u8 TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02, TIOCPKT_STOP = 0x04,
	TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10, TIOCPKT_DOSTOP = 0x20;
// An ioctl layer did not recognise the request; the next one is tried.


// ---- driver records -------------------------------------------------------
constexpr int TTY_MAGIC = 0x5401, TTY_DRIVER_MAGIC = 0x5402, TTY_LDISC_MAGIC = 0x5403;
constexpr u16 TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3,
	TTY_DRIVER_TYPE_PTY = 4;
// A subtype has meaning only together with the driver type: a normal serial driver and a pty
// master both have subtype 1.
constexpr u16 SERIAL_TYPE_NORMAL = 1, PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;
// These are masks for tty_driver::flags, unlike the TTY_ values for tty::flags further down, which
// are bit numbers.
constexpr int TTY_DRIVER_INSTALLED = 0x01, TTY_DRIVER_RESET_TERMIOS = 0x02,
	TTY_DRIVER_REAL_RAW = 0x04, TTY_DRIVER_DYNAMIC_DEV = 0x08, TTY_DRIVER_DEVPTS_MEM = 0x10,
	TTY_DRIVER_HARDWARE_BREAK = 0x20;

struct tty_driver_ops {
	tty* (*lookup)(tty_driver*, inode*, int idx);
	int (*install)(tty_driver*, tty*);
	void (*remove)(tty_driver*, tty*);
	int (*open)(tty*, file*);
	void (*close)(tty*, file*);
	void (*shutdown)(tty*);
	// Takes a kernel address, so user data must have been copied in before it gets here.
	int (*write)(tty*, const u8*, int);
	int (*put_char)(tty*, u8);
	void (*flush_chars)(tty*);
	int (*write_room)(tty*);
	int (*chars_in_buffer)(tty*);
	int (*ioctl)(tty*, file*, unsigned, unsigned long);
	long (*compat_ioctl)(tty*, file*, unsigned, unsigned long);
	// Only the previous settings are passed; the new ones are already in the terminal's termios_p,
	// and a driver compares the two to see what changed.
	void (*set_termios)(tty*, termios* old);
	void (*throttle)(tty*);
	void (*unthrottle)(tty*);
	void (*stop)(tty*);
	void (*start)(tty*);
	void (*hangup)(tty*);
	int (*break_ctl)(tty*, int state);
	void (*flush_buffer)(tty*);
	void (*set_ldisc)(tty*);
	void (*wait_until_sent)(tty*, int timeout);
	void (*send_xchar)(tty*, char);
	int (*read_proc)(char*, char**, long, int, int*, void*);
	int (*tiocmget)(tty*, file*);
	// With two masks a caller can change one line without knowing the state of the others: set =
	// TIOCM_DTR and clear = 0 names DTR alone.
	int (*tiocmset)(tty*, file*, unsigned set, unsigned clear);
	int (*resize)(tty*, winsize*);
	int (*set_termiox)(tty*, void*);
};
// 29 pointers of 4 bytes make 116. The check catches an entry added or dropped, but not two
// entries swapped.
static_assert(sizeof(tty_driver_ops) == 29 * sizeof(void*));

struct tty_driver {
	int magic;
	int refcount __guarded_by(preempt_off);
	cdev cdev_rec;
	void* owner;
	const char* driver_name;
	const char* name;
	int name_base;
	int major;
	int minor_start;
	int minor_num;
	int num;
	u16 type, subtype;
	termios init_termios;
	int flags;
	void* proc_entry;
	tty_driver* other;
	tty** ttys;
	termios** termios_table;
	void* termios_locked;
	void* driver_state;
	const tty_driver_ops* ops;
	list_head tty_drivers;
};

// The terminal table's mutex (opens and closes, the open counts) and the
// discipline table's lock (the disciplines' use counts).
extern mutex tty_mutex;
extern spinlock_t tty_ldisc_lock;

// ---- line disciplines -----------------------------------------------------
constexpr int NR_LDISCS = 19;
constexpr int N_TTY = 0;

// One record serves all the terminals that use the discipline, so state for a single terminal
// belongs in the tty record, such as disc_data. The record cannot be const, because its use count
// changes.
struct ldisc_ops {
	int magic;
	const char* name;
	int num;
	int flags;
	int (*open)(tty*);
	void (*close)(tty*);
	void (*flush_buffer)(tty*);
	ssize_t (*chars_in_buffer)(tty*);
	ssize_t (*read)(tty*, file*, user_ptr<u8> buf, size_t);
	// Unlike read, which gets a user pointer, this gets bytes already in kernel memory; the copy
	// from the user is made before the discipline is called.
	ssize_t (*write)(tty*, file*, const u8* buf, size_t);
	int (*ioctl)(tty*, file*, unsigned, unsigned long);
	long (*compat_ioctl)(tty*, file*, unsigned, unsigned long);
	void (*set_termios)(tty*, termios* old);
	unsigned (*poll)(tty*, file*, poll_hook*);
	int (*hangup)(tty*);
	// cp and fp run in parallel: fp[i] is the TTY_NORMAL, TTY_BREAK, TTY_FRAME, TTY_PARITY or
	// TTY_OVERRUN mark for byte cp[i].
	void (*receive_buf)(tty*, const u8* cp, const char* fp, int count);
	void (*write_wakeup)(tty*);
	void* owner;
	int refcount __guarded_by(tty_ldisc_lock);   // terminals using the discipline
};

// A terminal's own link to a shared discipline. The two counts differ: three idle terminals on
// N_TTY account for 3 in ops->refcount, while each terminal's count here stays 0 until a caller
// enters the discipline.
struct tty_ldisc {
	ldisc_ops* ops;
	int refcount __guarded_by(tty_ldisc_lock);   // callers inside the discipline
};

// ---- flip buffers -------------------------------------------------------
constexpr int TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;
constexpr int TTY_BUFFER_LIMIT = 65536;

struct tty_flip_buf {
	tty_flip_buf* next;
	u8* char_buf_ptr;
	u8* flag_buf_ptr;
	// Positions in the order read <= commit <= used <= size. Bytes between commit and used are
	// stored but not yet released to the reader: with used 10, commit 6 and read 4, two bytes can
	// be delivered.
	int used;
	int size;
	int commit;
	int read;
	// Takes no room in sizeof, which covers just the 28-byte header, so an allocation has to add
	// the space for the characters and flags.
	unsigned long data[0];
};

// Buffers are consumed at head and filled at tail. The lock is a spinlock because bytes may be
// queued from contexts that cannot sleep.
struct tty_flip_head {
	delayed_work work;
	spinlock_t lock;
	tty_flip_buf* head;
	tty_flip_buf* tail;
	tty_flip_buf* free;
	int memory_used;
};

// ---- tty ports ------------------------------------------------------------
struct tty_port;
// Both calls take the port rather than a terminal, so they can be made while no terminal is
// attached.
struct tty_port_operations {
	int (*carrier_raised)(tty_port*);
	void (*raise_dtr_rts)(tty_port*);
};
// Masks kept in an unsigned word: ASYNC_INITIALIZED is bit 31 and would be negative in a signed
// int.
constexpr u32 ASYNC_HUP_NOTIFY = 0x1, ASYNC_CLOSING = 0x8000000, ASYNC_NORMAL_ACTIVE = 0x20000000,
	ASYNC_INITIALIZED = 0x80000000u;
// A marker stored in closing_wait, so 65535 cannot be used there as a real waiting time.
constexpr int ASYNC_CLOSING_WAIT_NONE = 65535;

struct tty_port {
	tty* tp;
	const tty_port_operations* ops;
	spinlock_t lock;
	int blocked_open;
	int count __guarded_by(lock);
	waitqueue_head open_wait, close_wait;
	u32 flags;
	// The trailing underscore keeps the member from taking over the type name mutex inside the
	// record; winsize_ in tty does the same.
	mutex mutex_;
	u8* xmit_buf;
	int close_delay;
	int closing_wait;
};

// ---- the terminal ---------------------------------------------------------
// Terminal flag bits.
enum : int { TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3,
	TTY_DO_WRITE_WAKEUP = 5, TTY_PUSH = 6, TTY_CLOSING = 7, TTY_LDISC = 9, TTY_LDISC_CHANGING = 10,
	TTY_HW_COOK_OUT = 14, TTY_HW_COOK_IN = 15, TTY_PTY_LOCK = 16, TTY_NO_WRITE_SPLIT = 17,
	TTY_HUPPED = 18, TTY_FLUSHING = 19, TTY_FLUSHPENDING = 20 };

constexpr int N_TTY_BUF_SIZE = 4096;

struct tty {
	int magic;
	// Counts holders of the record, while count below counts opens. A controlling-terminal
	// reference can keep the record alive after the last open is gone, so count reaching 0 does
	// not by itself mean that the memory may be freed.
	int refcount __guarded_by(preempt_off);
	tty_driver* driver;
	const tty_driver_ops* ops;
	int index;
	tty_ldisc ldisc;
	mutex termios_mutex;
	termios* termios_p;
	termios* termios_locked;
	void* termiox;
	char name[64];
	pid* pgrp;
	pid* session;
	unsigned long flags;
	int count __guarded_by(tty_mutex);   // opens of the terminal
	winsize winsize_;
	// Separate bools rather than bit-fields, so storing one does not rewrite its neighbours and
	// writers of different members cannot undo each other.
	bool stopped, hw_stopped, flow_stopped, packet, low_latency, warned;
	u8 ctrl_status;
	unsigned receive_room;
	tty* link;
	fasync_struct* fasync;
	tty_flip_head buf;
	int alt_speed;
	waitqueue_head write_wait, read_wait;
	work hangup_work, sak_work;
	void* disc_data;
	void* driver_data;
	list_head tty_files __guarded_by(preempt_off);   // open files (file_list_move)
	// N_TTY state.
	unsigned column;
	bool lnext, erasing, raw, real_raw, icanon, closing, echo_overrun;
	u16 minimum_to_wake;
	unsigned long overrun_time;
	int num_overrun;
	// One bit for each byte value, in eight 32-bit words: byte 10 is bit 10 of word 0, and byte
	// 127 is bit 31 of word 3.
	unsigned long process_char_map[256 / (8 * sizeof(unsigned long))];
	u8* read_buf;
	// Positions in a ring of N_TTY_BUF_SIZE bytes. With head 5 and tail 4090 it holds 11 bytes.
	// Equal positions can mean empty or full, and read_cnt tells the two apart.
	int read_head, read_tail;
	int read_cnt __guarded_by(read_lock);
	// One bit for each position of read_buf, 128 words in all; position 4095 is bit 31 of word
	// 127. The array follows N_TTY_BUF_SIZE if that changes.
	unsigned long read_flags[N_TTY_BUF_SIZE / (8 * sizeof(unsigned long))];
	u8* echo_buf;
	unsigned echo_pos;
	unsigned echo_cnt __guarded_by(echo_lock);
	int canon_data;
	unsigned canon_head;
	unsigned canon_column;
	// Taking one of these may sleep, so they are for process context. read_lock and ctrl_lock are
	// spinlocks, and code holding them must not sleep, which rules out a user copy that may fault.
	mutex atomic_read_lock, atomic_write_lock, output_lock, echo_lock;
	spinlock_t read_lock;
	u8* write_buf;
	int write_cnt __guarded_by(atomic_write_lock);
	spinlock_t ctrl_lock;
	tty_port* port;
};

inline termios* tty_termios(tty* tp) { return tp->termios_p; }
// Nothing is checked: termios_p must be set and i must be below NCCS. tty_cc(tp, VMIN) reads
// c_cc[6].
inline u8 tty_cc(const tty* tp, int i) { return tp->termios_p->c_cc[i]; }
// True when at least one bit of f is set, here and in the three tests below. That suits single
// flags; a field such as CSIZE needs a comparison of its masked value, and C_FLAG(tp, CS5) is
// false whatever the size, as CS5 is 0.
inline bool L_FLAG(const tty* tp, u32 f) { return tp->termios_p->c_lflag & f; }
inline bool I_FLAG(const tty* tp, u32 f) { return tp->termios_p->c_iflag & f; }
inline bool O_FLAG(const tty* tp, u32 f) { return tp->termios_p->c_oflag & f; }
inline bool C_FLAG(const tty* tp, u32 f) { return tp->termios_p->c_cflag & f; }

// ---- TTY core -------------------------------------------------------------
extern struct class_* tty_class;   // "tty", created at start-up
extern const file_ops tty_file_ops;
extern const file_ops console_file_ops;
extern const file_ops tty_hungup_file_ops;

// The first step of a driver's life: allocate for a number of lines, fill in the fields, attach
// the operations, then register. The operations must be in place before registration, as opens can
// follow at once.
tty_driver* alloc_tty_driver(int lines);
void tty_set_operations(tty_driver* d, const tty_driver_ops* ops);
[[nodiscard]] int tty_register_driver(tty_driver* d);
int tty_unregister_driver(tty_driver* d);
void put_tty_driver(tty_driver* d);
void tty_driver_kref_put(tty_driver* d);
device* tty_register_device(tty_driver* d, unsigned index, device* parent);
void tty_unregister_device(tty_driver* d, unsigned index);
// A device of the tty class for one number outside any driver's lines.
device* tty_register_device_named(u32 devt, const char* name);
u32 tty_devnum(tty* tp);
// No size is passed, so buf must have room for the whole name; tty::name itself is 64 bytes.
char* tty_name(tty* tp, char* buf);
void tty_kref_get(tty* tp);
void tty_kref_put(tty* tp);
// Called with tty_mutex held, so that finding the line unused and creating its terminal cannot
// interleave with another open of the same line.
tty* tty_init_dev(tty_driver* d, int idx, int first_ok) __must_hold(tty_mutex);
// A fresh terminal record for line idx of d (N_TTY attached, not installed).
tty* tty_alloc_instance_for(tty_driver* d, int idx);
void tty_shutdown(tty* tp);
void tty_free_termios(tty* tp);
tty* get_current_tty();
bool tty_hung_up_p(file* f);
void tty_copy_file_ops(file_ops* dst, const file_ops* src);
int tty_open(inode* ino, file* f);
// An open file onto the terminal's list of open files (with preemption off).
void file_list_move_tty(file* f, tty* tp);
int tty_file_release(inode* ino, file* f);
ssize_t tty_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos);
ssize_t tty_write(file* f, user_ptr<const char> buf, size_t count, loff_t* pos);
// Both arguments travel in registers (eax and edx on i386). A function pointer used to call this
// must have the same attribute, or the arguments are looked for in the wrong place.
[[gnu::regparm(2)]] unsigned tty_poll(file* f, poll_hook* wait);
long tty_ioctl(file* f, unsigned cmd, unsigned long arg);
int tty_fasync(int fd, file* f, int on);
int tty_check_change(tty* tp);
void tty_hangup(tty* tp);
void tty_vhangup(tty* tp);
void tty_hangup_current_ctty();
void tty_detach_session(int on_exit);
void tty_clear_task_ctty(task_struct* p);
pid* tty_get_pgrp(tty* tp);
void do_SAK(tty* tp);
// The secure-attention work itself, and the descriptor test it uses.
void tty_sak_kill(tty* tp);
int tty_sak_open_fd(task_struct* p, tty* tp);
void stop_tty(tty* tp);
void start_tty(tty* tp);
void tty_wakeup(tty* tp);
int tty_put_char(tty* tp, u8 c);
void tty_ldisc_flush(tty* tp);
void tty_write_text(tty* tp, const char* text);
int tty_generic_resize(tty* tp, winsize* ws);
void tty_release_dev(file* f);
int tty_class_setup();
void run_console_initcalls();
// The terminal of an open terminal file (its private data).
inline tty* file_tty(file* f) { return static_cast<tty*>(f->private_data); }
// The terminal the console device is on (driver and line).
tty_driver* console_tty_driver_lookup(int* index);

// ---- termios and mode requests -------------------------------------------
unsigned tty_termios_baud_rate(const termios* t);
unsigned tty_termios_input_baud_rate(const termios* t);
// Takes rates such as 9600, not codes such as B9600. The input rate comes first; both are
// unsigned, so the compiler will not notice a swap.
void tty_termios_encode_baud_rate(termios* t, unsigned ibaud, unsigned obaud);
void tty_encode_baud_rate(tty* tp, unsigned ibaud, unsigned obaud);
unsigned tty_get_baud_rate(tty* tp);
void tty_termios_copy_hw(termios* n, const termios* old);
bool tty_termios_hw_change(const termios* a, const termios* b);
int tty_chars_in_buffer(tty* tp);
int tty_write_room(tty* tp);
void tty_driver_flush_buffer(tty* tp);
void tty_throttle(tty* tp);
void tty_unthrottle(tty* tp);
// The driver's hook takes an int where this takes a long. Both are 32 bits on this kernel, so the
// value passes unchanged.
void tty_wait_until_sent(tty* tp, long timeout);
int tty_mode_ioctl(tty* tp, file* f, unsigned cmd, unsigned long arg);
int n_tty_ioctl_helper(tty* tp, file* f, unsigned cmd, unsigned long arg);
int tty_perform_flush(tty* tp, unsigned long arg);
void tty_change_termios(tty* tp, termios* n);
int tty_send_prio_char(tty* tp, char c);
void tty_termios_recompute_speeds(termios* t);

// ---- disciplines -----------------------------------------------------------
[[nodiscard]] int tty_register_ldisc(int disc, ldisc_ops* ops);
int tty_unregister_ldisc(int disc);
// A reference marks the caller as inside the discipline. Use ld->ops only until the matching
// tty_ldisc_deref, since the terminal may be switched to another discipline after that.
tty_ldisc* tty_ldisc_ref(tty* tp);
tty_ldisc* tty_ldisc_ref_wait(tty* tp);
void tty_ldisc_deref(tty_ldisc* ld);
// Looks the discipline up by number, but the release takes the ops record, so keep out->ops for
// the later call.
int tty_ldisc_acquire(int disc, tty_ldisc* out);
void tty_ldisc_release_num(ldisc_ops* ops);
void tty_ldisc_attach_default(tty* tp);
int tty_ldisc_open_pair(tty* tp, tty* o);
void tty_ldisc_allow(tty* tp);
void tty_ldisc_close_final(tty* tp, tty* o);
int tty_ldisc_switch(tty* tp, int disc);
void tty_ldisc_register_default();
void tty_termios_record_ldisc(tty* tp, int num);
int tty_ldiscs_text(char* buf, int size);
extern ldisc_ops n_tty_ops;
void n_tty_reset(tty* tp);
ssize_t n_tty_chars_ready(tty* tp);

// ---- flip buffers ----------------------------------------------------------
int tty_buffer_request_room(tty* tp, size_t size);
int tty_insert_flip_string(tty* tp, const u8* chars, size_t size);
int tty_insert_flip_string_flags(tty* tp, const u8* chars, const char* flags, size_t size);
// Gives the caller a place in the buffer to write to directly, saving a copy. The bytes must be
// filled in before the push, or the discipline would receive whatever the memory held.
int tty_prepare_flip_string(tty* tp, u8** chars, size_t size);
int tty_prepare_flip_string_flags(tty* tp, u8** chars, char** flags, size_t size);
void tty_flip_buffer_push(tty* tp);
void tty_schedule_flip(tty* tp);
// Commits the tail and schedules the delivery without delay (any context).
void tty_flip_push_now(tty* tp);
void tty_flip_init(tty* tp);
void tty_flip_free_all(tty* tp);
void tty_flip_flush(tty* tp);
void tty_flip_work_deliver(work* w);
inline int tty_insert_flip_char(tty* tp, u8 ch, char flag)
{
	// Passes the addresses of the two parameters, which last only until the return, so the callee
	// has to copy them. A byte of 0 with TTY_BREAK queues a break; it reaches the discipline after
	// a push.
	return tty_insert_flip_string_flags(tp, &ch, &flag, 1);
}

// ---- ports -----------------------------------------------------------------
void tty_port_init(tty_port* port);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);
tty* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty* tp);
void tty_port_hangup(tty_port* port);
bool tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
int tty_port_block_til_ready(tty_port* port, tty* tp, file* f);
// Closing is split in two so that a driver can shut its hardware down between this call and
// tty_port_close_end.
int tty_port_close_start(tty_port* port, tty* tp, file* f);
void tty_port_close_end(tty_port* port, tty* tp);

// ---- devpts ----------------------------------------------------------------
[[nodiscard]] int devpts_alloc_index(inode* ptmx_inode);
void devpts_release_index(inode* ptmx_inode, int idx);
[[nodiscard]] int devpts_add_pty_node(inode* ptmx_inode, tty* tp);
void devpts_remove_pty_node(tty* tp);
tty* devpts_inode_tty(inode* ino, int number);
// The kernel's own mount of the one devpts instance.
vfsmount* devpts_mount();
extern int pty_limit;
extern int pty_count;

// ---- job control seam --------------------------------------------------------
// The calling process's session and group relations the terminal layer
// needs (drivers/char/tty_jobctl.cpp).
tty* task_ctty(task_struct* p);
void task_set_ctty(task_struct* p, tty* tp);
// A new process's signal record names its parent's controlling terminal
// and holds a reference on it, as every other holder of the terminal does;
// the record's last user drops it.
void tty_ctty_inherit(task_struct* child, task_struct* parent);
void tty_signal_release(signal_group* s);
pid* task_old_pgrp(task_struct* p);
void task_set_old_pgrp(task_struct* p, pid* pg);
bool task_session_leader(task_struct* p);
pid* task_pgrp_pid(task_struct* p);
pid* task_session_pid(task_struct* p);
// Every process of a session.
void tty_for_each_session_task(pid* session, void (*fn)(task_struct*, void*), void* data);
// Signal sending and group tests (the signal code's).
int kill_pgrp(pid* pg, int sig, int priv);
int kill_pid(pid* p, int sig, int priv);
bool current_pgrp_is_orphaned();
bool tty_current_sig_ignored_or_blocked(int sig);
pid* pgrp_session_get(pid* pg);
// Signal numbers the terminal layer sends (kept apart from the signal
// code's own names).
namespace ttysig {
constexpr int HUP = 1, INT = 2, QUIT = 3, KILL = 9, CONT = 18, TSTP = 20, TTIN = 21, TTOU = 22,
	WINCH = 28, IO = 29;
}
void tty_kill_fasync(tty* tp, int band_out);
// Poll mask bits the terminal layer reports.
constexpr unsigned TTY_POLLIN = 0x1, TTY_POLLPRI = 0x2, TTY_POLLOUT = 0x4, TTY_POLLERR = 0x8,
	TTY_POLLHUP = 0x10, TTY_POLLRDNORM = 0x40, TTY_POLLWRNORM = 0x100;

// What the process code asks of the terminal layer: a session leader that
// exits drops its terminal, setsid clears the caller's, and /proc lists
// the registered drivers.
void tty_disassociate_on_exit();
void proc_clear_tty(task_struct* p);
// The live list rather than a copy, linked through tty_driver::tty_drivers, so a walk must not
// overlap a driver being registered or removed.
list_head* tty_driver_list();
