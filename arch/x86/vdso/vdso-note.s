# The note both images carry: owner "Zuvex", type 0, the release code
# (major << 16 | minor << 8 | patch), given by the build.
	.section .note, "a"
	.balign 4
	.long 6, 4, 0
	.asciz "Zuvex"
	.balign 4
	.long ZUVEX_RELEASE_CODE
	.text
