// Combined Tausworthe generator (L'Ecuyer's taus88): three 32-bit LFSR
// components; each needs a minimum seed (s1 >= 2, s2 >= 8, s3 >= 16 after
// the low bits are masked) or it degenerates to zero.
#include <zuvex/init.h>
#include <asm/irqflags.h>
#include <zuvex/jiffies.h>
#include <zuvex/random.h>

// The entropy pool arrives with the character devices.

// Valid until the start-up seeding runs.
rnd_state random32_state = { 1, 7, 15 };

namespace {

constexpr u32 seeded(u32 x, u32 m) { return x < m ? x + m : x; }

constexpr u32 taus(u32 s, unsigned a, unsigned b, u32 c, unsigned d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

} // namespace

u32 prandom32(rnd_state* st)
{
	st->s1 = taus(st->s1, 13, 19, 0xFFFFFFFE, 12);
	st->s2 = taus(st->s2, 2, 25, 0xFFFFFFF8, 4);
	st->s3 = taus(st->s3, 3, 11, 0xFFFFFFF0, 17);
	return st->s1 ^ st->s2 ^ st->s3;
}

void prandom32_seed(rnd_state* st, u32 s1, u32 s2, u32 s3)
{
	st->s1 = seeded(s1, 1);
	st->s2 = seeded(s2, 7);
	st->s3 = seeded(s3, 15);
}

u32 random32()
{
	// One state for the processor: no preemption between read and write.
	irq_save_guard guard;
	return prandom32(&random32_state);
}

void srandom32(u32 entropy)
{
	irq_save_guard guard;
	random32_state.s1 ^= entropy;
	if (!random32_state.s1)
		random32_state.s1 = 1;
}

namespace {

int __init random32_init()
{
	rnd_state* st = &random32_state;
	u32 s1 = seeded(static_cast<u32>(jiffies) * 69069, 1);
	u32 s2 = seeded(s1 * 69069, 7);
	u32 s3 = seeded(s2 * 69069, 15);
	prandom32_seed(st, s1, s2, s3);
	for (int i = 0; i < 6; i++)
		(void)prandom32(st);
	return 0;
}
core_initcall(random32_init);

int __init random32_reseed()
{
	u32 seeds[3];
	get_random_bytes(seeds, sizeof(seeds));
	irq_save_guard guard;
	prandom32_seed(&random32_state, seeds[0], seeds[1], seeds[2]);
	(void)prandom32(&random32_state);
	return 0;
}
late_initcall(random32_reseed);

} // namespace
