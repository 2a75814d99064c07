/* An empty symbol table for the first link of an image. */
	.section .rodata, "a"
	.align 4
	.globl kallsyms_addresses, kallsyms_num_syms, kallsyms_names, kallsyms_markers
	.globl kallsyms_token_table, kallsyms_token_index
kallsyms_addresses:
kallsyms_num_syms:
	.long 0
kallsyms_markers:
	.long 0
kallsyms_names:
kallsyms_token_table:
	.byte 0
	.align 2
kallsyms_token_index:
	.short 0
