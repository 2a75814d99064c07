// Sequence counters: lock-free readers that retry when a writer ran.
//
// One processor: a writer only needs interrupts off so that no reader on
// this processor runs in the middle of its update.
#pragma once
#include <asm/irqflags.h>
#include <zuvex/compiler.h>

struct seq_counter {
	volatile unsigned sequence;
};

inline unsigned read_seqbegin(const seq_counter* s)
{
	for (;;) {
		unsigned v = s->sequence;
		barrier();
		if (!(v & 1))
			return v;
		asm volatile("pause");
	}
}

inline bool read_seqretry(const seq_counter* s, unsigned start)
{
	barrier();
	return s->sequence != start;
}

// The caller has interrupts disabled.
inline void write_seqcount_begin(seq_counter* s)
{
	s->sequence = s->sequence + 1;
	barrier();
}
inline void write_seqcount_end(seq_counter* s)
{
	barrier();
	s->sequence = s->sequence + 1;
}

[[nodiscard]] inline unsigned long write_seqlock_irqsave(seq_counter* s)
{
	unsigned long flags = local_irq_save();
	write_seqcount_begin(s);
	return flags;
}
inline void write_sequnlock_irqrestore(seq_counter* s, unsigned long flags)
{
	write_seqcount_end(s);
	local_irq_restore(flags);
}
