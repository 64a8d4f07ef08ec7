#!/bin/sh
# kpz render against python3 with Jinja2, whole process against whole
# process, side by side in one run: every template under bench/templates/
# is rendered by both (outputs must be identical), then timed RUNS times in
# turn; the table gives the median wall-clock time of each and their ratio.
# The goal is a ratio of at most 0.50 for every template.
#
#   bench/template_vs_jinja2.sh [build-dir] [runs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-15}
kpz=$build/kpz
runner=$root/tests/conformance/jinja_runner.py
tmp=$(mktemp -d /tmp/kpz-tbench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# Wall-clock seconds of one run of the command, output discarded.
elapsed() {
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

printf '%-14s %10s %14s %7s %s\n' template kpz python3+jinja2 ratio goal
status=0
for t in "$root"/bench/templates/*.j2; do
  name=$(basename "$t" .j2)
  "$kpz" render --template "$t" >"$tmp/kpz.out"
  python3 "$runner" --file "$t" >"$tmp/py.out"
  if ! cmp -s "$tmp/kpz.out" "$tmp/py.out"; then
    echo "$name: kpz and Jinja2 render differently" >&2
    status=1
    continue
  fi
  : >"$tmp/k"
  : >"$tmp/p"
  i=0
  while [ "$i" -lt "$runs" ]; do
    elapsed "$kpz" render --template "$t" >>"$tmp/k"
    elapsed python3 "$runner" --file "$t" >>"$tmp/p"
    i=$((i + 1))
  done
  k=$(median <"$tmp/k")
  p=$(median <"$tmp/p")
  ratio=$(awk -v k="$k" -v p="$p" 'BEGIN {printf "%.2f", k / p}')
  verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 0.5) ? "met" : "MISSED"}')
  [ "$verdict" = met ] || status=1
  printf '%-14s %9.3fs %13.3fs %7.2f %s\n' "$name" "$k" "$p" "$ratio" "$verdict"
done
exit "$status"
