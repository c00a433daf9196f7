# Sourced by the filter tests whose servers conflict as packages with one
# installed here (courier and cyrus with dovecot, and with each other):
# their packages are fetched with apt-get download and unpacked with
# dpkg-deb -x into a cache outside the tree, once; the test then runs them
# in a mount namespace where the unpacked /usr and /etc lie over the host's.
#
#   unpacked_root NAME PACKAGE...  prints the cache root of NAME, unpacking
#                                  the packages there first when missing;
#                                  fails when they cannot be had
#   service_start "${UNPACKED_EXEC[@]}" ROOT ETC COMMAND...
#                                  COMMAND with ROOT's /usr over the host's
#                                  and ETC (the test's files), then ROOT's
#                                  /etc, over the host's /etc
UNPACKED_CACHE=${ULVO_TEST_CACHE:-/var/cache/ulvo-tests}

unpacked_root() {
  local name=$1 root=$UNPACKED_CACHE/$1
  shift
  if [ ! -e "$root/.complete" ]; then
    local tmp deb
    rm -rf "$root"
    mkdir -p "$root"
    tmp=$(mktemp -d "$root.debs.XXXXXX")
    chmod 755 "$tmp"  # apt downloads as _apt
    if ! (cd "$tmp" && apt-get download -qq "$@" >&2); then
      rm -rf "$tmp"
      return 1
    fi
    for deb in "$tmp"/*.deb; do
      dpkg-deb -x "$deb" "$root/root" || return 1
    done
    (cd "$tmp" && ls *.deb) >"$root/packages"
    rm -rf "$tmp"
    touch "$root/.complete"
  fi
  echo "$root/root"
}

# "${UNPACKED_EXEC[@]}" ROOT ETC COMMAND...: the private passwd, shadow
# and group that service_start bound over the host's go into ETC first, as
# the new /etc hides those binds.
UNPACKED_EXEC=(sh -c 'root=$1 etc=$2; shift 2
  for f in passwd shadow group; do cp /etc/$f "$etc/$f" || exit 1; done
  mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr &&
    mount -t overlay overlay -o "lowerdir=$etc:$root/etc:/etc" /etc &&
    exec "$@"' unpacked)
