/*
 * First code of new tasks.  A forked task resumes here from its first
 * switch with the previous task in %eax and its register frame on top of
 * the stack; a kernel thread's frame returns into kernel_thread_trampoline
 * with the function in %ebx and its argument in %edx.
 */
	.text
	.globl new_task_return_path
new_task_return_path:
	pushl %eax
	call sched_child_first_run
	addl $4, %esp
	call fork_child_first_run
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
	popl %ds
	popl %es
	popl %fs
	addl $4, %esp           /* orax */
	iret

	.globl kernel_thread_trampoline
kernel_thread_trampoline:
	pushl %edx
	call *%ebx
	pushl %eax
	call kernel_thread_exit
1:	hlt
	jmp 1b
