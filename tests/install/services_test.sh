#!/usr/bin/env bash
# What scripts/install-deps leaves enabled at boot.
#
#   services_test.sh links   the disabling itself, with the real update-rc.d,
#                            deb-systemd-helper and systemctl, in a root of
#                            its own: what an install enabled is disabled and
#                            stays so over an upgrade; what was there before
#                            stays enabled
#   services_test.sh host    this host, inspected only: no unit or init script
#                            of a package install-deps installed is enabled
#                            at boot (skipped, 77, where it installed nothing)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib/bootlinks.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

links_test() {
  # update-rc.d hands a root of its own to systemctl, but not to insserv.
  if [ -x /usr/lib/insserv/insserv ] || [ -x /sbin/insserv ]; then
    echo "SKIP: insserv is installed: update-rc.d would resequence this host" >&2
    exit 77
  fi
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/etc/init.d" "$root/lib/systemd/system" "$root/etc/systemd/system"
  local name
  for name in old new; do
    cat >"$root/etc/init.d/$name" <<EOF
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $name
# Required-Start:    \$remote_fs
# Required-Stop:     \$remote_fs
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
### END INIT INFO
EOF
    chmod 755 "$root/etc/init.d/$name"
  done
  for name in old new unitonly; do
    printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
      >"$root/lib/systemd/system/$name.service"
  done
  printf '[Socket]\nListenStream=1\n[Install]\nWantedBy=sockets.target\n' \
    >"$root/lib/systemd/system/unitonly.socket"
  # What a package's postinst does on its first install.
  install_like_postinst() {
    local helper=(env DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=fixture deb-systemd-helper)
    "${helper[@]}" unmask "$@" >/dev/null
    if "${helper[@]}" --quiet was-enabled "$@"; then
      "${helper[@]}" enable "$@" >/dev/null
    else
      "${helper[@]}" update-state "$@" >/dev/null
    fi
  }
  install_like_postinst old.service
  DPKG_ROOT=$root update-rc.d old defaults >/dev/null

  local before=$root/before new=$root/new
  boot_links "$root" >"$before"
  grep -qx /etc/systemd/system/multi-user.target.wants/old.service "$before" ||
    fail "the fixture's old unit is not enabled: $(cat "$before")"
  grep -qx /etc/rc2.d/S01old "$before" || fail "no start link of old: $(cat "$before")"

  install_like_postinst new.service
  install_like_postinst unitonly.service unitonly.socket
  DPKG_ROOT=$root update-rc.d new defaults >/dev/null
  boot_links "$root" | LC_ALL=C comm -13 "$before" - >"$new"
  grep -q unitonly.socket "$new" || fail "the install enabled nothing: $(cat "$new")"
  grep -qx /etc/rc3.d/S01new "$new" || fail "no start link of new: $(cat "$new")"

  local said
  said=$(disable_boot_links "$root" "$new" | tr '\n' ' ')
  [ "$said" = "new new.service unitonly.service unitonly.socket " ] || fail "disabled: $said"
  [ "$(boot_links "$root")" = "$(cat "$before")" ] ||
    fail "enabled after: $(boot_links "$root" | LC_ALL=C comm -3 "$before" -)"
  [ -L "$root/etc/rc2.d/K01new" ] || fail "update-rc.d did not keep new's links as stop links"

  # An upgrade runs the postinst again: what was disabled stays disabled.
  install_like_postinst new.service
  install_like_postinst unitonly.service unitonly.socket
  DPKG_ROOT=$root update-rc.d new defaults >/dev/null
  [ "$(boot_links "$root")" = "$(cat "$before")" ] ||
    fail "enabled again by an upgrade: $(boot_links "$root" | LC_ALL=C comm -3 "$before" -)"

  # Nothing new: nothing is touched, nothing named.
  : >"$new"
  said=$(disable_boot_links "$root" "$new")
  [ -z "$said" ] || fail "disabled without a new link: $said"
  [ "$(boot_links "$root")" = "$(cat "$before")" ] || fail "an empty list changed the links"
  echo "PASS: install-deps disables what the install enabled, only that"
}

host_test() {
  local record=${INSTALL_DEPS_RECORD:-/opt/ulvo-test/install-deps.packages}
  if [ ! -s "$record" ]; then
    echo "SKIP: $record is missing: scripts/install-deps installed nothing here" >&2
    exit 77
  fi
  local links enabled=() pkg file name
  links=$(boot_links "")
  while read -r pkg; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || continue
    while read -r file; do
      name=${file##*/}
      case $file in
        /etc/init.d/*) grep -Eq "^/etc/rc[2345S]\.d/S[0-9]{2}${name//./\\.}$" <<<"$links" ;;
        */systemd/system/*.service | */systemd/system/*.socket | */systemd/system/*.timer | \
          */systemd/system/*.path)
          grep -Eq "^/etc/systemd/system/[^/]+\.(wants|requires)/${name//./\\.}$" <<<"$links" ;;
        *) false ;;
      esac && enabled+=("$name ($pkg)")
    done < <(dpkg -L "$pkg" 2>/dev/null)
  done <"$record"
  [ ${#enabled[@]} -eq 0 ] ||
    fail "enabled at boot, of packages scripts/install-deps installed: ${enabled[*]}"
  echo "PASS: nothing scripts/install-deps installed is enabled at boot"
}

case "${1:-}" in
  links) links_test ;;
  host) host_test ;;
  *) echo "usage: services_test.sh links|host" >&2; exit 2 ;;
esac
