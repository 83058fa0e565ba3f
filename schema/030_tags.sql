-- The tag catalogue of each account, the service-wide predefined tags, and the tagged objects
-- whose tag arrays a tag deletion rewrites. The tagged tables are created here only in the form
-- the deletion needs; their owners complete them with ALTER TABLE ... ADD COLUMN IF NOT EXISTS.

-- One row per tag an account has used; a deleted tag keeps its row, marked deleted.
CREATE TABLE IF NOT EXISTS tag_codes (
  tag_category      text NOT NULL,
  tag_value         text NOT NULL DEFAULT '',
  tag_category_code integer,
  tag_value_code    integer,
  account_id        integer NOT NULL,
  deleted           boolean NOT NULL DEFAULT false,
  UNIQUE (account_id, tag_category, tag_value)
);

CREATE TABLE IF NOT EXISTS predefined_tag_categories (
  tag_category_code integer PRIMARY KEY,
  tag_category      text NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS predefined_tag_codes (
  tag_category_code integer NOT NULL REFERENCES predefined_tag_categories (tag_category_code),
  tag_value_code    integer NOT NULL,
  tag_value         text NOT NULL,
  PRIMARY KEY (tag_category_code, tag_value_code),
  UNIQUE (tag_category_code, tag_value)
);

-- Tagged objects and, for each, the relation that lists its objects by tag.
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS worksheet_tags text[];
CREATE TABLE IF NOT EXISTS worksheet_tags (
  worksheetid  uuid NOT NULL,
  account_id   integer NOT NULL,
  tag_category text NOT NULL,
  tag_value    text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS worksheet_tags_tag_idx ON worksheet_tags (account_id, tag_category, tag_value);

CREATE TABLE IF NOT EXISTS scheduled_maintenance (
  maintenance_id serial PRIMARY KEY,
  account_id     integer NOT NULL
);
ALTER TABLE scheduled_maintenance ADD COLUMN IF NOT EXISTS tags text[];
CREATE TABLE IF NOT EXISTS scheduled_maintenance_tags (
  maintenance_id integer NOT NULL,
  account_id     integer NOT NULL,
  tag_category   text NOT NULL,
  tag_value      text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS scheduled_maintenance_tags_tag_idx
  ON scheduled_maintenance_tags (account_id, tag_category, tag_value);

CREATE TABLE IF NOT EXISTS check_bundles (
  check_bundle_id serial PRIMARY KEY,
  account_id      integer NOT NULL
);
ALTER TABLE check_bundles ADD COLUMN IF NOT EXISTS tags text[];
CREATE TABLE IF NOT EXISTS check_bundle_tags (
  check_bundle_id integer NOT NULL,
  account_id      integer NOT NULL,
  tag_category    text NOT NULL,
  tag_value       text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS check_bundle_tags_tag_idx ON check_bundle_tags (account_id, tag_category, tag_value);

ALTER TABLE saved_graphs ADD COLUMN IF NOT EXISTS graph_tags text[];
CREATE TABLE IF NOT EXISTS graph_tags (
  graphid      uuid NOT NULL,
  account_id   integer NOT NULL,
  tag_category text NOT NULL,
  tag_value    text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS graph_tags_tag_idx ON graph_tags (account_id, tag_category, tag_value);

ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS tags text[];
CREATE TABLE IF NOT EXISTS contact_group_tags (
  contact_group_id integer NOT NULL,
  account_id       integer NOT NULL,
  tag_category     text NOT NULL,
  tag_value        text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS contact_group_tags_tag_idx ON contact_group_tags (account_id, tag_category, tag_value);

CREATE TABLE IF NOT EXISTS event_criteria_group (
  event_criteria_id serial PRIMARY KEY,
  account_id        integer NOT NULL
);
ALTER TABLE event_criteria_group ADD COLUMN IF NOT EXISTS tags text[];
CREATE TABLE IF NOT EXISTS event_criteria_group_tags (
  event_criteria_id integer NOT NULL,
  account_id        integer NOT NULL,
  tag_category      text NOT NULL,
  tag_value         text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS event_criteria_group_tags_tag_idx
  ON event_criteria_group_tags (account_id, tag_category, tag_value);

CREATE TABLE IF NOT EXISTS metric_clusters (
  metric_cluster_id serial PRIMARY KEY,
  account_id        integer NOT NULL
);
ALTER TABLE metric_clusters ADD COLUMN IF NOT EXISTS tags text[];
CREATE TABLE IF NOT EXISTS metric_cluster_tags (
  metric_cluster_id integer NOT NULL,
  account_id        integer NOT NULL,
  tag_category      text NOT NULL,
  tag_value         text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS metric_cluster_tags_tag_idx ON metric_cluster_tags (account_id, tag_category, tag_value);

-- Tags of broker-agent groups.
CREATE TABLE IF NOT EXISTS tavo_group_tags (
  group_id     integer,
  account_id   integer,
  tag_category text NOT NULL,
  tag_value    text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS tavo_group_tags_account_idx ON tavo_group_tags (account_id);
