# Front door.  `make run` builds and starts the system; `make check` builds
# everything and runs every test.  Both install missing Debian packages first
# (that step needs root).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CTEST = ctest --output-on-failure -j$(JOBS) --timeout 600

.PHONY: all deps build run fleet check check-native check-asan check-mips check-size check-fuzz size bench clean check-stress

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
	JOBS=$(JOBS) sh tools/vm.sh build

# A fleet of N gateways (tools/fleet.sh); `sh tools/fleet.sh stop` ends it.
N ?= 20
fleet: build
	sh tools/fleet.sh up $(N) build

check: deps check-native check-asan check-mips-both check-size check-fuzz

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

# The same processor little-endian, under qemu-mipsel: what takes the
# device's byte order for granted shows there.
.PHONY: check-mipsel check-mips-both
MIPSEL_CONFIGURE = cmake -S . -B build-mipsel -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
check-mipsel:
	$(MIPSEL_CONFIGURE)
	cmake --build build-mipsel -j$(JOBS)
	$(CTEST) --test-dir build-mipsel

# Both MIPS suites at once, the jobs split between them; each run's output
# goes to its build directory's check.log, shown whole when the run ends.
check-mips-both:
	$(MIPS_CONFIGURE)
	cmake --build build-mips -j$(JOBS)
	$(MIPSEL_CONFIGURE)
	cmake --build build-mipsel -j$(JOBS)
	@be_jobs=$$(( ($(JOBS) + 1) / 2 )); le_jobs=$$(( $(JOBS) / 2 )); [ "$$le_jobs" -gt 0 ] || le_jobs=1; \
	ctest --output-on-failure --timeout 600 -j$$be_jobs --test-dir build-mips >build-mips/check.log 2>&1 & be_pid=$$!; \
	ctest --output-on-failure --timeout 600 -j$$le_jobs --test-dir build-mipsel >build-mipsel/check.log 2>&1 & le_pid=$$!; \
	wait $$be_pid; be=$$?; echo "==== check-mips: build-mips/check.log"; cat build-mips/check.log; \
	wait $$le_pid; le=$$?; echo "==== check-mipsel: build-mipsel/check.log"; cat build-mipsel/check.log; \
	[ $$be = 0 ] && echo "check-mips: passed" || echo "check-mips: FAILED"; \
	[ $$le = 0 ] && echo "check-mipsel: passed" || echo "check-mipsel: FAILED"; \
	[ $$be = 0 ] && [ $$le = 0 ]

check-fuzz:
	sh tools/fuzz.sh $(FUZZ_SECONDS)

# The device's executable held to the budget in tools/size-budget.
MIPS_CONFIGURE = cmake -S . -B build-mips -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
check-size:
	$(MIPS_CONFIGURE)
	cmake --build build-mips -j$(JOBS) --target plexora
	@size=$$(stat -c %s build-mips/plexora); budget=$$(grep -v '^#' tools/size-budget | head -n 1); \
	if [ "$$size" -gt "$$budget" ]; then \
		echo "size: build-mips/plexora is $$size bytes, over the budget of $$budget (tools/size-budget)"; exit 1; \
	fi; echo "size: build-mips/plexora is $$size bytes, within the budget of $$budget"

# Where the bytes go: the device's and the host's executables, and a MIPS
# link without link-time optimisation whose map still names every object.
size:
	$(MIPS_CONFIGURE)
	cmake --build build-mips -j$(JOBS) --target plexora
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS) --target plexora
	cmake -S . -B build-size -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake -DPLEXORA_LTO=OFF -DPLEXORA_TESTS=OFF
	cmake --build build-size -j$(JOBS) --target plexora
	python3 tools/size-report.py --budget tools/size-budget build-mips build build-size

# The suites under load (a busy loop per core): the native one STRESS_RUNS
# times in a row, stopping at the first failure, then the sanitizer and MIPS
# ones once each.  STRESS_EXCLUDE (a CTest regular expression) leaves tests out.
STRESS_RUNS ?= 20
check-stress: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLEXORA_SANITIZE=ON
	cmake --build build-asan -j$(JOBS)
	cmake -S . -B build-mips -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
	cmake --build build-mips -j$(JOBS)
	sh tools/check-stress.sh $(STRESS_RUNS) $(JOBS)

bench: build
	@for b in bench/*.sh; do sh $$b build/plexora || exit 1; done

clean:
	rm -rf build build-asan build-mips build-mipsel build-fuzz build-size
