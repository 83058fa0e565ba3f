-- Users as the user store reads and writes them, with their contact methods and the ids they hold
-- at external on-call services. The users table itself is created with the accounts; this file
-- completes it.
ALTER TABLE users ADD COLUMN IF NOT EXISTS firstname text;
ALTER TABLE users ADD COLUMN IF NOT EXISTS lastname text;
ALTER TABLE users ADD COLUMN IF NOT EXISTS email text;
ALTER TABLE users ADD COLUMN IF NOT EXISTS password text;
ALTER TABLE users ADD COLUMN IF NOT EXISTS active boolean DEFAULT true;
ALTER TABLE users ADD COLUMN IF NOT EXISTS created_on timestamptz DEFAULT now();
ALTER TABLE users ADD COLUMN IF NOT EXISTS confirmed_on timestamptz;
ALTER TABLE users ADD COLUMN IF NOT EXISTS ended_on timestamptz;
ALTER TABLE users ADD COLUMN IF NOT EXISTS extended_permissions smallint;
ALTER TABLE users ADD COLUMN IF NOT EXISTS preferences text;
ALTER TABLE users ADD COLUMN IF NOT EXISTS is_account_user boolean DEFAULT false;

-- One user per address, whatever its letter case.
CREATE UNIQUE INDEX IF NOT EXISTS users_lower_email_key ON users (lower(email));

CREATE TABLE IF NOT EXISTS user_contact_info (
  user_id          integer NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
  contact_method   text NOT NULL,
  contact_info     text NOT NULL,
  last_modified_by integer NOT NULL,
  last_modified_on timestamptz NOT NULL DEFAULT now(),
  UNIQUE (user_id, contact_method)
);

CREATE TABLE IF NOT EXISTS user_external_services (
  user_id          integer NOT NULL REFERENCES users (user_id) ON DELETE CASCADE,
  service_name     text NOT NULL,
  service_id       text NOT NULL,
  last_modified_on timestamptz NOT NULL DEFAULT now(),
  UNIQUE (user_id, service_name)
);
