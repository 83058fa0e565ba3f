-- Contact groups with their external contacts, user contacts and escalations. contact_groups was
-- created with the accounts in a minimal form (tags came with the tag tables); this file completes
-- it. No row is ever deleted: a deleted group, contact or escalation keeps its row, inactive.

ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS name text DEFAULT '';
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS last_modified_by integer;
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS last_modified_on timestamptz DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS agg_window integer DEFAULT 0;
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS parent_contact_group_id integer;
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS rotation timestamptz;
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS group_type text DEFAULT 'normal';
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS reminders integer[] DEFAULT '{0,0,0,0,0}';
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS silence_until timestamptz;
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS alert_formats text DEFAULT '{}';
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS tags text[];
ALTER TABLE contact_groups ADD COLUMN IF NOT EXISTS always_send_clear boolean DEFAULT false;
CREATE INDEX IF NOT EXISTS contact_groups_account_idx ON contact_groups (account_id, active);

-- One row per group, method and information.
CREATE TABLE IF NOT EXISTS contact_group_custom_contacts (
  custom_contact_id serial PRIMARY KEY,
  contact_group_id  integer NOT NULL,
  active            boolean NOT NULL DEFAULT true,
  contact_method    text NOT NULL,
  contact_info      text NOT NULL DEFAULT '',
  last_modified_by  integer,
  last_modified_on  timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS contact_group_custom_contacts_group_idx
  ON contact_group_custom_contacts (contact_group_id, contact_method);

-- No key of its own: the logical escalation of a group and priority is its latest row.
CREATE TABLE IF NOT EXISTS contact_group_escalations (
  contact_group_id            integer NOT NULL,
  escalation_contact_group_id integer,
  escalation_seconds          integer NOT NULL,
  priority                    integer NOT NULL,
  active                      boolean NOT NULL DEFAULT true,
  last_modified_by            integer,
  last_modified_on            timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS contact_group_escalations_group_idx
  ON contact_group_escalations (contact_group_id, priority, last_modified_on);

-- One row per group, user and method; the address lives with the user.
CREATE TABLE IF NOT EXISTS contact_group_users (
  contact_group_id integer NOT NULL,
  user_id          integer NOT NULL,
  contact_method   text NOT NULL,
  active           boolean NOT NULL DEFAULT true,
  last_modified_by integer,
  last_modified_on timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS contact_group_users_group_idx ON contact_group_users (contact_group_id, user_id);
