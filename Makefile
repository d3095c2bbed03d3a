# Thin wrapper over CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
ARGS ?=
# What `make run` serves when ARGS names no directory of its own (-d DIR or -d=DIR): the
# example site, not the working tree with its sources and build directories.
SITE ?= doc/site
JOBS ?= $(shell nproc)

# The release's version, in this one place. debian/changelog's top entry must name the
# same upstream version (VERSION-N): `make dist` checks it.
VERSION := $(strip $(file <VERSION))

# What building the server needs (`make run`), and what the tests need on top (`make test`):
# GoogleTest and libcurl for the test programs; the clients and archivers that the
# end-to-end tests talk to and unpack with; mandoc for the manual page; systemd for
# systemd-analyze, which checks the example units; netbase for /etc/services, which
# the service-name lookup of -p reads.
BUILD_PACKAGES := cmake ninja-build g++ libboost1.81-dev zlib1g-dev libdeflate-dev libisal-dev
TEST_PACKAGES := libgtest-dev libcurl4-openssl-dev curl wget aria2 python3 zip libarchive-tools \
                 p7zip-full mandoc netbase systemd
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# sudo resets the environment; a VAR=value before the command passes through it (and is
# a plain assignment without sudo), so debconf asks nothing and prints no complaint.
APT_INSTALL := $(SUDO) DEBIAN_FRONTEND=noninteractive apt-get install -y -qq
PREFIX ?= /usr/local

.PHONY: deps test-deps configure build run test sanitize bench fuzz format format-check tidy clean install \
        install-strip server dist deb

# Installs those of the Debian packages $(1) that are missing.
define install_missing
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  $(APT_INSTALL) $$missing; \
	fi
endef

deps:
	$(call install_missing,$(BUILD_PACKAGES))

test-deps:
	$(call install_missing,$(BUILD_PACKAGES) $(TEST_PACKAGES))

# The build directory is configured once. When `make run` or `make install` comes first it
# is configured without the tests, which then need none of the test packages; the targets
# that build the tests turn them on.
BUILD_TESTING := ON
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$(BUILD_TESTING)

build: test-deps $(BUILD)/build.ninja
	@grep -qx 'BUILD_TESTING:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DBUILD_TESTING=ON
	cmake --build $(BUILD) -j $(JOBS)

# The server alone, not the tests.
server: BUILD_TESTING := OFF
server: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vondralith

run: server
	./$(BUILD)/vondralith $(if $(filter -d -d=% --d --d=%,$(ARGS)),,-d $(SITE)) $(ARGS)

# Some end-to-end tests hold thousands of connections open at once, more than the usual
# soft limit of 1,024 descriptors of a login allows; any user may raise it to the hard one.
test: build
	cd $(BUILD) && ulimit -n $$(ulimit -Hn) && ctest --output-on-failure -j $(JOBS)

sanitize: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ulimit -n $$(ulimit -Hn) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# cmake --install ($(1): its further options) writes the list of the files it installed
# into the build directory. Under sudo that list would be root's, and the next
# `make install` of the build directory's owner could not rewrite it, so whatever root
# made there goes back to that owner.
define cmake_install
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) $(1)
	@[ "$$(id -u)" != 0 ] || chown -R --reference=$(BUILD) $(BUILD)
endef

install: server
	$(call cmake_install)

# The same with the binary stripped of its debugging information (about 1 MB instead of 20).
install-strip: server
	$(call cmake_install,--strip)

