# The two commands for a fresh machine:
#   make run    install dependencies, build, run the main job on the default database
#   make test   install dependencies, build with AddressSanitizer + UBSan, run every test
BUILD      ?= build
TEST_BUILD ?= build-asan
GENERATOR  ?= Ninja

.PHONY: all deps build run test bench clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/vantrel version

test: deps
	@cmake -S . -B $(TEST_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j2 --timeout 600

bench: deps
	@cmake -S . -B build-bench -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON >/dev/null
	@cmake --build build-bench

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench build-fuzz
