# make run: set up, build and serve $DISPLAY (or a built-in virtual desktop)
# make test: set up, build with sanitizers and run every test
# make install PREFIX=/usr/local: build, then install the programs and tamrel.1
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup build build-test run test bench fuzz clean install

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_TESTS=OFF
	cmake --build build/release -j$(JOBS)

build-test: setup
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DTAMREL_SANITIZE=ON
	cmake --build build/test -j$(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j$(JOBS) --timeout 300

run: build
	bash scripts/run.sh $(ARGS)

install: build
	cmake --install build/release --prefix $(PREFIX)

bench: build
	bash bench/run.sh $(ARGS)

# make fuzz: every fuzz target for FUZZ_SECONDS each (default 60)
fuzz: setup
	bash fuzz/run.sh

clean:
	rm -rf build
