# Zuvex top-level commands.  The build itself is CMake + CTest in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The early serial console shows the whole boot and hands over to ttyS0;
# the RAM disk is the small busybox system of tests/user/run.
APPEND ?= earlyprintk=serial,ttyS0,115200,keep
INITRD ?= $(BUILD)/user/run.cpio

# The debug configuration (run-time checks, see include/zuvex/debug.h) in
# its own build directory.
BUILD_DEBUG ?= build-debug

.PHONY: all deps configure run check check-debug debug stress-long stress-long-debug check-python bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

deps:
	tools/install-deps

run: deps all
	tools/qemu-boot --interactive --image $(BUILD)/zuvex.elf $(if $(INITRD),--initrd $(INITRD)) --append "$(APPEND)"

# The long stress runs (label "long": half an hour of mixed stressors, a
# million trinity calls) are left out of check.
check: deps all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE long $(CTEST_ARGS)

stress-long: deps all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L long $(CTEST_ARGS)

# Python's own regression tests and an OpenSSL context on a stock Debian
# 12 root (label "python", part of "long"; the root is built on first use
# from Debian's mirror and cached in ~/.cache/zuvex).
check-python: deps all
	cd $(BUILD) && ctest --output-on-failure -L python $(CTEST_ARGS)

debug:
	@test -f $(BUILD_DEBUG)/CMakeCache.txt || cmake -S . -B $(BUILD_DEBUG) -DZUVEX_DEBUG=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DEBUG) -j $(JOBS)

check-debug: deps debug
	cd $(BUILD_DEBUG) && ctest --output-on-failure -j $(JOBS) -LE long $(CTEST_ARGS)

stress-long-debug: deps debug
	cd $(BUILD_DEBUG) && ctest --output-on-failure -j $(JOBS) -L long $(CTEST_ARGS)

# The full benchmark set under -icount shift=0 (figures in instructions;
# docs/benchmarks.md's table comes from its last lines).
bench: deps all
	tools/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_DEBUG)
