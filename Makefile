# make        builds build/ulvo (optimised)
# make test   installs missing packages, builds, runs every test, then again
#             under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer;
#             the filter tests' Debian 13 root is built once, when missing
#             (debootstrap, about a minute; /var/cache/ulvo-tests/debian13)
# make run    runs the daemon in the foreground with examples/ (root; changes
#             this host's firewall: its own chain ULVO and a jump from INPUT)
# make fuzz   builds the libFuzzer harnesses with clang (build-fuzz/) and runs
#             each FUZZ_SECONDS (default 6: all six within a minute);
#             make fuzz FUZZ_SECONDS=600 runs longer
# make bench  runs the benchmarks
# make demo   the whole story in throwaway network namespaces
# make funclen lists the functions in src/ over 80 lines, and fails on one
#             over 100 (scripts/funclen)
# make format formats the C++ sources with clang-format (.clang-format);
#             make test checks that they are (format-check)

CMAKE_FLAGS := -G Ninja -Wno-dev
# The sanitizer builds: -O1 (as the sanitizers advise) and line tables only
# for their stack traces, which halves their build time against -O2 -g.
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 6
# Most tests wait on the network or on the daemon, so three at a time fit
# two cores; each runs in namespaces and directories of its own.
TEST_JOBS ?= 3

.PHONY: all build test test-release test-asan test-tsan fuzz deps test-deps run bench demo format format-check funclen clean

all: build

build:
	@[ -f build/build.ninja ] || cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

# What building and running need; test-deps adds what the tests, the demo
# and the benchmarks start (servers, clients, GoogleTest, clang-format).
deps:
	scripts/install-deps

test-deps:
	scripts/install-deps test

test: test-deps
	$(MAKE) format-check
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz

# Configured again with the tests asked for: a build/ first configured
# before GoogleTest was installed has them off.
test-release:
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DULVO_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && ctest -j $(TEST_JOBS) --output-on-failure

test-asan:
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan $(CMAKE_FLAGS) $(SANITIZER_FLAGS) -DULVO_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(TEST_JOBS) --output-on-failure

test-tsan:
	@[ -f build-tsan/build.ninja ] || cmake -S . -B build-tsan $(CMAKE_FLAGS) $(SANITIZER_FLAGS) -DULVO_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(TEST_JOBS) --output-on-failure

fuzz:
	@[ -f build-fuzz/build.ninja ] || cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ $(SANITIZER_FLAGS) -DULVO_TESTS=OFF -DULVO_WERROR=OFF -DULVO_FUZZ=ON -DULVO_SANITIZE=address,undefined,fuzzer-no-link
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run build-fuzz $(FUZZ_SECONDS)

run: deps build
	@echo "ulvo: running in the foreground with examples/ as configuration directory."
	@echo "ulvo: this needs root and changes this host's firewall: chain ULVO, hooked into INPUT."
	build/ulvo -c examples

bench: test-deps
	@[ -f build-bench/build.ninja ] || cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DULVO_TESTS=OFF -DULVO_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run

demo: test-deps build
	scripts/demo

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Fails on any source that make format would change.
format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

funclen:
	scripts/funclen --limit 80 --fail 100

clean:
	rm -rf build build-asan build-tsan build-bench build-deb build-fuzz

# ---------------------------------------------------------------------------
# make install [PREFIX=/usr/local] [DESTDIR=]  the daemon, its unit and man
#               page, the Grafana dashboard, and /etc/ulvo where its files
#               are missing; an old /etc/ulvo/config.xml (no database
#               setting) keeps its database there, writable through a
#               drop-in of the unit
# make uninstall  removes what make install put there but /etc/ulvo
# make deb      builds build-deb/ulvo_<version>_<arch>.deb (DEB_DIR=elsewhere)
.PHONY: install install-files uninstall deb

# The one version number of the project.
VERSION := $(shell cat VERSION)

# Installation. The configuration directory is /etc/ulvo whatever PREFIX is:
# the daemon looks there. Defaults go only where a file is missing, so the
# administrator's config.xml, trust lists and ipdb.csv are never replaced.
# conf.d/ holds the administrator's drop-ins beside the package's README.
# UNITDIR and TMPFILESDIR are set apart because Debian 12 keeps units in
# /lib/systemd/system; BUILD_DIR is where the programs were built.
PREFIX ?= /usr/local
DESTDIR ?=
BUILD_DIR ?= build
SBINDIR ?= $(PREFIX)/sbin
MAN8DIR ?= $(PREFIX)/share/man/man8
SHAREDIR ?= $(PREFIX)/share/ulvo
UNITDIR ?= $(PREFIX)/lib/systemd/system
TMPFILESDIR ?= $(PREFIX)/lib/tmpfiles.d
# The shipped filters, read-only; the daemon looks there after
# /etc/ulvo/filters (the build compiles the place in from its prefix).
FILTERDIR ?= $(PREFIX)/share/ulvo/filters
CONFDIR := /etc/ulvo
# Where the shipped config.xml keeps the database (settings/database/path).
STATEDIR := /var/lib/ulvo
# A config.xml that names no database keeps it in CONFDIR, which the unit
# keeps read-only: this drop-in makes it writable again for such an install.
DROPIN := ulvo.service.d/database-in-etc.conf
# Every program the project ships, each with its man page where one exists.
PROGRAMS := ulvo ulvoctl
CONFFILES := config.xml trusted-ip.txt trusted-dns.txt

install: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	$(MAKE) build
	$(MAKE) install-files

