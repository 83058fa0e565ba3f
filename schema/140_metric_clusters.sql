-- Metric clusters: an account's named sets of metric search queries, each query a part of its
-- cluster. The catalogue of tags already holds the cluster's id, account and tags.
ALTER TABLE metric_clusters
  ADD COLUMN IF NOT EXISTS name             text,
  ADD COLUMN IF NOT EXISTS description      text,
  ADD COLUMN IF NOT EXISTS last_modified_by integer,
  ADD COLUMN IF NOT EXISTS last_modified_on timestamptz NOT NULL DEFAULT now();
CREATE INDEX IF NOT EXISTS metric_clusters_account_idx ON metric_clusters (account_id);

CREATE TABLE IF NOT EXISTS metric_cluster_parts (
  metric_cluster_part_id serial PRIMARY KEY,
  metric_cluster_id      integer NOT NULL,
  query                  text,
  type                   text,
  search_version         integer
);
CREATE INDEX IF NOT EXISTS metric_cluster_parts_cluster_idx ON metric_cluster_parts (metric_cluster_id);
