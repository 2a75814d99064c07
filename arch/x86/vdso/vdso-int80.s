# The vDSO whose system-call entry is int $0x80.
	.include "vdso-sigreturn.s"
	.include "vdso-note.s"
	.text
	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
__kernel_vsyscall:
	.cfi_startproc
	int $0x80
	ret
	.cfi_endproc
	.size __kernel_vsyscall, . - __kernel_vsyscall
