#!/usr/bin/env bash
# A Debian 13 (trixie) root with the services the shipped filters read, so
# the filter tests can run the current versions beside the host's Debian 12
# ones. Built with debootstrap from Debian's own registry, once: it is kept
# in $ULVO_DEBIAN13_CACHE (/var/cache/ulvo-tests/debian13), outside the
# clone, and built again only when the package list below changes (the list
# is written beside the root and compared).
#
#   debian13-root.sh build   builds the root when missing or stale
#                            (exit 0, or 1 with the reason: no network, no
#                            debootstrap, not root)
#   debian13-root.sh fixture the same for the tests' fixture: exit 0
#                            either way (the tests that need the root skip
#                            without it)
#   debian13-root.sh path    prints the root when it is ready (exit 1 else)
#
# Installing runs with a policy-rc.d that answers 101, so no service starts
# in the root; the tests start their own in a namespace (debian13_start in
# filtertest.sh).
set -euo pipefail

SUITE=trixie
MIRROR=${ULVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
CACHE=${ULVO_DEBIAN13_CACHE:-/var/cache/ulvo-tests/debian13}
PACKAGES=(
  openssh-server dropbear
  dovecot-imapd dovecot-pop3d dovecot-submissiond postfix
  nginx-light apache2 apache2-utils
  mariadb-server
  proftpd-core
  libpam-modules
)
# vsftpd, pure-ftpd and proftpd-core conflict as packages ("ftp-server"):
# these two are unpacked into /opt/ulvo-test/NAME of the root instead, as
# on the host, with the libraries they link installed.
UNPACKED=(vsftpd pure-ftpd)

wanted() { printf '%s\n' "suite $SUITE" "${PACKAGES[@]}" "unpacked ${UNPACKED[*]}"; }

ready() {
  [ -f "$CACHE/.complete" ] && [ -d "$CACHE/root/usr" ] &&
    [ "$(cat "$CACHE/packages" 2>/dev/null)" = "$(wanted)" ]
}

# Run in the root: downloads each package named, unpacks it and installs
# the libraries it depends on.
UNPACK_SCRIPT='set -e
  mkdir -p /tmp/unpack /opt/ulvo-test && cd /tmp/unpack
  for p in $1; do
    apt-get download "$p"
    dpkg-deb -x "$p"_*.deb "/opt/ulvo-test/$p"
    libs=$(dpkg-deb -f "$p"_*.deb Depends | tr "," "\n" | sed "s/[(|].*//" | tr -d " " | grep "^lib" || true)
    [ -z "$libs" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $libs
  done
  cd / && rm -rf /tmp/unpack'

build() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "debian13-root: building needs root" >&2
    return 1
  fi
  if ! command -v debootstrap >/dev/null; then
    echo "debian13-root: debootstrap is missing (scripts/install-deps test installs it)" >&2
    return 1
  fi
  local new=$CACHE/root.new log=$CACHE/build.log start=$SECONDS
  rm -rf "$new" "$CACHE/.complete"
  mkdir -p "$new"
  echo "debian13-root: building $CACHE/root from $MIRROR ($SUITE), log $log" >&2
  if ! debootstrap --variant=minbase "$SUITE" "$new" "$MIRROR" >"$log" 2>&1; then
    echo "debian13-root: debootstrap failed (no network?), see $log" >&2
    rm -rf "$new"
    return 1
  fi
  # Nothing may start while apt installs the services.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod 755 "$new/usr/sbin/policy-rc.d"
  if ! UNPACK=$UNPACK_SCRIPT UNPACK_LIST=${UNPACKED[*]} unshare --mount --pid --fork sh -c '
      r=$1; shift
      mount -t proc proc "$r/proc" && mount --bind /dev "$r/dev" &&
      echo "postfix postfix/main_mailer_type select No configuration" |
        chroot "$r" debconf-set-selections &&
      DEBIAN_FRONTEND=noninteractive chroot "$r" apt-get install -y --no-install-recommends "$@" &&
      chroot "$r" sh -c "$UNPACK" unpack "$UNPACK_LIST" &&
      chroot "$r" apt-get clean' root "$new" "${PACKAGES[@]}" >>"$log" 2>&1; then
    echo "debian13-root: installing the services failed, see $log" >&2
    rm -rf "$new"
    return 1
  fi
  rm -rf "$CACHE/root"
  mv "$new" "$CACHE/root"
  wanted >"$CACHE/packages"
  touch "$CACHE/.complete"
  echo "debian13-root: built in $((SECONDS - start)) s" >&2
}

case "${1:-build}" in
  path)
    ready && echo "$CACHE/root"
    ;;
  build | fixture)
    mkdir -p "$CACHE"
    # One build at a time: the tests that need the root may start together.
    exec 9>"$CACHE/.lock"
    flock 9
    # A test after a failed build (the fixture's, say) does not try again
    # for ten minutes: without network each try would wait as long.
    if ! ready && [ "$1" = build ] && [ -n "$(find "$CACHE/.failed" -mmin -10 2>/dev/null)" ]; then
      echo "debian13-root: the last build failed less than 10 minutes ago, see $CACHE/build.log" >&2
      exit 1
    fi
    if ! ready && ! build; then
      touch "$CACHE/.failed"
      [ "$1" = fixture ] || exit 1
      echo "debian13-root: no Debian 13 root; the tests that need it skip"
    fi
    if ready; then rm -f "$CACHE/.failed"; fi
    ;;
  *)
    echo "usage: debian13-root.sh build|fixture|path" >&2
    exit 2
    ;;
esac
