# Front door.  `make run` builds and starts the system; `make check` builds
# everything and runs every test.  Both install missing Debian packages first
# (that step needs root).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CTEST = ctest --output-on-failure -j$(JOBS) --timeout 600

.PHONY: all deps build run check check-native check-asan check-mips check-fuzz bench clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS)

# The boot script builds, assembles the root file system and boots it.
run: deps
	sh tools/boot-sandbox.sh build

# The same root as a virtual machine's initial RAM file system, booted with
# Debian's kernel under qemu: init is process 1 of a real kernel.
.PHONY: vm
vm: deps
	sh tools/vm.sh build

check: deps check-native check-asan check-mips check-fuzz

check-native:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS)
	$(CTEST) --test-dir build

# AddressSanitizer and UndefinedBehaviorSanitizer; the first report fails.
check-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLEXORA_SANITIZE=ON
	cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(CTEST) --test-dir build-asan

# The device's processor: 32-bit big-endian MIPS under qemu-user.
check-mips:
	cmake -S . -B build-mips -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
	cmake --build build-mips -j$(JOBS)
	$(CTEST) --test-dir build-mips

check-fuzz:
	sh tools/fuzz.sh $(FUZZ_SECONDS)

bench: build
	@for b in bench/*.sh; do sh $$b build/plexora || exit 1; done

clean:
	rm -rf build build-asan build-mips build-fuzz
