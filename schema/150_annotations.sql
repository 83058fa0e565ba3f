-- Annotations of an account: a titled period with a category and the metrics it relates to.
CREATE TABLE IF NOT EXISTS annotation_categories (
  annotation_category_id serial PRIMARY KEY,
  annotation_category    text NOT NULL,
  account_id             integer NOT NULL
);
CREATE INDEX IF NOT EXISTS annotation_categories_account_idx ON annotation_categories (account_id, annotation_category);

CREATE TABLE IF NOT EXISTS annotations (
  annotation_id          serial PRIMARY KEY,
  annotation_category_id integer,
  title                  text,
  description            text,
  start_on               timestamptz,
  stop_on                timestamptz,
  created_on             timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_modified_on       timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_modified_by       integer,
  account_id             integer NOT NULL
);
CREATE INDEX IF NOT EXISTS annotations_account_idx ON annotations (account_id);

CREATE TABLE IF NOT EXISTS annotation_rels (
  annotation_id integer NOT NULL,
  rel_type      text NOT NULL,
  rel_data      text NOT NULL
);
CREATE INDEX IF NOT EXISTS annotation_rels_annotation_idx ON annotation_rels (annotation_id);
