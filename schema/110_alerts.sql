-- Alerts and their companions, maintenance windows and acknowledgements. Other components of the
-- service write the alert tables; this server reads them and writes comments, force-clear requests,
-- error alerts, maintenance windows and acknowledgements. Tables that other files own are completed
-- column by column with what these stores read.

CREATE TABLE IF NOT EXISTS cases (
  case_id           serial PRIMARY KEY,
  account_id        integer NOT NULL,
  check_id          integer,
  tavo_id           integer,
  event_criteria_id integer NOT NULL DEFAULT 0,
  occurred_on       timestamptz NOT NULL DEFAULT now(),
  cleared_on        timestamptz,
  cleared_value     text,
  value             text,
  metric_name       text,
  signature         text,
  priority          integer NOT NULL DEFAULT 1,
  tags              text[],
  target            text,
  rule              text,
  criteria          text
);
CREATE INDEX IF NOT EXISTS cases_account_occurred_idx ON cases (account_id, occurred_on);

-- One comment per alert.
CREATE TABLE IF NOT EXISTS case_comments (
  case_id integer PRIMARY KEY,
  comment text
);

CREATE TABLE IF NOT EXISTS cases_forced_clear (
  case_id       integer NOT NULL,
  user_id       integer NOT NULL,
  auth_token_id integer,
  cleared_on    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS cases_forced_clear_case_idx ON cases_forced_clear (case_id);

CREATE TABLE IF NOT EXISTS case_relation (
  case_id         integer NOT NULL,
  related_case_id integer NOT NULL,
  PRIMARY KEY (case_id, related_case_id)
);

CREATE TABLE IF NOT EXISTS errors (
  error_id     serial PRIMARY KEY,
  generated_by text,
  error        text,
  severity     integer,
  occurred_on  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS acks (
  ack_id           serial PRIMARY KEY,
  case_id          integer NOT NULL,
  user_id          integer,
  acked_on         timestamptz,
  acked_until      timestamptz,
  active           boolean NOT NULL DEFAULT true,
  last_modified_by integer,
  last_modified_on timestamptz DEFAULT now(),
  notes            text
);
CREATE INDEX IF NOT EXISTS acks_case_idx ON acks (case_id);

CREATE TABLE IF NOT EXISTS ruleset_notes (
  event_criteria_id integer PRIMARY KEY,
  link              text,
  notes             text
);

-- Maintenance windows (created minimal with the tag tables).
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS maintenance_type text;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS maintenance_item text;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS priorities integer[];
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS start_on timestamptz;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS stop_on timestamptz;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS active boolean DEFAULT true;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS last_modified_by integer;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS last_modified_on timestamptz;
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS notes text;
CREATE INDEX IF NOT EXISTS scheduled_maintenance_account_idx ON scheduled_maintenance (account_id);

-- Rule sets and rule-set groups as far as alerts and maintenance windows read them.
ALTER TABLE event_criteria_group ADD COLUMN IF NOT EXISTS name text;

ALTER TABLE event_criteria_lookup ADD COLUMN IF NOT EXISTS account_id integer;
ALTER TABLE event_criteria_lookup ADD COLUMN IF NOT EXISTS metric_name text;
ALTER TABLE event_criteria_lookup ADD COLUMN IF NOT EXISTS lookup_key text;
