# The two commands for a fresh machine:
#   make run    install dependencies, build, run the main job on the default database
#   make test   install dependencies, build with AddressSanitizer + UBSan, check every name
#               against .clang-tidy's naming rules, run every test
BUILD      ?= build
TEST_BUILD ?= build-asan
GENERATOR  ?= Ninja
FUZZ_BUILD ?= build-fuzz
# Configured only (never built): the benchmarks' compile commands for the naming check.
NAMES_BUILD ?= build-names
FUZZ_TIME  ?= 20
FUZZERS    := fuzz_sni fuzz_quic fuzz_http fuzz_pktap fuzz_dns fuzz_reassembly fuzz_pcapng

.PHONY: all deps build run test bench perf fuzz clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/vantrel scan

test: deps fuzz
	@cmake -S . -B $(TEST_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD)
	@cmake -S . -B $(NAMES_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON >/dev/null
	@bash scripts/check_names.sh $(TEST_BUILD) $(FUZZ_BUILD) $(NAMES_BUILD)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j2 --timeout 600

bench: deps
	@cmake -S . -B build-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON >/dev/null
	@cmake --build build-bench

# Runs every benchmark beside its floor and peer and writes docs/PERFORMANCE.md with its plots
# (about 12 minutes on an idle machine, 7 of them live capture under iperf3; root for the
# snapshot, watch and live capture rows).
perf: deps
	@bash bench/perf_report.sh build-bench

# Builds the libFuzzer targets with clang and runs each for FUZZ_TIME seconds over its seed
# corpus, two at a time; new inputs go to the build directory, never into fuzz/corpus.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD)
	@printf '%s\n' $(FUZZERS) | xargs -P 2 -I{} sh -c '\
	  mkdir -p $(FUZZ_BUILD)/corpus/{}; \
	  echo "fuzz: {} for $(FUZZ_TIME)s"; \
	  $(FUZZ_BUILD)/fuzz/{} -max_total_time=$(FUZZ_TIME) -artifact_prefix=$(FUZZ_BUILD)/{}- \
	    $(FUZZ_BUILD)/corpus/{} fuzz/corpus/{} >$(FUZZ_BUILD)/{}.log 2>&1 \
	    || { tail -n 60 $(FUZZ_BUILD)/{}.log; exit 255; }'

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(NAMES_BUILD) build-bench build-fuzz
