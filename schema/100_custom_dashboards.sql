-- Custom dashboards with their widgets and the metric queries the widgets draw, each user's default
-- dashboard per account and each user's favorite dashboards. The custom_dashboards and dashboards
-- tables were created with the accounts in a minimal form; this file completes them. UUIDs are kept
-- in uuid columns, so every accepted text form of an id names the same row.

ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS title text;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS created_by integer;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS created_on timestamptz DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS last_modified_by integer;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS last_modified_on timestamptz DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS is_private boolean DEFAULT false;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS tabs text;
ALTER TABLE custom_dashboards ADD COLUMN IF NOT EXISTS options text;
CREATE UNIQUE INDEX IF NOT EXISTS custom_dashboards_uuid_key ON custom_dashboards (custom_dashboard_uuid);
CREATE INDEX IF NOT EXISTS custom_dashboards_account_idx ON custom_dashboards (account_id);

-- Legacy dashboards: nothing here writes them; favorites read their creator and shared flag.
ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS created_by integer;
ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS shared boolean NOT NULL DEFAULT false;

-- A widget belongs to the account of its dashboard; config is the whole configuration object.
CREATE TABLE IF NOT EXISTS custom_dashboard_widgets (
  widget_uuid           uuid PRIMARY KEY,
  custom_dashboard_uuid uuid NOT NULL,
  widget_type           text,
  config                text
);
CREATE INDEX IF NOT EXISTS custom_dashboard_widgets_dashboard_idx ON custom_dashboard_widgets (custom_dashboard_uuid);

-- A shared metric query outlives the widgets and dashboards that draw it.
CREATE TABLE IF NOT EXISTS custom_dashboard_metric_queries (
  query_uuid       uuid NOT NULL,
  account_id       integer NOT NULL,
  title            text,
  last_modified_by integer,
  last_modified_on timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  query            text,
  zelk             text,
  transform        text,
  units            text,
  stream           boolean,
  is_shared        boolean DEFAULT false,
  UNIQUE (query_uuid, account_id)
);
CREATE INDEX IF NOT EXISTS custom_dashboard_metric_queries_account_idx ON custom_dashboard_metric_queries (account_id);

-- At most one default per user and account; dashboard_uuid names a custom dashboard, a legacy
-- dashboard or a check, after dashboard_type.
CREATE TABLE IF NOT EXISTS dashboard_user_defaults (
  user_id        integer NOT NULL CONSTRAINT fk_dashboard_user_defaults_user_id REFERENCES users (user_id),
  account_id     integer NOT NULL CONSTRAINT fk_dashboard_user_defaults_account_id REFERENCES accounts (account_id),
  dashboard_uuid uuid NOT NULL,
  dashboard_type text NOT NULL,
  UNIQUE (user_id, account_id)
);

-- Custom and service favorites: exactly one of the two UUIDs per row.
CREATE TABLE IF NOT EXISTS custom_dashboard_user_favorites (
  custom_dashboard_uuid        uuid,
  service_dashboard_check_uuid uuid,
  user_id                      integer NOT NULL
    CONSTRAINT fk_custom_dashboard_user_favorites_user_id REFERENCES users (user_id),
  CHECK ((custom_dashboard_uuid IS NULL) <> (service_dashboard_check_uuid IS NULL))
);
CREATE UNIQUE INDEX IF NOT EXISTS custom_dashboard_user_favorites_custom_key
  ON custom_dashboard_user_favorites (user_id, custom_dashboard_uuid) WHERE custom_dashboard_uuid IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS custom_dashboard_user_favorites_service_key
  ON custom_dashboard_user_favorites (user_id, service_dashboard_check_uuid)
  WHERE service_dashboard_check_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS custom_dashboard_user_favorites_dashboard_idx
  ON custom_dashboard_user_favorites (custom_dashboard_uuid);

-- A user's relation to a legacy dashboard; favorite marks a legacy favorite.
CREATE TABLE IF NOT EXISTS dashboard_users (
  dashboard_id integer NOT NULL,
  user_id      integer NOT NULL,
  account_id   integer NOT NULL,
  favorite     boolean NOT NULL DEFAULT false,
  UNIQUE (dashboard_id, user_id, account_id)
);
