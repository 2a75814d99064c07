// The 16-bit stack return fix-up (arch/x86/kernel/espfix.cpp), used by the
// return path of the entry code.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/types.h>

constexpr unsigned ESPFIX_GDT_ENTRY = 26;
constexpr unsigned long ESPFIX_ALIGN = 8192;

// Rewrites GDT entry 26 so that ESPFIX_SS:result addresses kernel_sp and
// result has user_sp's upper half and kernel_sp's lower half.
asmlinkage unsigned long espfix_descriptor_patch(unsigned long user_sp, unsigned long kernel_sp);
// The base entry 26 holds now.
unsigned long espfix_segment_base();
