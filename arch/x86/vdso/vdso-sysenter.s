# The vDSO whose system-call entry is SYSENTER; the kernel returns to the
# instruction after the jump (offset 0x430), and a call restarted through
# the IRET path backs up two bytes onto the jump and enters again.
	.text
	.globl __kernel_sigreturn, __kernel_rt_sigreturn, __kernel_vsyscall
	.type __kernel_sigreturn, @function
__kernel_sigreturn:
	popl %eax
	movl $119, %eax
	int $0x80
	.size __kernel_sigreturn, . - __kernel_sigreturn
	.balign 16, 0x90
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	movl $173, %eax
	int $0x80
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn
	.balign 16, 0x90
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
	.section .note, "a"
	.balign 4
	.long 6, 4, 0
	.asciz "Zuvex"
	.balign 4
	.long 0x00000100