# The release's source tarball, $(DIST)/vondralith-$(VERSION).tar.gz, the same bytes from
# every clone of a commit: the files git tracks (and new ones that it does not ignore)
# under vondralith-$(VERSION)/, in the order of their names, owned by 0:0, with mode 0644
# or 0755 whatever the umask, and the last commit's date as every modification time.
# In a tree without git, such as an unpacked tarball, it takes the tree's files but those
# that .gitignore names and the build directories, dated by the newest of them: from an
# untouched tarball, the same tarball again. Compressed with gzip, which every Debian root
# has (a minimal one has no xz to unpack with).
DIST ?= build-dist
DIST_NAME := vondralith-$(VERSION)
DIST_TARBALL := $(DIST)/$(DIST_NAME).tar.gz
dist: SHELL := /bin/bash
dist:
	@top=$$(sed -n '1s/^vondralith (\([^)]*\)).*/\1/p' debian/changelog); \
	if [ "$${top%-*}" != "$(VERSION)" ]; then \
	  echo "debian/changelog starts with version $$top, VERSION says $(VERSION):" \
	    "give the changelog an entry for $(VERSION)-1" >&2; exit 1; \
	fi
	@set -euf -o pipefail; \
	if [ "$$(git rev-parse --show-toplevel 2>/dev/null)" = "$$(pwd -P)" ]; then \
	  list() { git ls-files -z --cached --others --exclude-standard; }; \
	  date=$$(git log -1 --format=%ct); \
	  [ -z "$$(git status --porcelain)" ] || \
	    echo "note: the tree differs from its last commit; the tarball holds the tree" >&2; \
	else \
	  prune="-path ./.git"; \
	  for p in $$(sed -e '/^#/d' -e '/^$$/d' .gitignore) /$(BUILD) /$(ASAN_BUILD) /$(DEB_BUILD) /$(FUZZ_BUILD) /$(DIST); do \
	    p=$${p%/}; case $$p in */*) prune="$$prune -o -path ./$${p#/}";; *) prune="$$prune -o -name $$p";; esac; \
	  done; \
	  list() { find . \( $$prune \) -prune -o -type f -printf '%P\0'; }; \
	  date=$$(list | xargs -0 stat -c %Y | sort -n | tail -n 1); \
	fi; \
	mkdir -p $(DIST); \
	list | while IFS= read -r -d '' f; do [ ! -e "$$f" ] || printf '%s\0' "$$f"; done | LC_ALL=C sort -z | \
	  tar --create --format=gnu --null --verbatim-files-from --files-from=- --owner=0 --group=0 \
	    --numeric-owner --mode=u+rw,go=rX --mtime=@$$date --transform='s|^|$(DIST_NAME)/|' | \
	  gzip -n -9 >$(DIST_TARBALL).new; \
	mv $(DIST_TARBALL).new $(DIST_TARBALL)
	@echo "make dist: $(DIST_TARBALL)"

# The Debian package, built in $(DEB_BUILD) from the release tarball, which is the
# package's upstream (orig) tarball, so the tree itself stays clean and a tree without git
# builds it too. The package build skips the tests, which `make test` runs;
# `make deb DEB_PROFILES=` runs them too. It compiles $(JOBS) sources at a time.
# The source package is built too, for lintian: it checks the source and the binary
# upload, shows pedantic tags and fails on any warning. Then the package's autopkgtest,
# debian/tests/serve, runs the binary unpacked from the package.
# One warning is expected until the package goes to Debian: the first upload must close
# the bug that announces the intent to package it (ITP), and none has been filed yet. When
# it is, the changelog entry gets its "Closes: #NNNNNN" and this suppression goes.
DEB_LINTIAN_PENDING := initial-upload-closes-no-bugs
DEB_BUILD ?= build-deb
DEB_PROFILES ?= nocheck
DEB_PROFILE_FLAG := $(if $(DEB_PROFILES),-P$(DEB_PROFILES))
DEB_ORIG := vondralith_$(VERSION).orig.tar.gz
deb: dist
	$(call install_missing,debhelper dpkg-dev fakeroot lintian curl python3)
	@dpkg-checkbuilddeps $(DEB_PROFILE_FLAG) 2>/dev/null || { $(SUDO) apt-get update -qq && \
	  $(SUDO) DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq $(DEB_PROFILE_FLAG) ./; }
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)
	cp $(DIST_TARBALL) $(DEB_BUILD)/$(DEB_ORIG)
	cd $(DEB_BUILD) && tar -xf $(DEB_ORIG) && dpkg-source -b $(DIST_NAME)
	cd $(DEB_BUILD)/$(DIST_NAME) && \
	  DEB_BUILD_OPTIONS="parallel=$(JOBS) $(filter nocheck,$(DEB_PROFILES)) $(DEB_BUILD_OPTIONS)" \
	  dpkg-buildpackage -us -uc -b $(DEB_PROFILE_FLAG)
	lintian -I --pedantic --fail-on warning --suppress-tags $(DEB_LINTIAN_PENDING) \
	  $(DEB_BUILD)/vondralith_*.dsc $(DEB_BUILD)/vondralith_*.changes
	rm -rf $(DEB_BUILD)/root && dpkg-deb -x $(DEB_BUILD)/vondralith_*.deb $(DEB_BUILD)/root
	VONDRALITH=$(DEB_BUILD)/root/usr/bin/vondralith debian/tests/serve
	@echo "make deb: in $(DEB_BUILD)/ the package, its debugging symbols, the source" \
	  "package and the upstream tarball it was built from:"
	@cd $(DEB_BUILD) && ls -1 *.deb *.dsc *.debian.tar.* $(DEB_ORIG) | sed 's|^|  $(DEB_BUILD)/|'
	@echo "To install the package: $(if $(SUDO),$(SUDO) )apt-get install ./$$(ls $(DEB_BUILD)/vondralith_*.deb)"

bench: build
	bench/run.sh $(BUILD)/vondralith

# The fuzzers: CMake's fuzz targets (ENABLE_FUZZERS) built with clang in $(FUZZ_BUILD), with
# assertions on and light optimisation. `make fuzz FUZZ_TARGETS=path FUZZ_SECONDS=60` runs
# one target for a minute; corpora grow under fuzz/corpus/, which git ignores.
FUZZ_SECONDS ?= 600
FUZZ_BUILD ?= build-fuzzers
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS ?= config_reader zip flag range path head
# The longest input of each target: a whole configuration file or archive for two, one
# header value, request target, request head or argument vector for the others.
config_reader_FUZZ_LEN = 16384
zip_FUZZ_LEN = 65536
flag_FUZZ_LEN = 4096
range_FUZZ_LEN = 4096
path_FUZZ_LEN = 4096
head_FUZZ_LEN = 4096

# Runs the target $(1) from its corpus.
define fuzz_one
mkdir -p fuzz/corpus/$(1)
$(FUZZ_BUILD)/$(1)_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=$($(1)_FUZZ_LEN) -timeout=10 -rss_limit_mb=2048 -dict=fuzz/$(1).dict fuzz/corpus/$(1)

endef

fuzz: deps
	@command -v $(FUZZ_CXX) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  $(APT_INSTALL) clang-16 libclang-rt-16-dev; }
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DENABLE_FUZZERS=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	[ -d fuzz/corpus/zip ] || python3 fuzz/zip_seeds.py fuzz/corpus/zip
	$(foreach t,$(FUZZ_TARGETS),$(call fuzz_one,$(t)))

# The C++ sources of the tree, for the format targets.
FORMAT_FILES = $$(find src tests bench fuzz -name '*.cpp' -o -name '*.h')

format:
	$(call install_missing,clang-format)
	clang-format -i $(FORMAT_FILES)

# Fails when a source differs from what clang-format makes of it (.clang-format); CI runs it.
format-check:
	$(call install_missing,clang-format)
	clang-format --dry-run --Werror $(FORMAT_FILES)

# clang-tidy over every source with the checks of .clang-tidy. It reads the build's
# compile commands, which are g++'s: clang 16 spells g++'s -std=c++23 as c++2b and takes
# the work-around for <expected> that the fuzz build takes, from cmake/clang_expected.flags.
# `make tidy TIDY_FILES=...` checks those sources alone; CI runs it over all of them.
# One source a process: a process given eight at once twice ran for over nine minutes on
# a batch whose files take ten seconds or less each, alone or in one process of eight.
TIDY ?= clang-tidy-16
TIDY_FILES ?= $$(find src -name '*.cpp')
TIDY_ARGS = --extra-arg=-std=c++2b \
            $(addprefix --extra-arg=,$(shell grep '^-' cmake/clang_expected.flags))
tidy: build
	@command -v $(TIDY) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  $(APT_INSTALL) clang-tidy-16; }
	printf '%s\n' $(TIDY_FILES) | xargs -P $(JOBS) -n 1 $(TIDY) -p $(BUILD) --quiet $(TIDY_ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD) $(FUZZ_BUILD) $(DIST)
