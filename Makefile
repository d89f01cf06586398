# Entry points: `make run` starts a node, `make test` runs every test,
# `make bench` runs the benchmarks. Each installs what is missing first.

RELEASE_DIR := build/release
TEST_DIR    := build/asan
JOBS        ?= $(shell nproc)
RUN_FLAGS   ?= -data-dir ./data -proxy

.PHONY: run test bench release clean

release:
	./scripts/install-deps.sh build
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	$(RELEASE_DIR)/src/app/velmorad $(RUN_FLAGS)

test:
	./scripts/install-deps.sh test
	./scripts/install-browser-deps.sh
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
	  -DVLM_SANITIZE=ON -DVLM_BUILD_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench:
	./scripts/install-deps.sh bench
	./scripts/run-benchmarks.sh $(RELEASE_DIR)

clean:
	rm -rf build
