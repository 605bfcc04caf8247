# Front door of the build. Every target installs what it needs first.
#   make test       build everything (default preset), run every test, then
#                   say why each skipped test skipped
#   make test-asan  the same under AddressSanitizer and UBSan
#   make demo       build, then a scripted tour of the command
#   make bench      benchmarks, reported as ratios against references
#   make fuzz       every fuzz target for FUZZ_SECONDS each (default 60)
#   make format     apply .clang-format to every C++ file of the tree
#   make format-check  fail, naming each place, when a C++ file of the tree
#                   is not formatted so (CI runs it first)
# In CI (CI=true) an end-to-end test that skips fails `make test`.

FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: all build test test-asan demo bench fuzz format format-check clean

all: build

build:
	scripts/setup test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The skip report follows whatever ctest's verdict; a failing report (CI)
# fails the target too.
test: build
	ctest --preset default -j $(JOBS); status=$$?; \
	scripts/test-skips build/default && exit $$status

test-asan:
	scripts/setup test
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS); status=$$?; \
	scripts/test-skips build/asan && exit $$status

demo: build
	scripts/demo build/default

bench:
	scripts/setup bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/bench build/bench

fuzz:
	scripts/setup fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz build/fuzz $(FUZZ_SECONDS)

format:
	scripts/setup format
	git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format-14 -i

format-check:
	scripts/setup format
	git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format-14 --dry-run -Werror

clean:
	rm -rf build

# Packaging and installation (README, "Installing"):
#   make deb           the Debian package, in build/deb/; installs only its
#                      build dependencies
#   make rpm           the RPM for the RHEL family (cronie), in build/rpm/,
#                      checked by rpmlint; installs only what builds it
#   make install       build and install under PREFIX (default /usr/local),
#                      honouring DESTDIR; never replaces /usr/bin/crontab
#   make uninstall     remove every file the last `make install` installed
#                      (cmake's install manifest), with the same DESTDIR
#   make test-package  build each package, then install, use, remove and purge
#                      it in a throw-away root, then under systemd as PID 1
#                      in a booted container (needs root; skips otherwise):
#                      the .deb with Debian's cron, the RPM with cronie
PREFIX ?= /usr/local
.PHONY: deb rpm install uninstall test-package

deb:
	scripts/setup package
	JOBS=$(JOBS) scripts/deb build/deb

rpm:
	scripts/setup rpm
	JOBS=$(JOBS) scripts/rpm build/rpm

install:
	scripts/setup test
	cmake -S . -B build/install -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DOSTREL_ASSERTIONS=OFF
	cmake --build build/install -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install build/install

# Files only; the directories stay, since others may share them. Removing
# a file the manifest names that is already gone is no error. (The manifest
# ends without a line feed.)
uninstall:
	@test -f build/install/install_manifest.txt || { echo "make uninstall: nothing installed from this tree (no build/install/install_manifest.txt)" >&2; exit 1; }
	while IFS= read -r f || [ -n "$$f" ]; do rm -fv "$(DESTDIR)$$f"; done <build/install/install_manifest.txt

test-package:
	JOBS=$(JOBS) tests/package/run build/deb
	tests/package/boot build/deb
	JOBS=$(JOBS) tests/package/rpm build/rpm
	tests/package/boot-rpm build/rpm
