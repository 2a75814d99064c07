/* The vDSO image: one page linked at 0, the dynamic tables below 0x400
 * and the entry points from 0x400. */
SECTIONS
{
	. = SIZEOF_HEADERS;
	.hash : { *(.hash) } :text
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.note : { *(.note) } :text :note
	.eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
	.eh_frame : { KEEP(*(.eh_frame)) } :text
	.dynamic : { *(.dynamic) } :text :dynamic
	/* Three words at 0x380, the first the link-time address of the dynamic
	 * section (the head a global offset table would have); never relocated. */
	.data : { *(.data*) *(.bss*) . = ALIGN(32); LONG(ADDR(.dynamic)) LONG(0) LONG(0) } :text
	. = 0x400;
	.text : { *(.text*) } :text =0x90909090
	/DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.got*) *(.plt*) }
}
PHDRS
{
	text PT_LOAD FILEHDR PHDRS FLAGS(5);
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
	eh_frame_hdr PT_GNU_EH_FRAME;
}
ENTRY(__kernel_vsyscall)
