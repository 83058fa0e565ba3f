-- Schema of the tables the server reads and writes. Files apply in name order to an empty database.
CREATE EXTENSION IF NOT EXISTS pgcrypto;
