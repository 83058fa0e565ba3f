#!/usr/bin/env bash
# Save time of an account's invites by their number: PUT "/account/<id>" with N invites of distinct
# addresses, twice (the first adds them, the second renews them), each timed by curl against a
# release build of dravik over the real PostgreSQL and memcached, with an API token of the account's
# admin. One request at a time; the answer's status and the seconds are reported. Everything listens
# on 127.0.0.1 only.
#
#   bench/account_invites_save.sh
#   SIZES="10 1000 5000" bench/account_invites_save.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=account_invites_save
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

sizes=${SIZES:-10 1000 5000}

bench_install curl curl psql postgresql-client
bench_begin
bench_services
bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF2
DELETE FROM invites WHERE account_id = 9304;
$(bench_owner_delete_sql 9304)
DELETE FROM accounts WHERE account_id = 9304;
$(bench_owner_insert_sql 9304)
EOF2
start_dravik

echo "$name: $(nproc) cores; seconds"
printf '%-8s %-14s %-14s\n' invites "PUT (new)" "PUT (again)"
for n in $sizes; do
  python3 - "$n" >"$work/body-$n.json" <<'PY'
import json, sys
n = int(sys.argv[1])
print(json.dumps({"invites": [{"email": f"invite-{i}@example.test", "role": "Normal"} for i in range(n)]}))
PY
  line=("$n")
  statuses=""
  for _ in 1 2; do
    read -r status seconds < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 60 -X PUT \
      -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" -H 'Content-Type: application/json' \
      --data-binary "@$work/body-$n.json" "http://127.0.0.1:$api_port/account/9304" || echo "000 60")
    line+=("$seconds")
    statuses+=" $status"
  done
  # The next size starts from an account without invites.
  psql -q "$DRAVIK_PG_URL" -c "DELETE FROM invites WHERE account_id = 9304"
  printf '%-8s %-14s %-14s answers:%s\n' "${line[@]}" "$statuses"
done
