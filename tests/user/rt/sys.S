/* System-call entry points of the runtime. */
	.text
/* long zsys(nr, a, b, c, d, e, f) */
	.globl zsys
zsys:
	pushl %ebx
	pushl %esi
	pushl %edi
	pushl %ebp
	movl 20(%esp), %eax
	movl 24(%esp), %ebx
	movl 28(%esp), %ecx
	movl 32(%esp), %edx
	movl 36(%esp), %esi
	movl 40(%esp), %edi
	movl 44(%esp), %ebp
	int $0x80
	popl %ebp
	popl %edi
	popl %esi
	popl %ebx
	ret

/* vfork: the child runs on the parent's stack until it execs or exits,
 * so the return address must not live only on the stack. */
	.globl z_vfork
z_vfork:
	popl %ecx
	movl $190, %eax
	int $0x80
	pushl %ecx
	ret

/* z_clone(flags, stack_top, ptid, tls, ctid, fn, arg): the child starts
 * on its own stack with fn and arg placed there beforehand. */
	.globl z_clone
z_clone:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 20(%esp), %ecx        /* child stack */
	movl 36(%esp), %eax        /* fn */
	movl 40(%esp), %edx        /* arg */
	subl $8, %ecx
	movl %eax, 0(%ecx)
	movl %edx, 4(%ecx)
	movl 16(%esp), %ebx        /* flags */
	movl 24(%esp), %edx        /* parent tid */
	movl 28(%esp), %esi        /* tls */
	movl 32(%esp), %edi        /* child tid */
	movl $120, %eax
	int $0x80
	testl %eax, %eax
	jz 1f
	popl %edi
	popl %esi
	popl %ebx
	ret
1:	xorl %ebp, %ebp
	popl %eax                  /* fn */
	call *%eax                 /* the argument is already on the stack */
	movl %eax, %ebx
	movl $1, %eax
	int $0x80
	hlt

	.section .note.GNU-stack, "", @progbits
