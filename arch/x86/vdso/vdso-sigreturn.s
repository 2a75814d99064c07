# The signal-return trampolines at 0x400 and 0x410, the same in both
# images, with call-frame information that lets an unwinder step from a
# handler into the interrupted code: the rules read the registers out of
# the signal context the frame holds, and the "S" augmentation tells the
# unwinder not to subtract one from the interrupted instruction address.
# Each range starts one byte early, because an unwinder looks up a
# handler's return address minus one.
	.text
	.globl __kernel_sigreturn, __kernel_rt_sigreturn
	.type __kernel_sigreturn, @function
__kernel_sigreturn:
.Lsigreturn_start:
	popl %eax		# the signal number; ESP then points at the context
.Lsigreturn_popped:
	movl $119, %eax
	int $0x80
.Lsigreturn_end:
	nop
	.size __kernel_sigreturn, . - __kernel_sigreturn
	.balign 16, 0x90
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
.Lrt_sigreturn_start:
	movl $173, %eax
	int $0x80
.Lrt_sigreturn_end:
	nop
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn
	.balign 16, 0x90

# DWARF register numbers: EAX 0, ECX 1, EDX 2, EBX 3, EBP 5, ESI 6, EDI 7,
# EIP 8; ESP is register 4 (DW_OP_breg4 = 0x74).
.macro cfa_word_at off			# CFA = the word at ESP + off
	.byte 0x0f			# DW_CFA_def_cfa_expression
	.uleb128 .Lce\@ - .Lcs\@
.Lcs\@:
	.byte 0x74
	.sleb128 \off
	.byte 0x06			# DW_OP_deref
.Lce\@:
.endm
.macro reg_at reg, off			# register saved at ESP + off
	.byte 0x10			# DW_CFA_expression
	.uleb128 \reg
	.uleb128 .Lre\@ - .Lrs\@
.Lrs\@:
	.byte 0x74
	.sleb128 \off
.Lre\@:
.endm
# The signal context at ESP + sc: gs fs es ds edi esi ebp esp ebx edx ecx
# eax trapno err eip, four bytes each.
.macro context_rules sc
	cfa_word_at \sc + 28
	reg_at 0, \sc + 44
	reg_at 1, \sc + 40
	reg_at 2, \sc + 36
	reg_at 3, \sc + 32
	reg_at 5, \sc + 24
	reg_at 6, \sc + 20
	reg_at 7, \sc + 16
	reg_at 8, \sc + 56
.endm

	.section .eh_frame, "a", @progbits
.Lsig_cie:
	.long .Lsig_cie_end - .Lsig_cie_id
.Lsig_cie_id:
	.long 0				# a CIE
	.byte 1				# version
	.asciz "zRS"
	.uleb128 1			# code alignment
	.sleb128 -4			# data alignment
	.byte 8				# return address: EIP
	.uleb128 1			# augmentation data: the pointer encoding
	.byte 0x1b			# pc-relative signed 4-byte
	.balign 4, 0
.Lsig_cie_end:

	.long .Lsig_fde_end - .Lsig_fde_cie
.Lsig_fde_cie:
	.long .Lsig_fde_cie - .Lsig_cie
	.long .Lsigreturn_start - 1 - .
	.long .Lsigreturn_end - .Lsigreturn_start + 1
	.uleb128 0
	context_rules 4			# the signal number still on the stack
	.byte 0x40 + (.Lsigreturn_popped - .Lsigreturn_start + 1)	# DW_CFA_advance_loc
	context_rules 0
	.balign 4, 0
.Lsig_fde_end:

	.long .Lrt_fde_end - .Lrt_fde_cie
.Lrt_fde_cie:
	.long .Lrt_fde_cie - .Lsig_cie
	.long .Lrt_sigreturn_start - 1 - .
	.long .Lrt_sigreturn_end - .Lrt_sigreturn_start + 1
	.uleb128 0
	context_rules 160		# signal number, two pointers, siginfo, then the context's head
	.balign 4, 0
.Lrt_fde_end:
	.text
