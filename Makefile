# Front door for the CMake build: `make run` shows the door on the sample BBS, `make test`
# runs every test.
BUILD ?= build
ASAN_BUILD ?= build-asan
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run run-caller sample-bbs test asan tsan bench format clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The sample BBS, made afresh from its text forms so that every run starts from the same
# caller (the door writes the drop file back).
sample-bbs: all
	rm -rf $(BUILD)/bbs && mkdir -p $(BUILD)/bbs
	for f in examples/bbs/*.txt; do \
	  $(BUILD)/mkhost build "$$f" "$(BUILD)/bbs/$$(basename "$$f" .txt)" || exit 1; \
	done
	cp examples/bbs/*.ANS examples/bbs/*.ASC $(BUILD)/bbs/

run: sample-bbs
	cd $(BUILD)/bbs && PCEXPRESS= ../vornwho $(ARGS)

# The sample caller calling in: the door waits on 127.0.0.1:$(PORT) for a telnet client.
PORT ?= 2323
run-caller: sample-bbs
	sed 's/^LocalLogon = 1/LocalLogon = 0/' examples/bbs/PCEDOOR.DA0.txt > $(BUILD)/bbs/remote.txt
	$(BUILD)/mkhost build $(BUILD)/bbs/remote.txt $(BUILD)/bbs/PCEDOOR.DA0
	cd $(BUILD)/bbs && PCEXPRESS= TAVRIN_COM1=listen:127.0.0.1:$(PORT) ../vornwho $(ARGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The suite under ThreadSanitizer: the machine is single-threaded by design; tests that play
# a caller from a second thread check that nothing is shared unguarded.
tsan:
	cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREAD=ON
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The byte path and the door as a whole, each figure beside its plain reference (a C program
# on the same kind of socket, a trivial C++ program). BENCH_IDLE_SECONDS=60 is the wait the
# idle figures are measured over.
bench: all
	@if [ ! -x $(BUILD)/bench/serial_bench ]; then \
	  echo "benchmarks need Google Benchmark (libbenchmark-dev)"; exit 1; fi
	$(BUILD)/bench/serial_bench
	$(BUILD)/bench/display_bench
	$(BUILD)/bench/output_bench
	$(BUILD)/bench/door_bench
	$(BUILD)/bench/shell_bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
