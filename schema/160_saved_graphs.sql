-- Saved graphs: the definition document with its title (unique within the account), flags and
-- texts, and the time of the last save.
ALTER TABLE saved_graphs
  ADD COLUMN IF NOT EXISTS saved       boolean,
  ADD COLUMN IF NOT EXISTS title       text,
  ADD COLUMN IF NOT EXISTS last_update timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  ADD COLUMN IF NOT EXISTS description text,
  ADD COLUMN IF NOT EXISTS notes       text,
  ADD COLUMN IF NOT EXISTS type        text;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'unq_saved_graphs_account_id_title') THEN
    ALTER TABLE saved_graphs ADD CONSTRAINT unq_saved_graphs_account_id_title UNIQUE (account_id, title);
  END IF;
END $$;
