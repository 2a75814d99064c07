// /proc/crypto: one block per listed algorithm, in list order.
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/module.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include "internal.h"

namespace {

// Takes the list semaphore for reading and keeps it through the c_next and c_show calls that
// follow, until c_stop. The seq_file core calls stop even when start finds no entry, so the two
// stay balanced.
void* c_start(seq_stream*, loff_t* pos) __no_lock_analysis
{
	down_read(&crypto_alg_sem);
	// `*pos` counts entries and is no pointer: the semaphore is dropped between reads, so a list
	// changed meanwhile can make a reader miss or repeat an entry.
	return seq_list_start(&crypto_alg_list, *pos);
}

void* c_next(seq_stream*, void* p, loff_t* pos)
{
	return seq_list_next(p, &crypto_alg_list, pos);
}

void c_stop(seq_stream*, void*) __no_lock_analysis
{
	up_read(&crypto_alg_sem);
}

int c_show(seq_stream* m, void* p)
{
	crypto_alg* alg = list_entry(static_cast<list_head*>(p), &crypto_alg::cra_list);
	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	// An algorithm without a module is listed as belonging to the kernel itself.
	seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
	// Larvals are sorted out first: they are placeholders, so neither a type's show hook nor the
	// per-type fields are consulted for them.
	if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
	} else if (alg->cra_type && alg->cra_type->show) {
		// A type with its own show hook prints its lines in place of the generic ones below.
		alg->cra_type->show(m, alg);
	} else {
		switch (alg->cra_flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
		case CRYPTO_ALG_TYPE_CIPHER:
			seq_printf(m, "type         : cipher\n");
			seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
			seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
			seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
			break;
		case CRYPTO_ALG_TYPE_DIGEST:
			seq_printf(m, "type         : digest\n");
			seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
			seq_printf(m, "digestsize   : %u\n", alg->cra_u.digest.dia_digestsize);
			break;
		case CRYPTO_ALG_TYPE_COMPRESS:
			seq_printf(m, "type         : compression\n");
			break;
		default:
			seq_printf(m, "type         : unknown\n");
			break;
		}
	}
	// The blank line ends the block and separates it from the next.
	seq_putc(m, '\n');
	return 0;
}

const seq_ops crypto_seq_ops = { .start = c_start, .stop = c_stop, .next = c_next, .show = c_show };

int crypto_info_open(inode*, file* f)
{
	return seq_open(f, &crypto_seq_ops);
}

const file_ops proc_crypto_ops = { .llseek = seq_lseek, .read = seq_read, .open = crypto_info_open,
	.release = seq_release };

int crypto_init_proc()
{
	(void)proc_create("crypto", 0444, nullptr, &proc_crypto_ops);
	return 0;
}

} // namespace

device_initcall(crypto_init_proc);
