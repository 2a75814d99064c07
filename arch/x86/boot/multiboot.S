/*
 * Loader shim: QEMU's -kernel speaks multiboot, the kernel expects a boot
 * parameter page in ESI.  The multiboot header (with the a.out kludge, so
 * QEMU loads the image at 1 MiB as it is) points QEMU at the shim below,
 * which translates the multiboot information into a boot parameter page
 * and enters the kernel at 0x100000.  It runs at physical addresses, so it
 * uses no absolute address of its own.
 */
#include <asm-offsets.h>

#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00010003             /* page-aligned modules, memory info, kludge */
#define MB_BOOT_MAGIC 0x2BADB002

#define BOOT_PAGE 0x7000
#define BOOT_CMDLINE 0x8000
/* Room behind the image for the early page tables, so that QEMU puts its
 * command line, module list and modules past them. */
#define PGTABLE_ROOM 0x10000

	.section .multiboot, "a"
	.align 4
multiboot_header:
	.long MB_MAGIC
	.long MB_FLAGS
	.long -(MB_MAGIC + MB_FLAGS)
	.long multiboot_header - __PAGE_OFFSET
	.long __KERNEL_PHYS_START
	.long __bss_start - __PAGE_OFFSET
	.long _end - __PAGE_OFFSET + PGTABLE_ROOM
	.long loader_shim - __PAGE_OFFSET

	.section .loader.text, "ax"
	.code32
loader_shim:
	cli
	cld
	cmpl $MB_BOOT_MAGIC, %eax
	jne 9f
	movl $BOOT_PAGE, %edi
	xorl %eax, %eax
	movl $((BOOT_PARAM_SIZE + COMMAND_LINE_SIZE) / 4), %ecx
	rep stosl
	movl (%ebx), %edx               /* multiboot flags */

	testl $0x1, %edx                /* mem_upper: the e801 and 88 sizes */
	jz 1f
	movl 8(%ebx), %eax
	movl %eax, BOOT_PAGE + BP_ALT_MEM_K
	cmpl $0xffff, %eax
	jbe 0f
	movl $0xffff, %eax
0:	movw %ax, BOOT_PAGE + BP_EXT_MEM_K
1:
	testl $0x4, %edx                /* command line: skip the kernel's path */
	jz 4f
	movl 16(%ebx), %esi
2:	movb (%esi), %al
	testb %al, %al
	jz 3f
	cmpb $' ', %al
	je 3f
	incl %esi
	jmp 2b
3:	cmpb $' ', (%esi)
	jne 0f
	incl %esi
	jmp 3b
0:	movl $BOOT_CMDLINE, %edi
	movl $(COMMAND_LINE_SIZE - 1), %ecx
0:	lodsb
	testb %al, %al
	jz 0f
	stosb
	loop 0b
0:	movl $BOOT_CMDLINE, BOOT_PAGE + BP_CMDLINE_PTR
4:
	testl $0x8, %edx                /* the first module is the RAM disk */
	jz 5f
	cmpl $0, 20(%ebx)
	je 5f
	movl 24(%ebx), %esi
	movl (%esi), %eax
	movl %eax, BOOT_PAGE + BP_RAMDISK_IMAGE
	movl 4(%esi), %ecx
	subl %eax, %ecx
	movl %ecx, BOOT_PAGE + BP_RAMDISK_SIZE
5:
	testl $0x40, %edx               /* memory map: entries are e820 records */
	jz 7f                           /* behind a size word */
	movl 48(%ebx), %esi
	movl 44(%ebx), %ecx
	addl %esi, %ecx
	movl $(BOOT_PAGE + BP_E820_MAP), %edi
	xorl %ebp, %ebp
6:	cmpl %ecx, %esi
	jae 0f
	cmpl $E820MAX, %ebp
	jae 0f
	movl (%esi), %eax
	pushl %esi
	pushl %ecx
	addl $4, %esi
	movl $(E820_ENTRY_SIZE / 4), %ecx
	rep movsl
	popl %ecx
	popl %esi
	leal 4(%esi, %eax), %esi
	incl %ebp
	jmp 6b
0:	movl %ebp, %eax
	movb %al, BOOT_PAGE + BP_E820_ENTRIES
7:
	movw $0x020a, BOOT_PAGE + BP_VERSION    /* boot protocol version */
	movb $0xff, BOOT_PAGE + BP_LOADER_TYPE  /* loader type: an unregistered loader */
	movl $BOOT_PAGE, %esi
	movl $__KERNEL_PHYS_START, %eax
	jmp *%eax
9:
	hlt
	jmp 9b
