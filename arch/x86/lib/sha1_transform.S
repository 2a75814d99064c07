/*
 * sha_transform(state, block, workspace): the SHA-1 compression of one
 * 64-byte block (FIPS 180-1), declared in zuvex/sha1.h.
 *
 * Written out by hand because the compiler cannot keep the five working
 * words, a scratch word and the schedule's address in the seven usable
 * registers while the frame pointer holds one: its version spilled about
 * a third of its instructions to the stack.  Here all seven are in use,
 * the frame pointer is not kept, and the message schedule is a ring of 16
 * words in the first 16 words of the caller's workspace, as before (the
 * caller may wipe the workspace afterwards).
 *
 * The working words change roles from round to round instead of being
 * moved, so each round names them rotated; after five rounds the roles
 * are back where they started.
 */

#define T %ebp          /* scratch */
#define W %edi          /* the schedule ring */

	/* e += W[i] + K; the schedule word for rounds 16..79 is made here. */
	.macro SHA_W e, i, k
	.if \i < 16
	addl (4 * \i)(W), \e
	addl $\k, \e
	.else
	movl (4 * ((\i + 13) & 15))(W), T
	xorl (4 * ((\i + 8) & 15))(W), T
	xorl (4 * ((\i + 2) & 15))(W), T
	xorl (4 * (\i & 15))(W), T
	roll $1, T
	movl T, (4 * (\i & 15))(W)
	leal \k(\e, T), \e
	.endif
	.endm

	/* e += rol(a, 5); b = rol(b, 30). */
	.macro SHA_TAIL a, b, e
	movl \a, T
	roll $5, T
	addl T, \e
	rorl $2, \b
	.endm

	/* Rounds 0..19: d ^ (b & (c ^ d)). */
	.macro SHA_CHOOSE a, b, c, d, e, i
	SHA_W \e, \i, 0x5a827999
	movl \c, T
	xorl \d, T
	andl \b, T
	xorl \d, T
	addl T, \e
	SHA_TAIL \a, \b, \e
	.endm

	/* Rounds 20..39 and 60..79: b ^ c ^ d. */
	.macro SHA_PARITY a, b, c, d, e, i, k
	SHA_W \e, \i, \k
	movl \b, T
	xorl \c, T
	xorl \d, T
	addl T, \e
	SHA_TAIL \a, \b, \e
	.endm

	/* Rounds 40..59: the majority (b & c) | (d & (b | c)), summed as
	 * (b & c) + (d & (b ^ c)): the two terms share no bit. */
	.macro SHA_MAJORITY a, b, c, d, e, i
	SHA_W \e, \i, 0x8f1bbcdc
	movl \c, T
	andl \b, T
	addl T, \e
	movl \c, T
	xorl \b, T
	andl \d, T
	addl T, \e
	SHA_TAIL \a, \b, \e
	.endm

	/* Five rounds from round i, the roles rotated after each. */
	.macro SHA_FIVE op, i, k
	\op %eax, %ebx, %ecx, %edx, %esi, \i, \k
	\op %esi, %eax, %ebx, %ecx, %edx, (\i + 1), \k
	\op %edx, %esi, %eax, %ebx, %ecx, (\i + 2), \k
	\op %ecx, %edx, %esi, %eax, %ebx, (\i + 3), \k
	\op %ebx, %ecx, %edx, %esi, %eax, (\i + 4), \k
	.endm

	.macro SHA_CHOOSE5 a, b, c, d, e, i, k
	SHA_CHOOSE \a, \b, \c, \d, \e, \i
	.endm
	.macro SHA_MAJORITY5 a, b, c, d, e, i, k
	SHA_MAJORITY \a, \b, \c, \d, \e, \i
	.endm

	.text
	.globl _Z13sha_transformPjPKhS_
	.type _Z13sha_transformPjPKhS_, @function
	.p2align 4
_Z13sha_transformPjPKhS_:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	/* Arguments past the four saved registers and the return address. */
	movl 24(%esp), %esi     /* block */
	movl 28(%esp), W        /* workspace */

	/* The block as 16 big-endian words. */
	.irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	movl (4 * \n)(%esi), %eax
	bswapl %eax
	movl %eax, (4 * \n)(W)
	.endr

	movl 20(%esp), T        /* state */
	movl 0(T), %eax
	movl 4(T), %ebx
	movl 8(T), %ecx
	movl 12(T), %edx
	movl 16(T), %esi

	.irp i, 0, 5, 10, 15
	SHA_FIVE SHA_CHOOSE5, \i, 0
	.endr
	.irp i, 20, 25, 30, 35
	SHA_FIVE SHA_PARITY, \i, 0x6ed9eba1
	.endr
	.irp i, 40, 45, 50, 55
	SHA_FIVE SHA_MAJORITY5, \i, 0
	.endr
	.irp i, 60, 65, 70, 75
	SHA_FIVE SHA_PARITY, \i, 0xca62c1d6
	.endr

	movl 20(%esp), T
	addl %eax, 0(T)
	addl %ebx, 4(T)
	addl %ecx, 8(T)
	addl %edx, 12(T)
	addl %esi, 16(T)

	popl %ebx
	popl %esi
	popl %edi
	popl %ebp
	ret
	.size _Z13sha_transformPjPKhS_, . - _Z13sha_transformPjPKhS_

	.section .note.GNU-stack, "", @progbits
