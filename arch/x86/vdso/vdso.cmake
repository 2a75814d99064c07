# The two vDSO images (int $0x80 and SYSENTER entries), linked as shared
# objects at build time and carried in the kernel's read-only data.
set(ZUVEX_VDSO_DIR ${CMAKE_SOURCE_DIR}/arch/x86/vdso)
set(ZUVEX_VDSO_OUT ${CMAKE_BINARY_DIR}/gen/vdso)
# The note carries the release code, major << 16 | minor << 8 | patch.
string(REPLACE "." ";" zuvex_release_parts "${ZUVEX_RELEASE}")
list(GET zuvex_release_parts 0 zuvex_rel_major)
list(GET zuvex_release_parts 1 zuvex_rel_minor)
list(GET zuvex_release_parts 2 zuvex_rel_patch)
math(EXPR ZUVEX_RELEASE_CODE "(${zuvex_rel_major} << 16) | (${zuvex_rel_minor} << 8) | ${zuvex_rel_patch}"
	OUTPUT_FORMAT HEXADECIMAL)
foreach(v int80 sysenter)
	add_custom_command(OUTPUT ${ZUVEX_VDSO_OUT}/vdso-${v}.so
		COMMAND ${CMAKE_COMMAND} -E make_directory ${ZUVEX_VDSO_OUT}
		COMMAND ${CMAKE_CXX_COMPILER} -m32 -Wa,-I${ZUVEX_VDSO_DIR}
			-Wa,--defsym,ZUVEX_RELEASE_CODE=${ZUVEX_RELEASE_CODE} -c ${ZUVEX_VDSO_DIR}/vdso-${v}.s -o ${ZUVEX_VDSO_OUT}/vdso-${v}.o
		COMMAND ld -m elf_i386 -shared -soname=zuvex-gate.so.1 --hash-style=sysv --eh-frame-hdr
			--build-id=none --strip-all -z max-page-size=4096 --version-script=${ZUVEX_VDSO_DIR}/vdso.ver
			-T ${ZUVEX_VDSO_DIR}/vdso.lds -o ${ZUVEX_VDSO_OUT}/vdso-${v}.so ${ZUVEX_VDSO_OUT}/vdso-${v}.o
		DEPENDS ${ZUVEX_VDSO_DIR}/vdso-${v}.s ${ZUVEX_VDSO_DIR}/vdso-sigreturn.s ${ZUVEX_VDSO_DIR}/vdso-note.s
			${ZUVEX_VDSO_DIR}/vdso.lds ${ZUVEX_VDSO_DIR}/vdso.ver)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/gen/vdso_images.S
"	.section .rodata, \"a\"
	.balign 4
	.globl vdso_int80_image, vdso_int80_image_end, vdso_sysenter_image, vdso_sysenter_image_end
vdso_int80_image:
	.incbin \"${ZUVEX_VDSO_OUT}/vdso-int80.so\"
vdso_int80_image_end:
	.balign 4
vdso_sysenter_image:
	.incbin \"${ZUVEX_VDSO_OUT}/vdso-sysenter.so\"
vdso_sysenter_image_end:
	.section .note.GNU-stack, \"\", @progbits
")
set_source_files_properties(${CMAKE_BINARY_DIR}/gen/vdso_images.S PROPERTIES
	OBJECT_DEPENDS "${ZUVEX_VDSO_OUT}/vdso-int80.so;${ZUVEX_VDSO_OUT}/vdso-sysenter.so")
target_sources(zuvex_kernel_objs PRIVATE ${CMAKE_BINARY_DIR}/gen/vdso_images.S)
