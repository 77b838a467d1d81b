# pong: `make run` builds and starts the service; `make test` builds and runs every test,
# once as built and once under AddressSanitizer and UndefinedBehaviorSanitizer.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build build-asan deps bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPONG_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

run: build
	./build/pong

test: build build-asan
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

bench:
	@bench/run

fuzz:
	@tests/fuzz/run

clean:
	rm -rf build build-asan build-release build-fuzz
