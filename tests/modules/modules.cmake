# The test modules: relocatable objects built with the kernel's own flags
# (-DMODULE), their record and symbol versions written by tools/modpost
# against the production image's exports, linked by ld -r into .ko files
# that the user-space sets pack under /lib/modules.
set(ZUVEX_MODULES_DIR ${CMAKE_BINARY_DIR}/modules)
set(ZUVEX_MODULE_FLAGS ${ZUVEX_KERNEL_FLAGS} -DMODULE -g0 -fno-sanitize=all ${ZUVEX_SYSTEM_INCLUDE_ARGS}
	${zuvex_include_args} -I${ZUVEX_GEN_DIR})
set(ZUVEX_MODULE_KOS "")

# zuvex_module(<name> [USES <module>...]): tests/modules/<name>.cpp into
# build/modules/<name>.ko; USES names modules whose exports it takes.
function(zuvex_module name)
	cmake_parse_arguments(M "" "" "USES" ${ARGN})
	set(src ${CMAKE_SOURCE_DIR}/tests/modules/${name}.cpp)
	set(obj ${ZUVEX_MODULES_DIR}/${name}.o)
	set(modsrc ${ZUVEX_MODULES_DIR}/${name}.mod.cpp)
	set(modobj ${ZUVEX_MODULES_DIR}/${name}.mod.o)
	set(ko ${ZUVEX_MODULES_DIR}/${name}.ko)
	add_custom_command(OUTPUT ${obj}
		COMMAND ${CMAKE_COMMAND} -E make_directory ${ZUVEX_MODULES_DIR}
		COMMAND ${CMAKE_CXX_COMPILER} ${ZUVEX_MODULE_FLAGS} -MD -MF ${obj}.d -MT ${obj} -c ${src} -o ${obj}
		DEPENDS ${src} zuvex_generated
		DEPFILE ${obj}.d
		COMMENT "Compiling module ${name}")
	set(exports "")
	set(deps "")
	foreach(u IN LISTS M_USES)
		list(APPEND exports --exports ${ZUVEX_MODULES_DIR}/${u}.o)
		list(APPEND deps ${ZUVEX_MODULES_DIR}/${u}.o)
	endforeach()
	add_custom_command(OUTPUT ${ko}
		COMMAND ${CMAKE_SOURCE_DIR}/tools/modpost --kernel $<TARGET_FILE:zuvex> --release ${ZUVEX_RELEASE}
			--name ${name} --out ${modsrc} ${exports} ${obj}
		COMMAND ${CMAKE_CXX_COMPILER} ${ZUVEX_MODULE_FLAGS} -c ${modsrc} -o ${modobj}
		COMMAND ld -m elf_i386 -r -o ${ko}.tmp ${obj} ${modobj}
		COMMAND objcopy --remove-section=.discard.exports --remove-section=.rel.discard.exports ${ko}.tmp ${ko}
		DEPENDS ${obj} ${deps} zuvex ${CMAKE_SOURCE_DIR}/tools/modpost
		COMMENT "Linking module ${name}")
	set(ZUVEX_MODULE_KOS ${ZUVEX_MODULE_KOS} ${ko} PARENT_SCOPE)
endfunction()

zuvex_module(kmod_hello)
zuvex_module(kmod_user USES kmod_hello)
zuvex_module(kmod_perm)
zuvex_module(kmod_ret)
zuvex_module(kmod_weak)
zuvex_module(kmod_alt)
zuvex_module(kmod_fuzz)
zuvex_module(kmod_debugfs)
# The PC keyboard controller as a test keyboard (QEMU sendkey reaches the consoles).
zuvex_module(kmod_i8042kbd)
# A display driver drawing into the VGA text memory (the host reads it through the monitor).
zuvex_module(kmod_vgatext)
# The benchmark's 200 KiB module (user.modules_bench).
zuvex_module(kmod_big)
zuvex_module(kmod_attrc)
# ramfs with attribute slots over a per-namespace handler table (user.xattrfs).
zuvex_module(kmod_xattrfs)
# Registered on load, found through the module requests of mount, opens,
# line disciplines, schedulers and character tables (user.module_requests).
foreach(m kmod_reqfs kmod_reqchr kmod_reqldisc kmod_reqsched kmod_reqnls kmod_reqdrv)
	zuvex_module(${m})
endforeach()
# Built as inputs of the user-space sets (user_tests), which pack them.
zuvex_module(kmod_fw)
