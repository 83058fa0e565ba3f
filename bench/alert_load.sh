#!/usr/bin/env bash
# Load benchmark of GET "/alert" (the default page of 20): wrk against a release build of dravik
# over the real PostgreSQL and memcached, with an API token whose cache record is in memcache, and
# an account of 100,000 alerts with maintenance windows and acknowledgements. Baseline: pgbench
# running, as one transaction, the statements that one request sends (taken from PostgreSQL's
# statement log), at the same concurrency. Goal: at least 70% of pgbench's rate. Both rates and
# both p99 latencies are reported. Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/alert_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/alert_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=alert_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

# One account with 100,000 alerts over the last 60 days (a third of them cleared), 50 maintenance
# windows of each kind and an acknowledgement for every tenth alert; an API token of its admin.
token=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
DELETE FROM api_auth_tokens WHERE account_id = 9201;
DELETE FROM user_account_role WHERE account_id = 9201;
DELETE FROM users WHERE user_id = 9201;
DELETE FROM acks WHERE case_id IN (SELECT case_id FROM cases WHERE account_id = 9201);
DELETE FROM scheduled_maintenance WHERE account_id = 9201;
DELETE FROM cases WHERE account_id = 9201;
DELETE FROM accounts WHERE account_id = 9201;
INSERT INTO accounts (account_id, account_name, account_url, status) VALUES (9201, 'Bench', 'bench9201', 'active');
INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on)
  VALUES (9201, 'bench9201@example.test', 'Bench', 'User', 'h', true, now());
INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (9201, 9201, 1);
INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token)
  VALUES ('$token', 9201, 1, 'active', 9201, false);
INSERT INTO cases (account_id, occurred_on, cleared_on, priority, event_criteria_id, target, metric_name, signature)
  SELECT 9201, now() - n * interval '52 seconds',
         CASE WHEN n % 3 = 0 THEN now() - n * interval '50 seconds' END,
         1 + n % 5, n % 200, 'host' || (n % 100), 'metric' || (n % 50), 'cat:' || n || '\`metric'
  FROM generate_series(1, 100000) AS n;
INSERT INTO scheduled_maintenance (account_id, maintenance_type, maintenance_item, priorities, start_on, stop_on,
                                   active, last_modified_by, last_modified_on)
  SELECT 9201, (ARRAY['host', 'check', 'metric', 'account'])[1 + n % 4], (n % 100)::text, '{1,2,3}',
         now() - n * interval '1 hour', now() - n * interval '1 hour' + interval '2 hours', true, 9201, now()
  FROM generate_series(1, 200) AS n;
INSERT INTO acks (case_id, user_id, acked_on, acked_until, active, last_modified_by, last_modified_on)
  SELECT case_id, 9201, now() - interval '1 minute', now() + interval '1 day', true, 9201, now()
  FROM cases WHERE account_id = 9201 AND case_id % 10 = 0;
ANALYZE cases;
ANALYZE acks;
ANALYZE scheduled_maintenance;
EOF
wrk_script "$work/token.lua" "X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench"
get() { curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "http://127.0.0.1:$api_port$1"; }

bench_route_vs_pgbench "/alert" "$work/alert.sql" 70
