// The vendor set-up hooks of the processor identification (common.cpp
// holds the vendor table that names them).  Each reads and writes the
// processor only through `cpu_registers`.
#pragma once
#include <asm/processor.h>

// Cyrix and NSC (cyrix.cpp).
void cyrix_identify(x86_cpu_info* c);
void cyrix_early(x86_cpu_info* c);
void cyrix_init(x86_cpu_info* c);
void nsc_init(x86_cpu_info* c);

// Centaur / IDT / VIA (centaur.cpp).
void centaur_early(x86_cpu_info* c);
void centaur_init(x86_cpu_info* c);

// Transmeta (transmeta.cpp).
void transmeta_early(x86_cpu_info* c);
void transmeta_init(x86_cpu_info* c);
