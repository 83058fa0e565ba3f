#!/usr/bin/env bash
# Load benchmark of GET "/contact_group?size=20" (20 contact groups, each with three contacts (two
# external, one user) and two escalations): wrk against a release build of dravik over the real
# PostgreSQL and memcached, with an API token whose cache record is in memcache. Baseline:
# pgbench running, as one transaction, the statements that one request sends (taken from
# PostgreSQL's statement log), at the same concurrency. Goal: at least 70% of the pgbench rate.
# Rates and p99 latencies are reported. Everything listens on 127.0.0.1 only; each run lasts
# DURATION.
#
#   bench/contact_group_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/contact_group_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=contact_group_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

token=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
DELETE FROM api_auth_tokens WHERE account_id = 9302;
DELETE FROM user_account_role WHERE account_id = 9302;
DELETE FROM users WHERE user_id = 9302;
DELETE FROM contact_group_custom_contacts WHERE contact_group_id BETWEEN 930201 AND 930220;
DELETE FROM contact_group_users WHERE contact_group_id BETWEEN 930201 AND 930220;
DELETE FROM contact_group_escalations WHERE contact_group_id BETWEEN 930201 AND 930220;
DELETE FROM contact_groups WHERE account_id = 9302;
DELETE FROM accounts WHERE account_id = 9302;
INSERT INTO accounts (account_id, account_name, account_url, status) VALUES (9302, 'Bench', 'bench9302', 'active');
INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on)
  VALUES (9302, 'bench9302@example.test', 'Bench', 'User', 'h', true, now());
INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (9302, 9302, 1);
INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token)
  VALUES ('$token', 9302, 1, 'active', 9302, false);
-- Twenty groups of two external contacts, one user contact and two escalations each.
INSERT INTO contact_groups (contact_group_id, name, account_id, active, last_modified_by, tags)
  SELECT 930200 + n, 'group ' || n, 9302, true, 9302, ARRAY['bench'] FROM generate_series(1, 20) AS n;
INSERT INTO contact_group_custom_contacts (contact_group_id, contact_method, contact_info, last_modified_by)
  SELECT 930200 + n, 'email', 'c' || c || '-' || n || '@example.test', 9302
  FROM generate_series(1, 20) AS n, generate_series(1, 2) AS c;
INSERT INTO contact_group_users (contact_group_id, user_id, contact_method, last_modified_by)
  SELECT 930200 + n, 9302, 'email', 9302 FROM generate_series(1, 20) AS n;
INSERT INTO contact_group_escalations (contact_group_id, escalation_contact_group_id, escalation_seconds, priority,
                                       last_modified_by)
  SELECT 930200 + n, 930200 + (n % 20) + 1, 600, p, 9302 FROM generate_series(1, 20) AS n, generate_series(1, 2) AS p;
ANALYZE contact_groups;
ANALYZE contact_group_custom_contacts;
ANALYZE contact_group_users;
ANALYZE contact_group_escalations;
EOF
wrk_script "$work/token.lua" "X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench"
get() { curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "http://127.0.0.1:$api_port$1"; }

bench_route_vs_pgbench "/contact_group?size=20" "$work/contact_group.sql" 70
