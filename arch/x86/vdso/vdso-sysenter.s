# The vDSO whose system-call entry is SYSENTER; the kernel returns to the
# instruction after the jump (offset 0x430), and a call restarted through
# the IRET path backs up two bytes onto the jump and enters again.
	.include "vdso-sigreturn.s"
	.include "vdso-note.s"
	.text
	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
__kernel_vsyscall:
	.cfi_startproc
	pushl %ecx
	.cfi_adjust_cfa_offset 4
	pushl %edx
	.cfi_adjust_cfa_offset 4
	pushl %ebp
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset %ebp, 0
1:	movl %esp, %ebp
	sysenter
	.rept 7
	nop
	.endr
	jmp 1b
	popl %ebp
	.cfi_adjust_cfa_offset -4
	.cfi_restore %ebp
	popl %edx
	.cfi_adjust_cfa_offset -4
	popl %ecx
	.cfi_adjust_cfa_offset -4
	ret
	.cfi_endproc
	.size __kernel_vsyscall, . - __kernel_vsyscall
