#!/bin/sh
# Start-up of `kpz version` against a minimal C++ program (iostream, built
# here with the same compiler), both on the dynamic loader. hyperfine runs
# them in alternating rounds, the order swapped every round, so that a
# change of machine load falls on both; the medians of all runs and their
# ratio are printed.
#   bench/startup.sh [path/to/kpz]        ROUNDS=10 RUNS=30 by default
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
kpz=${1:-$root/build/kpz}
rounds=${ROUNDS:-10}
runs=${RUNS:-30}
command -v hyperfine >/dev/null || { echo "startup.sh: hyperfine is not installed" >&2; exit 1; }
tmp=$(mktemp -d /tmp/kpz-startup-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
printf '#include <iostream>\nint main() { std::cout << "0.0.0\\n"; }\n' > "$tmp/minimal.cc"
c++ -O2 -o "$tmp/minimal" "$tmp/minimal.cc"
i=1
while [ "$i" -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then
    set -- "$tmp/minimal" "$kpz version"
  else
    set -- "$kpz version" "$tmp/minimal"
  fi
  hyperfine -N --style none --warmup 5 --runs "$runs" --export-json "$tmp/round$i.json" "$@" \
    >/dev/null
  i=$((i + 1))
done
python3 - "$tmp" "$tmp/minimal" <<'PY'
import glob, json, statistics, sys
tmp, minimal = sys.argv[1], sys.argv[2]
times = {}
for f in glob.glob(tmp + "/round*.json"):
    for r in json.load(open(f))["results"]:
        name = "minimal C++" if r["command"] == minimal else "kpz version"
        times.setdefault(name, []).extend(r["times"])
m = {k: statistics.median(v) * 1000 for k, v in times.items()}
for k in ("minimal C++", "kpz version"):
    print(f"{k:12}  median {m[k]:.2f} ms over {len(times[k])} runs")
print(f"ratio         {m['kpz version'] / m['minimal C++']:.2f}x")
PY
