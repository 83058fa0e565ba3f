#!/usr/bin/env bash
# Load benchmark of GET "/graph?size=20": wrk against a release build of dravik over the real
# PostgreSQL and memcached, with an API token whose cache record is in memcache, and an account of
# 20 graphs, each with five datapoints on checks of the account and two share keys in its
# definition document. Baseline: pgbench running, as one transaction, the statements that one
# request sends (taken from PostgreSQL's statement log), at the same concurrency. Goal: at least
# 70% of pgbench's rate. Both rates and both p99 latencies are reported. Everything listens on
# 127.0.0.1 only; each run lasts DURATION.
#
#   bench/graph_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/graph_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=graph_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

# One account with one agent and 20 checks; graph n draws checks n..n+4 (modulo 20).
bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
BEGIN;
SET CONSTRAINTS ALL DEFERRED;
$(bench_owner_delete_sql 9401)
DELETE FROM saved_graphs WHERE account_id = 9401;
$(bench_checks_delete_sql 9401)
$(bench_owner_insert_sql 9401)
INSERT INTO tavo_groups (name, account_id, active) VALUES ('bench-group', 9401, true);
INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port)
  SELECT tavo_group_id, 'agent', 'bench9401', 'active', '10.2.0.1', 43191 FROM tavo_groups WHERE account_id = 9401;
INSERT INTO checks (account_id, tavo_id, check_uuid, check_module, target, active, status, metric_limit)
  SELECT 9401, t.tavo_id, md5('bench-check-' || n)::uuid, 'http', 'host' || n || '.example.test', true, 'active', 0
  FROM generate_series(0, 19) AS n, tavos t JOIN tavo_groups g USING (tavo_group_id) WHERE g.account_id = 9401;
INSERT INTO saved_graphs (graphid, account_id, json, saved, title, last_update, graph_tags)
  SELECT md5('bench-graph-' || n)::uuid, 9401,
         '{"lines":{"fill":"0.3","radius":1,"LineWidth":1,"steps":true,"show":true},"yaxis":{"min":null,"max":null},'
         || '"y2axis":{"min":null,"max":null},"overlays":null,"access_keys":{'
         || (SELECT string_agg('"k' || n || 'x' || k || '":{"height":300,"width":915,"key":"k' || n || 'x' || k
                               || '","description":"sharing key","date_type":"lock","lock_mode":"zoom","nickname":"",'
                               || '"lock_zoom_tag":"2w","overlays":[],"custom_zoom_levels":[],"active":true,'
                               || '"lock_show_times":false,"lock_date":false,"title":true,"legend":true,'
                               || '"x_labels":true,"y_labels":true}', ',') FROM generate_series(1, 2) AS k)
         || '},"editing_key":{"user":"","key":""},"saved":true,"graphid":"' || md5('bench-graph-' || n)::uuid
         || '","title":"graph ' || n || '","stacks":[[0,1]],"datapoints":['
         || (SELECT string_agg('{"check_id":0,"alpha":"0.3","derive":"gauge","search":null,"metric_name":"duration",'
                               || '"zelk":null,"legend_formula":null,"color":"#33aa33","data_formula":null,'
                               || '"lines":{"fill":"0.3","radius":1,"LineWidth":1,"steps":true,"show":true},"stack":null,'
                               || '"target":"host.example.test","id":"' || md5('bench-check-' || ((n + d) % 20))::uuid
                               || '","dp_id":"d' || n || 'x' || d || '","axis":"l","metric_display_name":"duration",'
                               || '"metric_type":"numeric","module":"http","mouse_title":"m","name":"line ' || d
                               || '","numeric_type":"average","agent":"agent","hidden":false,"active":true}', ',')
             FROM generate_series(0, 4) AS d)
         || '],"last_update_epoch":"1700000000"}',
         true, 'graph ' || n, now(), ARRAY['bench:yes']
  FROM generate_series(1, 20) AS n;
COMMIT;
ANALYZE checks;
ANALYZE saved_graphs;
EOF

bench_route_vs_pgbench "/graph?size=20" "$work/graph.sql" 70
