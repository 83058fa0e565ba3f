-- Worksheets: the named graph collections of an account, with their graph rows in the
-- worksheet's order. The document in worksheets.json is shared with other components.
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS title text;
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS description text;
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS notes text;
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS created timestamptz NOT NULL DEFAULT now();
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS created_by integer;
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS last_update timestamptz NOT NULL DEFAULT now();
ALTER TABLE worksheets ADD COLUMN IF NOT EXISTS last_modified_by integer;
CREATE INDEX IF NOT EXISTS worksheets_account_idx ON worksheets (account_id);

CREATE TABLE IF NOT EXISTS worksheet_graphs (
  worksheetid uuid NOT NULL,
  graphid     uuid NOT NULL,
  ordering    integer NOT NULL
);
CREATE INDEX IF NOT EXISTS worksheet_graphs_worksheet_idx ON worksheet_graphs (worksheetid, ordering);
