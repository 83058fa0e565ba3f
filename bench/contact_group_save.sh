#!/usr/bin/env bash
# Save time of a contact group by its number of external contacts: POST "/contact_group" of a new
# group with N contacts (every one added), then PUT of the same group with the same N contacts (every
# one deactivated and made active again), each timed by curl against a release build of dravik over
# the real PostgreSQL and memcached, with an API token whose record is read from the database. One
# request at a time; the median of RUNS runs (fewer for the large groups) is reported with the
# answer's status. Everything listens on 127.0.0.1 only.
#
#   bench/contact_group_save.sh
#   SIZES="10 1000 10000 50000" RUNS=5 bench/contact_group_save.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=contact_group_save
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

sizes=${SIZES:-10 1000 10000 50000}
runs=${RUNS:-5}

bench_install curl curl psql postgresql-client
bench_begin
bench_services
bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
$(bench_owner_delete_sql 9303)
DELETE FROM contact_group_custom_contacts WHERE contact_group_id IN
  (SELECT contact_group_id FROM contact_groups WHERE account_id = 9303);
DELETE FROM contact_groups WHERE account_id = 9303;
DELETE FROM accounts WHERE account_id = 9303;
$(bench_owner_insert_sql 9303)
EOF
start_dravik

# One body per size: N e-mail contacts of distinct addresses.
for n in $sizes; do
  python3 - "$n" >"$work/body-$n.json" <<'PY'
import json, sys
n = int(sys.argv[1])
external = [{"method": "email", "contact_info": f"contact-{i}@example.test"} for i in range(n)]
print(json.dumps({"name": f"save bench {n}", "contacts": {"external": external, "users": []}}))
PY
done

# One timed request: "status seconds", the answer body in $work/answer.json.
timed() {
  local method=$1 path=$2 body=$3
  # 60 s is well past the server's own request deadline.
  curl -sS -o "$work/answer.json" -w '%{http_code} %{time_total}\n' --max-time 60 -X "$method" \
    -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" -H 'Content-Type: application/json' \
    --data-binary "@$body" "http://127.0.0.1:$api_port$path" || echo "000 60"
}

median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

echo "$name: $(nproc) cores; median of up to $runs runs per size, seconds"
printf '%-8s %-14s %-14s\n' contacts "POST (new)" "PUT (again)"
for n in $sizes; do
  r=$runs
  ((n >= 10000)) && r=$(((runs + 1) / 2))
  ((n >= 50000)) && r=1
  posts=() puts=() statuses=""
  for _ in $(seq 1 "$r"); do
    read -r status seconds < <(timed POST /contact_group "$work/body-$n.json")
    statuses+=" $status"
    posts+=("$seconds")
    cid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("_cid", ""))' "$work/answer.json" \
      2>/dev/null || true)
    if [ -n "$cid" ]; then
      read -r status seconds < <(timed PUT "$cid" "$work/body-$n.json")
      statuses+=" $status"
      puts+=("$seconds")
    fi
  done
  printf '%-8s %-14s %-14s answers:%s\n' "$n" "$(printf '%s\n' "${posts[@]}" | median)" \
    "$( ((${#puts[@]})) && printf '%s\n' "${puts[@]}" | median || echo -)" "$statuses"
done
