// The non-cryptographic pseudo-random generator (combined Tausworthe, taus88).
#pragma once
#include <zuvex/types.h>

struct rnd_state {
	u32 s1, s2, s3;
};

// Advances a given state and returns its next output.
u32 prandom32(rnd_state* state);
// Seeds a state from three words, each raised to the generator's minimum.
void prandom32_seed(rnd_state* state, u32 s1, u32 s2, u32 s3);

// The processor's generator.
extern rnd_state random32_state;
[[nodiscard]] u32 random32();
void srandom32(u32 entropy);

// The entropy pools (drivers/char/random.cpp): noise in, hashed bytes out.
struct file;
struct file_ops;
struct gendisk;
void add_input_randomness(unsigned type, unsigned code, unsigned value);
void random_mix_irq_event(int irq);
void random_irq_state_alloc(int irq);
// A disk's completions are timed on its own state (gendisk::entropy), made
// when the disk is allocated; a disk without one adds nothing.
void random_mix_disk_event(gendisk* disk);
void random_disk_state_alloc(gendisk* disk);
void get_random_bytes(void* buf, int nbytes);
void generate_random_uuid(unsigned char uuid[16]);
[[nodiscard]] u32 get_hashed_random_int();
unsigned long random_page_in_range(unsigned long start, unsigned long end, unsigned long len);
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u32 secure_tcpv4_isn(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ipv4_ident(u32 daddr);
void secure_seq_rekey();
extern const file_ops random_fops;
extern const file_ops urandom_fops;
// The devices' control calls and readiness, for the ioctl and poll paths.
long random_ioctl(file* f, unsigned cmd, unsigned long arg);
unsigned random_poll_mask();
// The input pool's entropy estimate in bits, and the tunables.
int random_entropy_avail();
void random_credit_input(int bits);
extern int random_read_wakeup_thresh, random_write_wakeup_thresh;
constexpr unsigned RNDGETENTCNT = 0x80045200, RNDADDTOENTCNT = 0x40045201, RNDADDENTROPY = 0x40085203,
	RNDZAPENTCNT = 0x5204, RNDCLEARPOOL = 0x5206;
void random_uuid_text(char out[37], bool boot_id);
void random_uuid_bytes(unsigned char u[16], bool boot_id);
