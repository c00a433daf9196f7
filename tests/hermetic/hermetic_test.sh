#!/usr/bin/env bash
# The tests on a host where ulvo's package is installed: in a private mount
# namespace, /etc/ulvo, /usr/share/ulvo, /usr/local/share/ulvo and
# /run/ulvo hold a configuration that would start a daemon and filters
# that do not load. The test programs that load configurations and
# filters without a namespace of their own pass there and touch none of
# those paths (strace); those that search /etc/ulvo (no -c) pass with the
# poisoned one in place, as tests/netns-run hides it.
#   hermetic_test.sh BUILD_DIR
set -uo pipefail
BUILD=$(realpath "${1:?usage: hermetic_test.sh BUILD_DIR}")
SRC=$(realpath "$(dirname "$0")/../..")
. "$SRC/tests/lib/check.sh"
[ "$(id -u)" -eq 0 ] || { echo "hermetic_test: needs root (a private mount namespace)"; exit 1; }
command -v strace >/dev/null || { echo "FAILED: strace is not installed (scripts/install-deps test)"; exit 1; }
if [ "${HERMETIC_INSIDE:-}" != 1 ]; then
  WORK=$(mktemp -d /tmp/ulvo-hermetic.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  # The poison, laid over the host's directories by overlays that only this
  # namespace sees.
  for top in etc usr/share usr/local/share; do
    mkdir -p "$WORK/up/$top" "$WORK/wk/$top"
  done
  mkdir -p "$WORK/up/etc/ulvo/filters" "$WORK/up/usr/share/ulvo/filters" \
    "$WORK/up/usr/local/share/ulvo/filters"
  cat >"$WORK/up/etc/ulvo/config.xml" <<'XML'
<config>
  <honeypot>
    <honeypotrule><name>poisoned</name><bind>:2299</bind><enable>true</enable></honeypotrule>
  </honeypot>
</config>
XML
  for d in etc/ulvo/filters usr/share/ulvo/filters usr/local/share/ulvo/filters; do
    for name in poisoned tiny openssh nosuch; do
      echo '<filter><service>poisoned</service></filter>' >"$WORK/up/$d/$name.xml"
    done
  done
  export HERMETIC_INSIDE=1 HERMETIC_WORK=$WORK
  unshare --mount bash -c '
    mount --make-rprivate / || exit 1
    for top in etc usr/share usr/local/share; do
      [ -d "/$top" ] || continue
      mount -t overlay overlay \
        -o "lowerdir=/$top,upperdir=$HERMETIC_WORK/up/$top,workdir=$HERMETIC_WORK/wk/$top" "/$top" ||
        exit 1
    done
    mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/ulvo && : >/run/ulvo/ulvo.sock || exit 1
    exec "$0" "$@"' "$0" "$@"
  exit
fi
WORK=$HERMETIC_WORK

check "the poisoned /etc/ulvo is in place" test -f /etc/ulvo/config.xml
check "the poisoned filters are in place" test -f /usr/share/ulvo/filters/poisoned.xml
check "the tests point the loader at the build's empty filter directory" \
  test "${ULVO_FILTER_DIR:-}" = "$BUILD/no-installed-filters"

# passing NAME PROGRAM ARGS...: the program passes (its output shown when not).
passing() {
  local name=$1 out
  shift
  out=$WORK/$(printf %s "$name" | tr -c 'A-Za-z0-9_' _).out
  if "$@" >"$out" 2>&1; then
    check "$name passes" true
  else
    check "$name passes" false
    tail -n 30 "$out"
  fi
}
# traced NAME PROGRAM ARGS...: passes, and no process of it touched an
# installed ulvo's path.
traced() {
  local name=$1
  shift
  # LeakSanitizer cannot run under ptrace; the sanitizer stages look for
  # leaks in the same programs run untraced.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    passing "$name" strace -f --seccomp-bpf -qq -e trace=%file,connect,bind \
    -o "$WORK/$name.trace" "$@"
  if grep -qE "$forbidden" "$WORK/$name.trace"; then
    check "$name touches no installed path" false
    grep -E "$forbidden" "$WORK/$name.trace" | head -n 5
  else
    check "$name touches no installed path" true
  fi
}
forbidden='"(/etc/ulvo|/usr/share/ulvo|/usr/local/share/ulvo|/run/ulvo)(/[^"]*)?"'
traced conf_test "$BUILD/conf_test" --gtest_filter=-ConfigSearch.NothingFound
for t in filters_test examples_test dropin_test ruletest_test reload_test cli_test; do
  traced "$t" "$BUILD/$t"
done
# Without -c the daemon searches ./ and /etc/ulvo: the poisoned one would
# start it, and these would wait for its end.
passing "conf_test's search without -c beside a poisoned /etc/ulvo" \
  "$BUILD/conf_test" --gtest_filter=ConfigSearch.NothingFound
passing "ulvo_test beside a poisoned /etc/ulvo" "$SRC/tests/netns-run" "$BUILD/ulvo_test"

echo "hermetic: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
