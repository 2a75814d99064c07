# Zuvex top-level commands.  The build itself is CMake + CTest in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Until the serial driver exists the log reaches the terminal through an
# early console, kept after the boot consoles retire.
APPEND ?= earlyprintk=serial,ttyS0,115200,keep

.PHONY: all deps configure run check clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

deps:
	tools/install-deps

run: deps all
	tools/qemu-boot --interactive --image $(BUILD)/zuvex.elf $(if $(INITRD),--initrd $(INITRD)) --append "$(APPEND)"

check: deps all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf $(BUILD)
