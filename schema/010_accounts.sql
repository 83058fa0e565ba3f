-- Accounts and what hangs off them: limits, hosts, status history, API tokens and their
-- applications, roles and memberships, invites, and the users the account and authentication
-- stores read. The tables of other subsystems that these stores join to are created here in a
-- minimal form; their owners complete them with ALTER TABLE ... ADD COLUMN IF NOT EXISTS.

-- Database clusters. Cluster 1 is the one accounts without a cluster of their own use, so it
-- must exist for account creation's default to satisfy the foreign key.
CREATE TABLE IF NOT EXISTS tolvar_clusters (
  tolvar_cluster_id serial PRIMARY KEY,
  owner_account_id  integer NOT NULL DEFAULT 0,
  hosts             text[] NOT NULL DEFAULT '{}',
  description       text
);
INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description)
  VALUES (1, 0, '{}', 'default cluster') ON CONFLICT DO NOTHING;
SELECT setval(pg_get_serial_sequence('tolvar_clusters', 'tolvar_cluster_id'),
              GREATEST((SELECT max(tolvar_cluster_id) FROM tolvar_clusters), 1));

CREATE TABLE IF NOT EXISTS users (
  user_id              serial PRIMARY KEY,
  firstname            text,
  lastname             text,
  email                text,
  password             text,
  active               boolean DEFAULT true,
  created_on           timestamptz DEFAULT now(),
  confirmed_on         timestamptz,
  ended_on             timestamptz,
  extended_permissions smallint,
  preferences          text,
  is_account_user      boolean DEFAULT false
);

CREATE TABLE IF NOT EXISTS user_external_logins (
  user_id       integer NOT NULL,
  remote_id     text NOT NULL,
  provider_type text NOT NULL,
  access_token  text,
  refresh_token text,
  PRIMARY KEY (remote_id, provider_type)
);

CREATE TABLE IF NOT EXISTS accounts (
  account_id             serial PRIMARY KEY,
  account_name           text,
  status                 text DEFAULT 'active',
  payment_method         text,
  created_on             timestamptz DEFAULT now(),
  ended_on               timestamptz,
  level_of_continuity    integer,
  account_timezone       text,
  account_owner          integer,
  technical_contact      integer,
  billing_contact        integer,
  administrative_contact integer,
  account_url            text UNIQUE,
  address1               text,
  address2               text,
  city                   text,
  state_prov             text,
  country_code           text,
  postal_code            text,
  phone                  text,
  extension              text,
  description            text,
  billing_cycle_start_on timestamptz,
  permissions            text[] NOT NULL DEFAULT '{}',
  billing_cycle          interval,
  preferences            jsonb NOT NULL DEFAULT '{}',
  cc_email               text,
  auto_add_multiplier    double precision,
  account_uuid           uuid UNIQUE,
  require_auth_type      integer,
  tolvar_cluster_id      integer CONSTRAINT tolvar_cluster_id_fkey REFERENCES tolvar_clusters (tolvar_cluster_id),
  default_dashboard_uuid uuid,
  default_dashboard_type text,
  kavu_data_url          text
);

-- 'implicit' rows give the authorized account's users access without a role of their own;
-- links made by this system grant nothing beyond the link itself unless an operator says so.
CREATE TABLE IF NOT EXISTS accounts_authorized_access (
  account_id            integer NOT NULL,
  authorized_account_id integer NOT NULL,
  default_user_access   text NOT NULL DEFAULT 'explicit',
  PRIMARY KEY (account_id, authorized_account_id)
);
CREATE INDEX IF NOT EXISTS accounts_authorized_access_authorized_idx
  ON accounts_authorized_access (authorized_account_id);

