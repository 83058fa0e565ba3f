#!/usr/bin/env bash
# Large request bodies against the server's memory: against a release build of dravik over the
# real PostgreSQL and memcached, one account's API token saves contact groups of small external
# contacts through POST "/contact_group":
#   - a group of 3 contacts, SMALL times one after another (the median time; no slower than before);
#   - one group of 10,000 contacts (goal: under 1 s) and one of 50,000 (goal: within the deadline);
#   - FLOOD bodies of BODY_MB MB at once (some 400,000 contacts each), the server's resident memory
#     sampled every 50 ms: its peak (goal: the body budget plus 64 MiB at most, the budget being
#     the server's default 256 MiB unless SETTINGS sets it), the answers (goal: every caller reads
#     one, no 500; 2xx, 4xx or 503) and their times (within the server's 30 s deadline), the
#     processor time of the returns of freed pages after the saved ones, and small saves one after
#     another meanwhile (goal: each under 1 s); then FLOOD
#     of them without a token (goal: every caller reads its 401, near the idle memory) and CHUNKED
#     chunked ones (goal: within the budget plus 64 MiB, every caller reads its answer);
#   - small saves one after another for HOSTILE seconds beside callers that announce bodies and send
#     none or a byte every 2 s (goal: each under 1 s; the slow callers end with 408).
# Everything listens on 127.0.0.1 only; every request is bounded in time by the client.
#
#   bench/body_flood.sh
#   FLOOD=8 BODY_MB=10 bench/body_flood.sh
#   BODY_MB=15 bench/body_flood.sh
#   SETTINGS="QORVANTA_SERVICE_API_SERVER_BODY_BUDGET=134217728" bench/body_flood.sh
#   RUNS=5 PARTS="flood chunked" FLOOD=8 BODY_MB=15 bench/body_flood.sh
# Every flood's client is a plain one: it sends its whole body before it reads the answer, as the
# common HTTP client libraries do, so a refusal sent before the body was read must still reach it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=body_flood
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

flood=${FLOOD:-16}
body_mb=${BODY_MB:-19}
chunked=${CHUNKED:-32}
hostile=${HOSTILE:-15}
small=${SMALL:-50}
# PARTS: which of them run (small: the small saves and the two single groups); RUNS: how many times
# each flood runs, one after another against the same server.
parts=${PARTS:-small flood anonymous chunked hostile}
runs=${RUNS:-1}

bench_install psql postgresql-client
bench_begin
bench_services

account=9311
bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
$(bench_owner_delete_sql $account)
DELETE FROM contact_group_custom_contacts WHERE contact_group_id IN (SELECT contact_group_id FROM contact_groups WHERE account_id = $account);
DELETE FROM contact_group_users WHERE contact_group_id IN (SELECT contact_group_id FROM contact_groups WHERE account_id = $account);
DELETE FROM contact_group_escalations WHERE contact_group_id IN (SELECT contact_group_id FROM contact_groups WHERE account_id = $account);
DELETE FROM contact_groups WHERE account_id = $account;
DELETE FROM accounts WHERE account_id = $account;
$(bench_owner_insert_sql $account)
EOF

# SETTINGS: more VAR=value settings of the server (the body budget, say).
# shellcheck disable=SC2086
start_dravik "QORVANTA_DB_MAX_CONNECTIONS=32" ${SETTINGS:-}
client=(python3 "$root/bench/body_flood.py" "$api_port" "$token" "$dravik_pid")

echo "$name: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); binary $binary ${SETTINGS:-}"
"${client[@]}" small 5 >/dev/null
part() { [[ " $parts " == *" $1 "* ]]; }
if part small; then
  "${client[@]}" small "$small"
  "${client[@]}" one 10000
  "${client[@]}" one 50000
fi
for ((run = 1; run <= runs; run++)); do
  ((runs == 1)) || echo "run $run of $runs"
  part flood && "${client[@]}" flood "$flood" $((body_mb * 1000000)) plain
  part anonymous && "${client[@]}" flood "$flood" $((body_mb * 1000000)) anonymous,plain
  part chunked && "${client[@]}" flood "$chunked" $((body_mb * 1000000)) chunked,plain
done
if part hostile; then "${client[@]}" hostile "$hostile"; fi
grep -c 'context timeout exceeded' "$work/dravik.log" 2>/dev/null | sed 's/^/log lines "context timeout exceeded": /' || true
