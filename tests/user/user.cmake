# User-space tests: tools/build-user builds the programs of tests/user and
# packs one initrd per set (tests/user/sets/<set>.set); each CTest case
# boots the production image with one initrd, whose /init (the runner)
# runs the set's programs and powers off with the result.
file(GLOB_RECURSE ZUVEX_USER_SOURCES CONFIGURE_DEPENDS
	${CMAKE_SOURCE_DIR}/tests/user/*.c ${CMAKE_SOURCE_DIR}/tests/user/*.h
	${CMAKE_SOURCE_DIR}/tests/user/*.S ${CMAKE_SOURCE_DIR}/tests/user/sets/*
	${CMAKE_SOURCE_DIR}/tests/user/data/* ${CMAKE_SOURCE_DIR}/tests/user/busybox/*)
set(ZUVEX_USER_DIR ${CMAKE_BINARY_DIR}/user)
file(GLOB ZUVEX_USER_SETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/sets/*.set)
set(ZUVEX_USER_INITRDS "")
foreach(s IN LISTS ZUVEX_USER_SETS)
	get_filename_component(n ${s} NAME_WE)
	list(APPEND ZUVEX_USER_INITRDS ${ZUVEX_USER_DIR}/${n}.cpio)
endforeach()
add_custom_command(OUTPUT ${ZUVEX_USER_INITRDS}
	COMMAND ${CMAKE_SOURCE_DIR}/tools/build-user ${CMAKE_SOURCE_DIR}/tests/user ${ZUVEX_USER_DIR}
	DEPENDS ${ZUVEX_USER_SOURCES} ${CMAKE_SOURCE_DIR}/tools/build-user ${CMAKE_SOURCE_DIR}/tools/pack-initrd
	COMMENT "Building the user-space tests")
add_custom_target(user_tests ALL DEPENDS ${ZUVEX_USER_INITRDS})

# zuvex_user_test(<set> [ICOUNT] [TIMEOUT s] [MEMORY mib] [APPEND s] [EXPECT re...]):
# boots with <set>'s initrd; passes when the runner reports no failure.
function(zuvex_user_test set)
	cmake_parse_arguments(U "ICOUNT" "TIMEOUT;MEMORY;APPEND" "EXPECT" ${ARGN})
	if(NOT U_TIMEOUT)
		set(U_TIMEOUT 60)
	endif()
	if(NOT U_MEMORY)
		set(U_MEMORY 128)
	endif()
	set(args --expect "^[0-9]+ passed, 0 failed$")
	foreach(e IN LISTS U_EXPECT)
		list(APPEND args --expect "${e}")
	endforeach()
	set(extra "")
	if(U_ICOUNT)
		set(extra --icount)
	endif()
	add_test(NAME user.${set}
		COMMAND ${BOOT_TEST} --status 0 ${args}
			-- --image ${PROD_IMAGE} --memory ${U_MEMORY} --timeout ${U_TIMEOUT}
			--initrd ${ZUVEX_USER_DIR}/${set}.cpio ${extra}
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1 ${U_APPEND}")
endfunction()

zuvex_user_test(rt)
zuvex_user_test(libc)

# Debian's busybox-static as /init running a shell script; its output
# between the markers must equal tests/user/busybox/expected.txt.
add_test(NAME user.busybox
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== busybox begin" "=== busybox end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/busybox.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
zuvex_user_test(vfs)
zuvex_user_test(chardevs)
zuvex_user_test(sig)
zuvex_user_test(mount)
zuvex_user_test(procfs)
