# make run: build and start a station (run the same in a second terminal).
# make test: build with AddressSanitizer and UndefinedBehaviorSanitizer and
# run every test, unit and end to end.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps build run test bench clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/vantor $(ARGS)

test: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j$(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS)

# make bench: one table of copy rates beside their anchors from the same run
# (BENCH_QUICK=1 for a short run; BENCH_SIZE, BENCH_RUNS, BENCH_IDLE).
bench: build
	@bash scripts/deps.sh bench
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
