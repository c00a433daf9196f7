# shellcheck shell=bash
# Sourced by scripts/install-deps (and its test): what starts a service at
# boot, and how to disable what an install enabled, the Debian way. Every
# function takes the root it works in ("" for this host; a directory for a
# tree of its own, as DPKG_ROOT takes it).

# The links that start something at boot, one a line, sorted, without the
# root: systemd units wanted or required by a target, and System V start
# links of the boot runlevels.
boot_links() {
  local root=$1
  {
    find "$root/etc/systemd/system" -mindepth 2 -maxdepth 2 \
      \( -path '*.wants/*' -o -path '*.requires/*' \) 2>/dev/null
    find "$root"/etc/rc[2345S].d -maxdepth 1 -name 'S[0-9][0-9]?*' 2>/dev/null
  } | sed "s|^$root||" | LC_ALL=C sort -u
}

# Disables at boot what the links in new (a file as boot_links writes it)
# start, so that it does not come back when its package is upgraded: an
# init script's start link becomes its stop link, as update-rc.d NAME
# disable turns it (done here: update-rc.d reads the script from / whatever
# the root), and a unit is disabled with deb-systemd-helper. A unit link
# that is left is removed. Prints the names it disabled, one a line.
disable_boot_links() {
  local root=$1 new=$2 link name
  local -A names=()
  while read -r link; do
    [ -n "$link" ] || continue
    name=${link##*/}
    case $link in
      /etc/rc?.d/S*)
        [ -L "$root$link" ] && mv -f "$root$link" "$root${link%/*}/K${name#S}"
        names[${name#S[0-9][0-9]}]=1
        ;;
      *)
        if [ -L "$root$link" ] || [ -e "$root$link" ]; then
          # It acts only for a maintainer script, and this stands in for one.
          DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=install-deps \
            deb-systemd-helper disable "$name" >/dev/null 2>&1 || true
          rm -f "$root$link"
        fi
        names[$name]=1
        ;;
    esac
  done <"$new"
  [ ${#names[@]} -eq 0 ] || printf '%s\n' "${!names[@]}" | LC_ALL=C sort
}