# install without building: for debian/rules and the tests.
install-files:
	@[ -x $(BUILD_DIR)/ulvo ] || { echo "install: $(BUILD_DIR)/ulvo is missing; run make first" >&2; exit 1; }
	install -d -m 0755 $(DESTDIR)$(SBINDIR) $(DESTDIR)$(MAN8DIR) $(DESTDIR)$(UNITDIR) $(DESTDIR)$(TMPFILESDIR)
	for p in $(PROGRAMS); do \
	  [ -x $(BUILD_DIR)/$$p ] || continue; \
	  install -m 0755 $(BUILD_DIR)/$$p $(DESTDIR)$(SBINDIR)/$$p || exit 1; \
	  if [ -f man/$$p.8 ]; then \
	    sed 's/@VERSION@/$(VERSION)/g' man/$$p.8 >$(DESTDIR)$(MAN8DIR)/$$p.8 && chmod 0644 $(DESTDIR)$(MAN8DIR)/$$p.8 || exit 1; \
	  fi; \
	done
	sed 's|/usr/sbin/ulvo|$(SBINDIR)/ulvo|g' dist/ulvo.service >$(DESTDIR)$(UNITDIR)/ulvo.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/ulvo.service
	install -m 0644 dist/tmpfiles.conf $(DESTDIR)$(TMPFILESDIR)/ulvo.conf
	install -d -m 0755 $(DESTDIR)$(SHAREDIR)
	install -m 0644 dist/grafana-dashboard.json $(DESTDIR)$(SHAREDIR)/grafana-dashboard.json
	install -d -m 0755 $(DESTDIR)$(FILTERDIR)
	for f in filters/*.xml; do \
	  [ -e "$$f" ] || continue; \
	  install -m 0644 "$$f" $(DESTDIR)$(FILTERDIR)/ || exit 1; \
	done
	install -d -m 0755 $(DESTDIR)$(CONFDIR)
	for f in $(CONFFILES); do \
	  [ -e $(DESTDIR)$(CONFDIR)/$$f ] || install -m 0644 dist/etc/$$f $(DESTDIR)$(CONFDIR)/$$f || exit 1; \
	done
	install -d -m 0755 $(DESTDIR)$(CONFDIR)/conf.d
	install -m 0644 dist/etc/conf.d/README $(DESTDIR)$(CONFDIR)/conf.d/README
	if grep -q '<database>' $(DESTDIR)$(CONFDIR)/config.xml; then \
	  rm -f $(DESTDIR)$(UNITDIR)/$(DROPIN); rmdir $(DESTDIR)$(UNITDIR)/ulvo.service.d 2>/dev/null || true; \
	else \
	  install -D -m 0644 dist/database-in-etc.conf $(DESTDIR)$(UNITDIR)/$(DROPIN); \
	fi
	@if [ -z "$(DESTDIR)" ]; then \
	  getent passwd ulvo >/dev/null || useradd --system --user-group --home-dir $(STATEDIR) \
	    --no-create-home --shell /usr/sbin/nologin --comment "ulvo daemon" ulvo; \
	  install -d -m 0750 -o ulvo -g ulvo $(STATEDIR); \
	  systemd-tmpfiles --create $(TMPFILESDIR)/ulvo.conf 2>/dev/null || true; \
	  echo "install: now systemctl daemon-reload && systemctl enable --now ulvo"; \
	fi

uninstall:
	for p in $(PROGRAMS); do rm -f $(DESTDIR)$(SBINDIR)/$$p $(DESTDIR)$(MAN8DIR)/$$p.8; done
	rm -f $(DESTDIR)$(UNITDIR)/ulvo.service $(DESTDIR)$(UNITDIR)/$(DROPIN) $(DESTDIR)$(TMPFILESDIR)/ulvo.conf
	-rmdir $(DESTDIR)$(UNITDIR)/ulvo.service.d 2>/dev/null
	rm -f $(DESTDIR)$(SHAREDIR)/grafana-dashboard.json
	-rmdir $(DESTDIR)$(SHAREDIR) 2>/dev/null
	rm -f $(DESTDIR)$(FILTERDIR)/*.xml
	-rmdir $(DESTDIR)$(FILTERDIR) $(DESTDIR)$(FILTERDIR)/.. 2>/dev/null
	@echo "uninstall: $(DESTDIR)$(CONFDIR) and $(DESTDIR)$(STATEDIR) stay (configuration and database ipdb.csv)"

# The Debian package, built from a copy of the source tree (tracked and
# untracked files, not what .gitignore leaves out) so that dpkg-buildpackage
# writes nothing beside the work tree. debian/changelog is made here from
# VERSION, which so is the package version too.
DEB_DIR ?= build-deb
DEB_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
DEB_SRC := $(DEB_DIR)/ulvo-$(VERSION)
DEB_DATE := $(shell git log -1 --format=%cD 2>/dev/null || date -R)

deb: deps
	rm -rf $(DEB_SRC) $(DEB_DIR)/ulvo_* $(DEB_DIR)/ulvo-dbgsym_*
	mkdir -p $(DEB_SRC)
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  git ls-files -z --cached --others --exclude-standard \
	    | tar --null -T - --ignore-failed-read -cf - | tar -xf - -C $(DEB_SRC); \
	else \
	  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C $(DEB_SRC); \
	fi
	printf 'ulvo (%s) unstable; urgency=medium\n\n  * Version %s.\n\n -- %s  %s\n' \
	  '$(VERSION)' '$(VERSION)' "$$(sed -n 's/^Maintainer: //p' debian/control)" '$(DEB_DATE)' \
	  >$(DEB_SRC)/debian/changelog
	cd $(DEB_SRC) && dpkg-buildpackage -b -us -uc -jauto
	lintian --fail-on error $(DEB_DIR)/ulvo_$(VERSION)_$(DEB_ARCH).deb
	@echo "deb: $(DEB_DIR)/ulvo_$(VERSION)_$(DEB_ARCH).deb"
