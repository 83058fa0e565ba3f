#!/usr/bin/env bash
# Compares pgbench's select-only run with the same prepared statement run through SQLDB
# (bench/sql_select.cpp), on one private PostgreSQL at the same concurrency.
#
#   bench/sql_vs_pgbench.sh [clients...]      default: 1 8
#   SECONDS_PER_RUN (default 10) and ROUNDS (default 3) set each run's length and how many
#   alternating rounds run; each figure is the median of its rounds, so a burst of other load on
#   the machine does not decide the comparison.
#
# Per query it prints the time (clients / queries per second) and the client process's CPU time.
# It starts its own services (scripts/services) and stops them on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=("$@")
((${#clients[@]})) || clients=(1 8)
seconds=${SECONDS_PER_RUN:-10}
rounds=${ROUNDS:-3}

svc=$(mktemp -d /tmp/dravik-sqlbench.XXXXXX)
trap '"$root/scripts/services" stop "$svc"' EXIT
DRAVIK_NO_RABBITMQ=1 "$root/scripts/services" start "$svc" >/dev/null
# shellcheck disable=SC1091
source "$svc/env"
url="postgresql://postgres@127.0.0.1:$DRAVIK_PG_PORT/pgbench"
psql -q "$DRAVIK_TEST_PG_URL" -c "CREATE DATABASE pgbench" >/dev/null
pgbench -i -q -s 1 "$url" >/dev/null 2>&1

build=${DRAVIK_BUILD_DIR:-$root/build/bench}
export DRAVIK_BUILD_DIR=$build
# Builds (Release) and only lists the benchmarks.
"$root/scripts/bench" sql_select -- --benchmark_list_tests=true >/dev/null

results=$(mktemp)
for c in "${clients[@]}"; do
  for ((r = 1; r <= rounds; r++)); do
    out=$( { /usr/bin/time -f "cpu %U %S" pgbench -n -S -M prepared -c "$c" -j "$c" -T "$seconds" "$url"; } 2>&1)
    tps=$(awk '/^tps = / {print $3; exit}' <<<"$out")
    done_tx=$(awk '/transactions actually processed/ {print $NF; exit}' <<<"$out")
    cpu=$(awk '/^cpu / {print $2 + $3}' <<<"$out")
    echo "pgbench $c $tps $(awk -v s="$cpu" -v n="$done_tx" 'BEGIN {print s / n * 1e6}')" >>"$results"
    DRAVIK_BENCH_PG_URL=$url DRAVIK_BENCH_CLIENTS=$c "$build/bench/bench_sql_select" \
      --benchmark_min_time="$seconds" --benchmark_format=json 2>/dev/null |
      python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    name = b["name"].split("/process_time")[0]
    print(name, sys.argv[1], b["items_per_second"], b["cpu_time"] / 1000)' "$c" >>"$results"
  done
done

python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, clients, qps, cpu = line.split()
    runs.setdefault((int(clients), name), []).append((float(qps), float(cpu)))
best = {key: (statistics.median(q for q, _ in v), statistics.median(c for _, c in v)) for key, v in runs.items()}
print(f"{'clients':<8} {'run':<28} {'queries/s':>10} {'us/query':>9} {'vs pgbench':>10} {'client cpu us/query':>20}")
for clients in sorted({k[0] for k in best}):
    base = clients / best[(clients, "pgbench")][0] * 1e6
    for (c, name), (qps, cpu) in sorted(best.items(), key=lambda kv: (kv[0][0], kv[0][1] != "pgbench", kv[0][1])):
        if c != clients:
            continue
        us = clients / qps * 1e6
        delta = "-" if name == "pgbench" else f"{100 * (us - base) / base:+.1f}%"
        print(f"{clients:<8} {name:<28} {qps:>10.0f} {us:>9.1f} {delta:>10} {cpu:>20.1f}")
PY
rm -f "$results"
