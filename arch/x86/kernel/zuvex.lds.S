/* Zuvex image layout: linked at the kernel base (PAGE_OFFSET) + physical,
 * loaded at 1 MiB.  The build runs this file through the preprocessor, which
 * takes both addresses from the generated <asm-offsets.h>. */
#include <asm-offsets.h>
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(boot_entry_32)

PAGE_OFFSET = __PAGE_OFFSET;

/* One loadable segment for everything the file holds, so that the file is
 * a flat copy of physical memory from 1 MiB (the loader copies it so). */
PHDRS
{
	image PT_LOAD FLAGS(7);
	bss PT_LOAD FLAGS(6);
}

SECTIONS
{
	. = PAGE_OFFSET + __KERNEL_PHYS_START;
	_text = .;
	/* boot_entry_32 must sit at physical 0x100000.  The multiboot header
	 * and loader shim follow; the shim runs at physical addresses and
	 * refers to nothing by absolute address but constants. */
	.text.head : AT(ADDR(.text.head) - PAGE_OFFSET) {
		KEEP(*(.text.head))
		. = ALIGN(16);
		KEEP(*(.multiboot))
		*(.loader.text)
	} :image

	.text ALIGN(16) : AT(ADDR(.text) - PAGE_OFFSET) {
		*(.text.hot .text.hot.*)
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		*(.text .text.* .text.unlikely .text.unlikely.*)
		*(.altinstr_replacement)
		*(.fixup)
	}
	_etext = .;

	.rodata ALIGN(PAGE_SIZE) : AT(ADDR(.rodata) - PAGE_OFFSET) {
		*(.rodata .rodata.*)
	}
	__ex_table ALIGN(4) : AT(ADDR(__ex_table) - PAGE_OFFSET) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}
	__bug_table ALIGN(4) : AT(ADDR(__bug_table) - PAGE_OFFSET) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	}
	__param ALIGN(4) : AT(ADDR(__param) - PAGE_OFFSET) {
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	}
	.altinstructions ALIGN(4) : AT(ADDR(.altinstructions) - PAGE_OFFSET) {
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
	}
	/* Exported symbols and their CRCs, one table pair per kind. */
	__ksymtab ALIGN(4) : AT(ADDR(__ksymtab) - PAGE_OFFSET) {
		__start___ksymtab = .;
		KEEP(*(__ksymtab))
		__stop___ksymtab = .;
	}
	__kcrctab ALIGN(4) : AT(ADDR(__kcrctab) - PAGE_OFFSET) {
		__start___kcrctab = .;
		KEEP(*(__kcrctab))
		__stop___kcrctab = .;
	}
	__ksymtab_gpl ALIGN(4) : AT(ADDR(__ksymtab_gpl) - PAGE_OFFSET) {
		__start___ksymtab_gpl = .;
		KEEP(*(__ksymtab_gpl))
		__stop___ksymtab_gpl = .;
	}
	__kcrctab_gpl ALIGN(4) : AT(ADDR(__kcrctab_gpl) - PAGE_OFFSET) {
		__start___kcrctab_gpl = .;
		KEEP(*(__kcrctab_gpl))
		__stop___kcrctab_gpl = .;
	}
	__ksymtab_gpl_future ALIGN(4) : AT(ADDR(__ksymtab_gpl_future) - PAGE_OFFSET) {
		__start___ksymtab_gpl_future = .;
		KEEP(*(__ksymtab_gpl_future))
		__stop___ksymtab_gpl_future = .;
	}
	__kcrctab_gpl_future ALIGN(4) : AT(ADDR(__kcrctab_gpl_future) - PAGE_OFFSET) {
		__start___kcrctab_gpl_future = .;
		KEEP(*(__kcrctab_gpl_future))
		__stop___kcrctab_gpl_future = .;
	}
	__ksymtab_unused ALIGN(4) : AT(ADDR(__ksymtab_unused) - PAGE_OFFSET) {
		__start___ksymtab_unused = .;
		KEEP(*(__ksymtab_unused))
		__stop___ksymtab_unused = .;
	}
	__kcrctab_unused ALIGN(4) : AT(ADDR(__kcrctab_unused) - PAGE_OFFSET) {
		__start___kcrctab_unused = .;
		KEEP(*(__kcrctab_unused))
		__stop___kcrctab_unused = .;
	}
	__ksymtab_unused_gpl ALIGN(4) : AT(ADDR(__ksymtab_unused_gpl) - PAGE_OFFSET) {
		__start___ksymtab_unused_gpl = .;
		KEEP(*(__ksymtab_unused_gpl))
		__stop___ksymtab_unused_gpl = .;
	}
	__kcrctab_unused_gpl ALIGN(4) : AT(ADDR(__kcrctab_unused_gpl) - PAGE_OFFSET) {
		__start___kcrctab_unused_gpl = .;
		KEEP(*(__kcrctab_unused_gpl))
		__stop___kcrctab_unused_gpl = .;
	}
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - PAGE_OFFSET) {
		KEEP(*(__ksymtab_strings))
	}
	.ktest_suites ALIGN(4) : AT(ADDR(.ktest_suites) - PAGE_OFFSET) {
		__ktest_suites_start = .;
		KEEP(*(.ktest_suites))
		__ktest_suites_end = .;
	}
	/* The build id, which /sys/kernel/notes shows; other notes go. */
	.notes ALIGN(4) : AT(ADDR(.notes) - PAGE_OFFSET) {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	}
	.ksymtab ALIGN(4) : AT(ADDR(.ksymtab) - PAGE_OFFSET) {
		KEEP(*(.ksymtab))
	}
	_erodata = .;

	.data ALIGN(THREAD_SIZE) : AT(ADDR(.data) - PAGE_OFFSET) {
		_sdata = .;
		*(.data..init_task)
		*(.data..page_aligned)
		*(.data .data.*)
	}
	_edata = .;

	/* Start-up code and data: freed once the init thread has finished. */
	. = ALIGN(PAGE_SIZE);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - PAGE_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	.init.data ALIGN(16) : AT(ADDR(.init.data) - PAGE_OFFSET) {
		*(.init.data .init.data.* .init.rodata .init.rodata.*)
		. = ALIGN(4);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcall0.init))
		__early_initcall_end = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall2.init)) KEEP(*(.initcall3.init))
		KEEP(*(.initcall4.init)) KEEP(*(.initcall5.init)) KEEP(*(.initcall6.init))
		KEEP(*(.initcall7.init)) KEEP(*(.initcall8.init)) KEEP(*(.initcall9.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		__init_array_start = .;
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
		__init_array_end = .;
	}
	. = ALIGN(PAGE_SIZE);
	__init_end = .;

	/* kernel_page_dir must be the first page of bss, fixmap_page_table the
	 * second (the entry code finds them there). */
	.bss ALIGN(PAGE_SIZE) : AT(ADDR(.bss) - PAGE_OFFSET) {
		__bss_start = .;
		*(.bss..page_dir)
		*(.bss..fixmap)
		*(.bss..page_aligned)
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	} :bss
	. = ALIGN(PAGE_SIZE);
	_end = .;

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .note .note.* .comment .fini_array .dtors .exit.text)
		*(.discard .discard.*)
	}
}

ASSERT(__init_array_end == __init_array_start, "global constructors are not allowed")
ASSERT(LOADADDR(.text.head) == __KERNEL_PHYS_START, "boot_entry_32 must be loaded at 1 MiB")
ASSERT((ADDR(.data) & (THREAD_SIZE - 1)) == 0, "the boot stack must be 8 KiB aligned")
