# pong: `make run` builds and starts the service; `make test` builds and runs every test, once
# as built, once under AddressSanitizer and UndefinedBehaviorSanitizer, once under
# ThreadSanitizer, and then the request parser's fuzz target for a minute.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: run test build build-asan build-tsan deps bench fuzz clean

deps:
	@scripts/install-deps

configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2) $(CMAKE_FLAGS) >/dev/null

build: deps
	@$(call configure,build,)
	@cmake --build build -j $(JOBS)

build-asan: deps
	@$(call configure,build-asan,-DPONG_SANITIZE=ON)
	@cmake --build build-asan -j $(JOBS)

build-tsan: deps
	@$(call configure,build-tsan,-DPONG_SANITIZE_THREAD=ON)
	@cmake --build build-tsan -j $(JOBS)

# Only the service: a first run does not wait for the tests to build.
run: deps
	@$(call configure,build,)
	@cmake --build build -j $(JOBS) --target pong
	./build/pong

test: build build-asan build-tsan
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run

bench:
	@bench/run

fuzz:
	@tests/fuzz/run

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
