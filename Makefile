# The README's commands. Each one installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: setup setup-run setup-package configure build run package test check test-asan test-tsan bench bench-loss fuzz clean

# What each target installs first (scripts/setup.sh): `run` what building
# the bridge needs, `package` that and the package's tools, `test` all that
# the tests, benchmarks and fuzzers need too.
setup:
	@bash scripts/setup.sh test

setup-run:
	@bash scripts/setup.sh run

setup-package:
	@bash scripts/setup.sh package

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

configure: setup
	@$(CONFIGURE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The bridge alone: the tests and their helpers are built by `make test`.
run: setup-run
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target quellmarsh-wsbridge
	./$(BUILD)/quellmarsh-wsbridge $(ARGS)

# The Debian package of the Release build, in $(BUILD)/packages/.
package: setup-package
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target deb

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The fast loop while developing: every test that runs the bridge on
# loopback and in namespaces of its own. Left to `make test`: deploy (real
# nginx, Prometheus and Chromium in front of the bridge), package (the .deb
# build, lintian, an install as root), systemd and container (a booted
# bookworm machine and a podman image, as root, slow on a cold cache).
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L '^(unit|net|alloc|e2e)$$'

# The whole suite under ASan+LSan+UBSan; the network and end-to-end tests
# under TSan. Any sanitizer report fails the target (scripts/sanitize.sh).
test-asan: setup
	JOBS=$(JOBS) QM_SAN_BUILD_DIR=$(BUILD)-asan bash scripts/sanitize.sh asan

test-tsan: setup
	JOBS=$(JOBS) QM_SAN_BUILD_DIR=$(BUILD)-tsan bash scripts/sanitize.sh tsan

bench: setup
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	bash bench/run.sh $(BUILD)-bench

# WebSocket against WebTransport over a delayed, lossy link (as root; not in CI).
bench-loss: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quellmarsh-wsbridge
	BUILD=$(BUILD)-bench JOBS=$(JOBS) bash bench/loss/run.sh $(BUILD)/quellmarsh-wsbridge

fuzz: setup
	bash scripts/fuzz.sh 60

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
