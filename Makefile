# VintaFS: the two commands a newcomer needs are `make test` and `make demo`.
SHELL := /bin/bash
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev unicode-data libfuse3-dev pkg-config fuse3 git
JOBS ?= $(shell nproc)

.PHONY: test demo tsan bench deps clean

# Installs the build's system packages, only those that are missing.
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" = 0 ] || sudo=sudo; \
	  $$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$missing; \
	fi

# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Runs the concurrency tests under ThreadSanitizer.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The main job: memfs mounted at M: on the simulated machine and, where /dev/fuse works, at a
# temporary Linux directory; Linux programs copy this repository's service/ folder onto it, list it,
# checksum it, rename and delete while a Windows program watches; then the event log, a summary,
# the unmount and the verifier's report. Also builds the vintafs command line.
demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target vintafs-demo vintafs
	./build/release/tools/demo/vintafs-demo --source $(CURDIR)/service

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*/*-bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build

# The driver built for x64 Windows (build/windows/vintafs.sys, importing from ntoskrnl.exe only),
# then a check that driver code using something only our platform has does not build for Windows,
# then the service kit and its samples as Windows programs (build/windows/service/*.exe) that import
# from system DLLs only.
# Installs what it needs, only what is missing and without recommended extras: Debian's mingw-w64
# kit headers, clang and lld 19 (see windows/build.sh), the LLVM binary tools, and mingw-w64's g++
# for the user-mode programs.
WINDOWS_PACKAGES := mingw-w64-x86-64-dev clang-19 lld-19 llvm g++-mingw-w64-x86-64-posix

.PHONY: windows
windows:
	@missing=""; \
	for p in $(WINDOWS_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" = 0 ] || sudo=sudo; \
	  $$sudo apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	bash windows/build.sh
	bash windows/check-build.sh
	bash windows/build-service.sh
