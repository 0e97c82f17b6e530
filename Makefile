# Developer entry points. `make demo` runs the main job, `make test` every test.
BUILD ?= build/release
ASAN_BUILD ?= build/asan
JOBS ?= $(shell nproc)
VENV := .venv/bin

.PHONY: demo test bootstrap cpp cpp-test asan-test python python-test format lint bench clean

bootstrap:
	@bash tools/bootstrap.sh

cpp: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMBO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

cpp-test: cpp
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan-test: bootstrap
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMBO_WERROR=ON \
	  -DMBO_SANITIZE=ON -DMBO_BUILD_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo: cpp
	$(BUILD)/examples/replay_demo

test: cpp-test asan-test

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

# Format check and clang-tidy (warnings are errors) over the C++ sources.
lint: cpp
	clang-format --dry-run --Werror $$(git ls-files '*.h' '*.cpp')
	clang-tidy -p $(BUILD) --quiet $$(git ls-files 'engine/*.cpp' 'examples/*.cpp' | grep -v _test.cpp)

clean:
	rm -rf build
