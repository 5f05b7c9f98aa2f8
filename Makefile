# make run: build and start a station (run the same in a second terminal).
# make test: build with AddressSanitizer and UndefinedBehaviorSanitizer and
# run every test, unit and end to end.
# make install / make uninstall: vantor in $(PREFIX)/bin, the station program
# in $(PREFIX)/libexec/korvel, the manual pages in $(PREFIX)/share/man/man1;
# DESTDIR stages the tree somewhere else (make install DESTDIR=/tmp/stage).
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

# Two makes started at once (make run in two terminals of a fresh clone) take
# turns: installing packages, configuring and building all happen under one
# lock, as two configures or builds in one directory break each other.
LOCKED = flock "$(CURDIR)/.make.lock"

.PHONY: all deps build run test bench install uninstall clean

all: build

deps:
	@$(LOCKED) bash scripts/deps.sh

build:
	@$(LOCKED) sh -c 'bash scripts/deps.sh && \
		cmake -S . -B "$(BUILD)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TESTS=OFF >/dev/null && \
		cmake --build "$(BUILD)" -j$(JOBS)'

run: build
	./$(BUILD)/vantor $(ARGS)

test:
	@$(LOCKED) sh -c 'bash scripts/deps.sh && \
		cmake -S . -B "$(TEST_BUILD)" -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON >/dev/null && \
		cmake --build "$(TEST_BUILD)" -j$(JOBS)'
	@cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS)

# make bench: one table of copy rates beside their anchors from the same run
# (BENCH_QUICK=1 for a short run; BENCH_SIZE, BENCH_RUNS, BENCH_IDLE).
bench: build
	@$(LOCKED) bash scripts/deps.sh bench
	@bash bench/run.sh $(BUILD)

install: build
	@DESTDIR="$(DESTDIR)" cmake --install "$(BUILD)" --prefix "$(PREFIX)"

# Removes what the last make install put in place, as its manifest lists it;
# give the same DESTDIR as to make install.
uninstall:
	@DESTDIR="$(DESTDIR)" bash scripts/uninstall.sh "$(BUILD)/install_manifest.txt"

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
