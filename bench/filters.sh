#!/usr/bin/env bash
# Each shipped filter's speed: ulvoctl test-rule (the monitor's own
# matching: error, exclude and ip patterns) over
#   samples  the filter's sample lines (tests/filters/NAME.log) repeated to
#            $ULVO_BENCH_FILTER_LINES (1,000,000) lines;
#   mixed    a log of its service of as many lines: nine of ten from the
#            sample lines that do not count (the service's everyday
#            traffic), one of ten from those that count, the addresses'
#            last part varied;
# beside grep -cE of the filter's error alternatives over the same file in
# the same run (RE2's (?:, \d and \S written as ERE). Prints lines per
# second of each and the ratio ulvo/grep (time): over 3 is a regression.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULVO_BENCH_BUILD:-$root/build-bench}"
ctl="${ULVOCTL_BIN:-$build/ulvoctl}"
[ -x "$ctl" ] || ctl="$root/build/ulvoctl"
lines="${ULVO_BENCH_FILTER_LINES:-1000000}"
if [ ! -x "$ctl" ]; then
  echo "filters.sh: no ulvoctl built (make bench)" >&2
  exit 1
fi
work="$(mktemp -d /tmp/ulvo-bench-filters-XXXXXX)"
[ -n "${ULVO_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# logs NAME: $work/NAME.samples and $work/NAME.mixed, $lines lines each.
logs() {
  python3 - "$root/tests/filters/$1.log" "$work/$1" "$lines" <<'PY'
import re, sys
src, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
counted, other, want = [], [], None
for line in open(src, encoding="utf-8", errors="surrogateescape"):
    line = line.rstrip("\n")
    if line.startswith("#> "):
        want = line[3:].strip()
        continue
    if not line.strip() or line.startswith("# "):
        continue
    (other if want == "none" else counted).append(line)
everything = counted + other
def write(path, pick):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        for i in range(n):
            f.write(pick(i) + "\n")
write(out + ".samples", lambda i: everything[i % len(everything)])
ip4 = re.compile(r"\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.)(\d{1,3})\b")
def mixed(i):
    pool = counted if i % 10 == 9 or not other else other
    line = pool[(i // 10) % len(pool)]
    return ip4.sub(lambda m: m.group(1) + str(1 + i % 250), line)
write(out + ".mixed", mixed)
PY
}

# ere NAME: the filter's error alternatives as one extended regular expression.
ere() {
  python3 - "$root/filters/$1.xml" <<'PY'
import re, sys, xml.etree.ElementTree as ET
alts = [e.text for e in ET.parse(sys.argv[1]).getroot().findall("error")]
def convert(p):
    p = p.replace("(?:", "(")
    p = re.sub(r"\\d", "[0-9]", p)
    return p
print("|".join("(" + convert(a) + ")" for a in alts))
PY
}

# seconds COMMAND...: wall time of COMMAND, output to a file (GNU grep
# stops at the first match when it writes to /dev/null).
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

cat >"$work/config.xml.head" <<'XML'
<config><logmonitor>
XML
printf '%-21s %-8s %12s %12s %7s\n' FILTER LOG "ULVO LINES/S" "GREP LINES/S" RATIO
worst=0
# ULVO_BENCH_FILTERS="NAME..." for some filters only.
xmls=("$root"/filters/*.xml)
if [ -n "${ULVO_BENCH_FILTERS:-}" ]; then
  xmls=()
  for n in $ULVO_BENCH_FILTERS; do xmls+=("$root/filters/$n.xml"); done
fi
for xml in "${xmls[@]}"; do
  name=$(basename "$xml" .xml)
  [ -f "$root/tests/filters/$name.log" ] || continue
  mkdir -p "$work/cfg-$name"
  ln -s "$root/filters" "$work/cfg-$name/filters"
  : >"$work/cfg-$name/trusted-ip.txt"
  : >"$work/cfg-$name/trusted-dns.txt"
  printf '<config><logmonitor><logfilerule><filter>%s</filter><logpath>/dev/null</logpath><timesmax>5</timesmax><interval>5</interval><enable>true</enable></logfilerule></logmonitor></config>\n' \
    "$name" >"$work/cfg-$name/config.xml"
  logs "$name"
  pattern=$(ere "$name")
  for kind in samples mixed; do
    log="$work/$name.$kind"
    grep -cE -- "$pattern" "$log" >/dev/null 2>&1
    if [ $? -gt 1 ]; then
      echo "filters.sh: grep -E refuses $name's pattern" >&2
      continue
    fi
    g=$(seconds grep -cE -- "$pattern" "$log")
    u=$(seconds "$ctl" test-rule -c "$work/cfg-$name" "$name" "$log")
    ratio=$(echo "$u / $g" | bc -l)
    printf '%-21s %-8s %12.0f %12.0f %7.2f\n' "$name" "$kind" "$(echo "$lines / $u" | bc -l)" \
      "$(echo "$lines / $g" | bc -l)" "$ratio"
    if [ "$(echo "$ratio > $worst" | bc -l)" = 1 ]; then worst=$ratio; fi
  done
  [ -n "${ULVO_BENCH_KEEP:-}" ] || rm -f "$work/$name.samples" "$work/$name.mixed"
done
printf 'slowest against grep: %.2f times grep'"'"'s time\n' "$worst"