-- Every column has a number: a NULL here would make every read of the limits fail.
CREATE TABLE IF NOT EXISTS account_limits (
  account_id              integer PRIMARY KEY,
  public_metric_limit     integer NOT NULL DEFAULT 0,
  public_metrics_used     integer NOT NULL DEFAULT 0,
  enterprise_metric_limit integer NOT NULL DEFAULT 0,
  enterprise_metrics_used integer NOT NULL DEFAULT 0,
  host_limit              integer NOT NULL DEFAULT 0,
  metric_limit            integer NOT NULL DEFAULT 0,
  metrics_used            integer NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS account_hosts (
  account_id integer NOT NULL,
  host       text NOT NULL,
  PRIMARY KEY (account_id, host)
);

CREATE TABLE IF NOT EXISTS account_status_updates (
  account_id      integer NOT NULL,
  user_id         integer,
  occurred_on     timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  reason          text,
  previous_status text,
  current_status  text
);
CREATE INDEX IF NOT EXISTS account_status_updates_account_idx ON account_status_updates (account_id);

CREATE TABLE IF NOT EXISTS roles (
  role_id            serial PRIMARY KEY,
  role_name          text NOT NULL,
  permission_bitmask integer
);
INSERT INTO roles (role_id, role_name, permission_bitmask)
  VALUES (1, 'Admin', 7), (2, 'Normal', 6), (3, 'Read Only', 4) ON CONFLICT DO NOTHING;
SELECT setval(pg_get_serial_sequence('roles', 'role_id'), GREATEST((SELECT max(role_id) FROM roles), 1));

CREATE TABLE IF NOT EXISTS user_account_role (
  user_id    integer NOT NULL,
  account_id integer NOT NULL,
  role_id    integer NOT NULL,
  UNIQUE (user_id, account_id, role_id)
);
CREATE INDEX IF NOT EXISTS user_account_role_account_idx ON user_account_role (account_id);

CREATE TABLE IF NOT EXISTS api_auth_tokens (
  auth_token_id    serial PRIMARY KEY,
  auth_token       uuid NOT NULL UNIQUE,
  account_id       integer NOT NULL,
  role_id          integer,
  status           text NOT NULL DEFAULT 'active',
  user_id          integer NOT NULL,
  salt             text,
  is_account_token boolean,
  created_on       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS api_auth_tokens_account_user_idx ON api_auth_tokens (account_id, user_id);

CREATE TABLE IF NOT EXISTS api_applications (
  auth_token_id integer NOT NULL,
  app_name      text NOT NULL
);
CREATE INDEX IF NOT EXISTS api_applications_token_idx ON api_applications (auth_token_id);

CREATE TABLE IF NOT EXISTS invites (
  invite_id   serial PRIMARY KEY,
  inviter_id  integer,
  account_id  integer NOT NULL,
  role        integer,
  email       text,
  invited_on  timestamptz DEFAULT now(),
  active      boolean DEFAULT true,
  accepted_on timestamptz,
  declined_on timestamptz
);
CREATE INDEX IF NOT EXISTS invites_account_email_idx ON invites (account_id, lower(email));

-- Objects of other subsystems that an account's default dashboard may name, and the records that
-- share ids and contact-group lists read.
CREATE TABLE IF NOT EXISTS custom_dashboards (
  custom_dashboard_id   serial PRIMARY KEY,
  custom_dashboard_uuid uuid NOT NULL DEFAULT gen_random_uuid(),
  account_id            integer NOT NULL,
  is_active             boolean NOT NULL DEFAULT true
);

CREATE TABLE IF NOT EXISTS dashboards (
  dashboard_id   serial PRIMARY KEY,
  dashboard_uuid uuid NOT NULL DEFAULT gen_random_uuid(),
  account_id     integer NOT NULL,
  options        text,
  active         boolean NOT NULL DEFAULT true
);

CREATE TABLE IF NOT EXISTS checks (
  check_id   serial PRIMARY KEY,
  check_uuid uuid NOT NULL DEFAULT gen_random_uuid(),
  account_id integer NOT NULL,
  active     boolean NOT NULL DEFAULT true
);

CREATE TABLE IF NOT EXISTS contact_groups (
  contact_group_id serial PRIMARY KEY,
  account_id       integer NOT NULL,
  active           boolean NOT NULL DEFAULT true
);

CREATE TABLE IF NOT EXISTS saved_graphs (
  graphid    uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  json       text,
  account_id integer NOT NULL
);

CREATE TABLE IF NOT EXISTS worksheets (
  worksheetid uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  json        text,
  account_id  integer NOT NULL
);

-- Country codes (ISO 3166-1 alpha-2) that account addresses may carry.
CREATE TABLE IF NOT EXISTS countries (
  country_code text PRIMARY KEY,
  name         text NOT NULL
);
INSERT INTO countries (country_code, name) VALUES
  ('AD', 'Andorra'),
  ('AE', 'United Arab Emirates'),
  ('AF', 'Afghanistan'),
  ('AG', 'Antigua and Barbuda'),
  ('AI', 'Anguilla'),
  ('AL', 'Albania'),
  ('AM', 'Armenia'),
  ('AO', 'Angola'),
  ('AQ', 'Antarctica'),
  ('AR', 'Argentina'),
  ('AS', 'American Samoa'),
  ('AT', 'Austria'),
  ('AU', 'Australia'),
  ('AW', 'Aruba'),
  ('AX', 'Åland Islands'),
  ('AZ', 'Azerbaijan'),
  ('BA', 'Bosnia and Herzegovina'),
  ('BB', 'Barbados'),
  ('BD', 'Bangladesh'),
  ('BE', 'Belgium'),
  ('BF', 'Burkina Faso'),
  ('BG', 'Bulgaria'),
  ('BH', 'Bahrain'),
  ('BI', 'Burundi'),
  ('BJ', 'Benin'),
  ('BL', 'Saint Barthélemy'),
  ('BM', 'Bermuda'),
  ('BN', 'Brunei Darussalam'),
  ('BO', 'Bolivia'),
  ('BQ', 'Bonaire, Sint Eustatius and Saba'),
  ('BR', 'Brazil'),
  ('BS', 'Bahamas'),
  ('BT', 'Bhutan'),
  ('BV', 'Bouvet Island'),
  ('BW', 'Botswana'),
  ('BY', 'Belarus'),
  ('BZ', 'Belize'),
  ('CA', 'Canada'),
  ('CC', 'Cocos (Keeling) Islands'),
  ('CD', 'Congo, The Democratic Republic of the'),
  ('CF', 'Central African Republic'),
  ('CG', 'Congo'),
  ('CH', 'Switzerland'),
  ('CI', 'Côte d''Ivoire'),
  ('CK', 'Cook Islands'),
  ('CL', 'Chile'),
  ('CM', 'Cameroon'),
  ('CN', 'China'),
  ('CO', 'Colombia'),
  ('CR', 'Costa Rica'),
  ('CU', 'Cuba'),
  ('CV', 'Cabo Verde'),
  ('CW', 'Curaçao'),
  ('CX', 'Christmas Island'),
  ('CY', 'Cyprus'),
  ('CZ', 'Czechia'),
  ('DE', 'Germany'),
  ('DJ', 'Djibouti'),
  ('DK', 'Denmark'),
  ('DM', 'Dominica'),
  ('DO', 'Dominican Republic'),
  ('DZ', 'Algeria'),
  ('EC', 'Ecuador'),
  ('EE', 'Estonia'),
  ('EG', 'Egypt'),
  ('EH', 'Western Sahara'),
  ('ER', 'Eritrea'),
  ('ES', 'Spain'),
  ('ET', 'Ethiopia'),
  ('FI', 'Finland'),
  ('FJ', 'Fiji'),
  ('FK', 'Falkland Islands (Malvinas)'),
  ('FM', 'Micronesia, Federated States of'),
  ('FO', 'Faroe Islands'),
  ('FR', 'France'),
  ('GA', 'Gabon'),
  ('GB', 'United Kingdom'),
  ('GD', 'Grenada'),
  ('GE', 'Georgia'),
  ('GF', 'French Guiana'),
  ('GG', 'Guernsey'),
  ('GH', 'Ghana'),
  ('GI', 'Gibraltar'),
  ('GL', 'Greenland'),
  ('GM', 'Gambia'),
  ('GN', 'Guinea'),
  ('GP', 'Guadeloupe'),
  ('GQ', 'Equatorial Guinea'),
  ('GR', 'Greece'),
  ('GS', 'South Georgia and the South Sandwich Islands'),
  ('GT', 'Guatemala'),
  ('GU', 'Guam'),
  ('GW', 'Guinea-Bissau'),
  ('GY', 'Guyana'),
  ('HK', 'Hong Kong'),
  ('HM', 'Heard Island and McDonald Islands'),
  ('HN', 'Honduras'),
  ('HR', 'Croatia'),
  ('HT', 'Haiti'),
  ('HU', 'Hungary'),
  ('ID', 'Indonesia'),
  ('IE', 'Ireland'),
  ('IL', 'Israel'),
  ('IM', 'Isle of Man'),
  ('IN', 'India'),
  ('IO', 'British Indian Ocean Territory'),
  ('IQ', 'Iraq'),
  ('IR', 'Iran'),
  ('IS', 'Iceland'),
  ('IT', 'Italy'),
  ('JE', 'Jersey'),
  ('JM', 'Jamaica'),
  ('JO', 'Jordan'),
  ('JP', 'Japan'),
  ('KE', 'Kenya'),
  ('KG', 'Kyrgyzstan'),
  ('KH', 'Cambodia'),
  ('KI', 'Kiribati'),
  ('KM', 'Comoros'),
  ('KN', 'Saint Kitts and Nevis'),
  ('KP', 'North Korea'),
  ('KR', 'South Korea'),
  ('KW', 'Kuwait'),
  ('KY', 'Cayman Islands'),
  ('KZ', 'Kazakhstan'),
  ('LA', 'Laos'),
  ('LB', 'Lebanon'),
  ('LC', 'Saint Lucia'),
  ('LI', 'Liechtenstein'),
  ('LK', 'Sri Lanka'),
  ('LR', 'Liberia'),
  ('LS', 'Lesotho'),
  ('LT', 'Lithuania'),
  ('LU', 'Luxembourg'),
  ('LV', 'Latvia'),
  ('LY', 'Libya'),
  ('MA', 'Morocco'),
  ('MC', 'Monaco'),
  ('MD', 'Moldova'),
  ('ME', 'Montenegro'),
  ('MF', 'Saint Martin (French part)'),
  ('MG', 'Madagascar'),
  ('MH', 'Marshall Islands'),
  ('MK', 'North Macedonia'),
  ('ML', 'Mali'),
  ('MM', 'Myanmar'),
  ('MN', 'Mongolia'),
  ('MO', 'Macao'),
  ('MP', 'Northern Mariana Islands'),
  ('MQ', 'Martinique'),
  ('MR', 'Mauritania'),
  ('MS', 'Montserrat'),
  ('MT', 'Malta'),
  ('MU', 'Mauritius'),
  ('MV', 'Maldives'),
  ('MW', 'Malawi'),
  ('MX', 'Mexico'),
  ('MY', 'Malaysia'),
  ('MZ', 'Mozambique'),
  ('NA', 'Namibia'),
  ('NC', 'New Caledonia'),
  ('NE', 'Niger'),
  ('NF', 'Norfolk Island'),
  ('NG', 'Nigeria'),
  ('NI', 'Nicaragua'),
  ('NL', 'Netherlands'),
  ('NO', 'Norway'),
  ('NP', 'Nepal'),
  ('NR', 'Nauru'),
  ('NU', 'Niue'),
  ('NZ', 'New Zealand'),
  ('OM', 'Oman'),
  ('PA', 'Panama'),
  ('PE', 'Peru'),
  ('PF', 'French Polynesia'),
  ('PG', 'Papua New Guinea'),
  ('PH', 'Philippines'),
  ('PK', 'Pakistan'),
  ('PL', 'Poland'),
  ('PM', 'Saint Pierre and Miquelon'),
  ('PN', 'Pitcairn'),
  ('PR', 'Puerto Rico'),
  ('PS', 'Palestine, State of'),
  ('PT', 'Portugal'),
  ('PW', 'Palau'),
  ('PY', 'Paraguay'),
  ('QA', 'Qatar'),
  ('RE', 'Réunion'),
  ('RO', 'Romania'),
  ('RS', 'Serbia'),
  ('RU', 'Russian Federation'),
  ('RW', 'Rwanda'),
  ('SA', 'Saudi Arabia'),
  ('SB', 'Solomon Islands'),
  ('SC', 'Seychelles'),
  ('SD', 'Sudan'),
  ('SE', 'Sweden'),
  ('SG', 'Singapore'),
  ('SH', 'Saint Helena, Ascension and Tristan da Cunha'),
  ('SI', 'Slovenia'),
  ('SJ', 'Svalbard and Jan Mayen'),
  ('SK', 'Slovakia'),
  ('SL', 'Sierra Leone'),
  ('SM', 'San Marino'),
  ('SN', 'Senegal'),
  ('SO', 'Somalia'),
  ('SR', 'Suriname'),
  ('SS', 'South Sudan'),
  ('ST', 'Sao Tome and Principe'),
  ('SV', 'El Salvador'),
  ('SX', 'Sint Maarten (Dutch part)'),
  ('SY', 'Syria'),
  ('SZ', 'Eswatini'),
  ('TC', 'Turks and Caicos Islands'),
  ('TD', 'Chad'),
  ('TF', 'French Southern Territories'),
  ('TG', 'Togo'),
  ('TH', 'Thailand'),
  ('TJ', 'Tajikistan'),
  ('TK', 'Tokelau'),
  ('TL', 'Timor-Leste'),
  ('TM', 'Turkmenistan'),
  ('TN', 'Tunisia'),
  ('TO', 'Tonga'),
  ('TR', 'Türkiye'),
  ('TT', 'Trinidad and Tobago'),
  ('TV', 'Tuvalu'),
  ('TW', 'Taiwan'),
  ('TZ', 'Tanzania'),
  ('UA', 'Ukraine'),
  ('UG', 'Uganda'),
  ('UM', 'United States Minor Outlying Islands'),
  ('US', 'United States'),
  ('UY', 'Uruguay'),
  ('UZ', 'Uzbekistan'),
  ('VA', 'Holy See (Vatican City State)'),
  ('VC', 'Saint Vincent and the Grenadines'),
  ('VE', 'Venezuela'),
  ('VG', 'Virgin Islands, British'),
  ('VI', 'Virgin Islands, U.S.'),
  ('VN', 'Vietnam'),
  ('VU', 'Vanuatu'),
  ('WF', 'Wallis and Futuna'),
  ('WS', 'Samoa'),
  ('YE', 'Yemen'),
  ('YT', 'Mayotte'),
  ('ZA', 'South Africa'),
  ('ZM', 'Zambia'),
  ('ZW', 'Zimbabwe')
ON CONFLICT DO NOTHING;
