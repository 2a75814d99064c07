/* Program entry: the kernel leaves argc at the stack pointer, then the
 * argument pointers, a null word, the environment pointers, a null word
 * and the auxiliary vector. */
	.text
	.globl _start
_start:
	xorl %ebp, %ebp
	movl %esp, zrt_initial_sp
	movl (%esp), %eax
	leal 4(%esp), %ecx
	leal 8(%esp, %eax, 4), %edx
	andl $-16, %esp
	subl $4, %esp
	pushl %edx
	pushl %ecx
	pushl %eax
	call zrt_start_main
1:	hlt
	jmp 1b

	.section .note.GNU-stack, "", @progbits
