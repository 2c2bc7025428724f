# Entry points: `make run` (install, build what serving needs, serve on PORT=8080 from ./run)
# and `make test` (install, build everything, run every test).
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
PORT ?= 8080
RUN_DIR ?= run

.PHONY: deps deps-serve build run test test-asan bench clean

deps:
	bash scripts/install-deps.sh

deps-serve:
	bash scripts/install-deps.sh --serve

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	ninja -C $(BUILD_DIR) -j $(JOBS)

# Only the server (and the host agent where it exists): no tests or benchmarks before serving.
run: deps-serve $(BUILD_DIR)/build.ninja
	ninja -C $(BUILD_DIR) -j $(JOBS) qm_serving
	mkdir -p $(RUN_DIR)
	cd $(RUN_DIR) && PORT=$(PORT) $(abspath $(BUILD_DIR))/quillmere

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_FUZZ=OFF
	ninja -C $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
