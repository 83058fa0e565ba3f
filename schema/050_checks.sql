-- What surrounds a check's definition: shared filter sets and their versions, the log of every
-- definition sent to an agent, the metrics of each check and the catalogue of metric units; and
-- the alert rule-set tables a deactivated check's rule sets are removed from, in the form that
-- removal needs (their owner completes them with ALTER TABLE ... ADD COLUMN IF NOT EXISTS).

CREATE SEQUENCE IF NOT EXISTS tavo_checks_filters_sequence_seq;

CREATE TABLE IF NOT EXISTS check_filters (
  check_filter_id   serial PRIMARY KEY,
  filter_regex      text NOT NULL,
  auto_add_limit    integer NOT NULL DEFAULT 0,
  filter_version    integer NOT NULL DEFAULT nextval('tavo_checks_filters_sequence_seq'),
  filter_rules_json text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS check_filters_regex_idx ON check_filters (filter_regex);

CREATE TABLE IF NOT EXISTS check_config_log (
  check_config_log_id serial PRIMARY KEY,
  check_id            integer NOT NULL,
  sent_xml            text,
  response_xml        text,
  response_code       integer,
  change_type         text,
  last_modified_by    integer,
  last_modified_on    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS check_config_log_check_idx ON check_config_log (check_id);

CREATE TABLE IF NOT EXISTS check_metrics (
  check_uuid       uuid NOT NULL,
  metric_name      text NOT NULL,
  type             text,
  active           boolean NOT NULL DEFAULT true,
  last_modified_on timestamptz NOT NULL DEFAULT now(),
  created_on       timestamptz NOT NULL DEFAULT now(),
  histogram        text NOT NULL DEFAULT 'false',
  units            text,
  PRIMARY KEY (check_uuid, metric_name)
);

CREATE TABLE IF NOT EXISTS metric_units (
  units      text NOT NULL,
  account_id integer
);
CREATE UNIQUE INDEX IF NOT EXISTS metric_units_idx ON metric_units (units, COALESCE(account_id, 0));

CREATE TABLE IF NOT EXISTS event_criteria_lookup (
  event_criteria_id serial PRIMARY KEY,
  type              text NOT NULL,
  check_uuid        uuid
);
CREATE INDEX IF NOT EXISTS event_criteria_lookup_check_idx ON event_criteria_lookup (check_uuid);
CREATE TABLE IF NOT EXISTS event_criteria_numeric_rulesets (event_criteria_id integer NOT NULL);
CREATE TABLE IF NOT EXISTS event_criteria_text_rulesets (event_criteria_id integer NOT NULL);
CREATE TABLE IF NOT EXISTS event_contact_groups (event_criteria_id integer NOT NULL);
CREATE TABLE IF NOT EXISTS event_criteria_group_members (
  event_criteria_id        integer NOT NULL,
  member_event_criteria_id integer NOT NULL,
  ordering                 integer NOT NULL DEFAULT 0
);

-- One filed move per check. No foreign keys: a move may outlive its check or its agents, and
-- then fails when the worker reads it.
CREATE TABLE IF NOT EXISTS check_tavo_move (
  check_id     integer PRIMARY KEY,
  from_tavo_id integer NOT NULL,
  to_tavo_id   integer NOT NULL,
  error        text
);
CREATE INDEX IF NOT EXISTS check_tavo_move_pending_idx ON check_tavo_move (check_id) WHERE error IS NULL;
