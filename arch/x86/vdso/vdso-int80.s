# The vDSO whose system-call entry is int $0x80.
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
	int $0x80
	ret
	.cfi_endproc
	.size __kernel_vsyscall, . - __kernel_vsyscall
	.section .note, "a"
	.balign 4
	.long 6, 4, 0
	.asciz "Zuvex"
	.balign 4
	.long 0x00000100
