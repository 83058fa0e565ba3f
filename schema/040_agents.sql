-- The agent estate: broker groups and their agents, the agents' reported state and the addresses
-- they report from, the aggregators with their assignments and the rebuild queue; then the check
-- bundles and checks that run on the agents, completed from their minimal forms of 010 and 030.

CREATE TABLE IF NOT EXISTS tavo_groups (
  tavo_group_id      serial PRIMARY KEY,
  name               text,
  account_id         integer,
  active             boolean NOT NULL DEFAULT false,
  longitude          double precision,
  latitude           double precision,
  cluster_seq        bigint NOT NULL DEFAULT 0,
  cluster_definition text,
  share_account_ids  integer[],
  type               text
);
CREATE INDEX IF NOT EXISTS tavo_groups_account_idx ON tavo_groups (account_id);

-- Provisioning, condition reports and the rebuild queue find an agent by its certificate's CN.
CREATE TABLE IF NOT EXISTS tavos (
  tavo_id                   serial PRIMARY KEY,
  tavo_group_id             integer NOT NULL REFERENCES tavo_groups (tavo_group_id),
  name                      text,
  cn                        text UNIQUE,
  ipaddress                 text,
  port                      integer,
  external_host             text,
  external_port             integer,
  cluster_ip                text,
  cert                      text,
  csr                       text,
  status                    text DEFAULT 'unprovisioned',
  prefer_reverse_connection boolean NOT NULL DEFAULT false,
  decommission_requested_on timestamptz,
  total_metrics             integer NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS tavos_group_idx ON tavos (tavo_group_id);

-- The placeholder column of 030 becomes the group id the stores use.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_name = 'tavo_group_tags' AND column_name = 'group_id') THEN
    ALTER TABLE tavo_group_tags RENAME COLUMN group_id TO tavo_group_id;
  END IF;
END $$;
ALTER TABLE tavo_group_tags ADD COLUMN IF NOT EXISTS tavo_group_id integer;
CREATE INDEX IF NOT EXISTS tavo_group_tags_group_idx ON tavo_group_tags (tavo_group_id);

-- One state row per agent: a second first report updates the row the first one wrote.
CREATE TABLE IF NOT EXISTS tavo_state (
  tavo_id         integer PRIMARY KEY,
  product         text,
  version         integer,
  skew            double precision,
  modules         text[],
  last_checked_on timestamptz NOT NULL DEFAULT now()
);

-- One row per agent and address it reported from.
CREATE TABLE IF NOT EXISTS tavo_reachability (
  src_ip  text NOT NULL,
  tavo_id integer NOT NULL,
  whence  timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tavo_id, src_ip)
);

CREATE TABLE IF NOT EXISTS brimcast_groups (
  brimcast_group_id serial PRIMARY KEY,
  status            text NOT NULL DEFAULT 'active'
);

CREATE TABLE IF NOT EXISTS brimcasts (
  brimcast_id       serial PRIMARY KEY,
  brimcast_group_id integer NOT NULL REFERENCES brimcast_groups (brimcast_group_id),
  brimcast_uuid     uuid NOT NULL DEFAULT gen_random_uuid() UNIQUE,
  cn                text,
  host              text,
  port              integer,
  external_host     text,
  external_port     integer,
  status            text NOT NULL DEFAULT 'active',
  allowed_accounts  integer[]
);

-- A second assignment of the same pair is refused, and the store counts that as done.
CREATE TABLE IF NOT EXISTS tavo_brimcast (
  brimcast_id integer NOT NULL,
  tavo_id     integer NOT NULL,
  UNIQUE (brimcast_id, tavo_id)
);
CREATE INDEX IF NOT EXISTS tavo_brimcast_tavo_idx ON tavo_brimcast (tavo_id);

-- A row without a check asks for the whole agent; a repeated entry, with or without a check, is
-- refused, which both writers count as done.
CREATE TABLE IF NOT EXISTS tavo_reconstitute_queue (
  tavo_cn  text NOT NULL,
  check_id integer,
  UNIQUE NULLS NOT DISTINCT (tavo_cn, check_id)
);

-- The text of a stored tag: the category alone when the value is empty.
CREATE OR REPLACE FUNCTION tag_join(category text, value text) RETURNS text
  LANGUAGE sql IMMUTABLE AS
$$ SELECT CASE WHEN value IS NULL OR value = '' THEN category ELSE category || ':' || value END $$;

-- The groups each account may use: its own, the public ones and those shared with it, active or
-- not.
CREATE OR REPLACE VIEW view_account_tavo_groups AS
  SELECT g.*, a.account_id AS use_account_id,
         CASE WHEN g.account_id IS NULL THEN 'qorvanta' ELSE 'enterprise' END AS group_type
  FROM tavo_groups g
  JOIN accounts a ON g.account_id IS NULL OR g.account_id = a.account_id
                  OR a.account_id = ANY (g.share_account_ids);

-- Check bundles and checks. A bundle's first check is written before the bundle, in one
-- transaction that defers the constraints, so the links between the two tables are deferrable.
ALTER TABLE check_bundles ALTER COLUMN account_id DROP NOT NULL;
ALTER TABLE check_bundles
  ADD COLUMN IF NOT EXISTS display_name    text,
  ADD COLUMN IF NOT EXISTS parent_check_id integer,
  ADD COLUMN IF NOT EXISTS status          text NOT NULL DEFAULT 'active',
  ADD COLUMN IF NOT EXISTS version         text,
  ADD COLUMN IF NOT EXISTS notes           text,
  ADD COLUMN IF NOT EXISTS filter_rules    text[][] NOT NULL DEFAULT '{}';

ALTER TABLE checks
  ADD COLUMN IF NOT EXISTS target             text,
  ADD COLUMN IF NOT EXISTS metrics_used       integer NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS current_definition xml,
  ADD COLUMN IF NOT EXISTS created_on         timestamptz NOT NULL DEFAULT now(),
  ADD COLUMN IF NOT EXISTS last_modified_on   timestamptz NOT NULL DEFAULT now(),
  ADD COLUMN IF NOT EXISTS tavo_id            integer,
  ADD COLUMN IF NOT EXISTS check_module       text,
  ADD COLUMN IF NOT EXISTS check_filter_id    integer,
  ADD COLUMN IF NOT EXISTS check_bundle_id    integer,
  ADD COLUMN IF NOT EXISTS last_modified_by   integer,
  ADD COLUMN IF NOT EXISTS status             text NOT NULL DEFAULT 'active',
  ADD COLUMN IF NOT EXISTS metric_limit       integer NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS checks_uuid_idx ON checks (check_uuid);
CREATE INDEX IF NOT EXISTS checks_bundle_idx ON checks (check_bundle_id);
CREATE INDEX IF NOT EXISTS checks_tavo_idx ON checks (tavo_id);
CREATE INDEX IF NOT EXISTS checks_account_idx ON checks (account_id);

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'checks_check_bundle_id_fkey') THEN
    ALTER TABLE checks ADD CONSTRAINT checks_check_bundle_id_fkey FOREIGN KEY (check_bundle_id)
      REFERENCES check_bundles (check_bundle_id) DEFERRABLE INITIALLY IMMEDIATE;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'check_bundles_parent_check_id_fkey') THEN
    ALTER TABLE check_bundles ADD CONSTRAINT check_bundles_parent_check_id_fkey FOREIGN KEY (parent_check_id)
      REFERENCES checks (check_id) DEFERRABLE INITIALLY IMMEDIATE;
  END IF;
END $$;
