-- Alerts of the outside alerting system, as its notifications reported them: one row per alert of
-- an account, updated when the same alert is reported again.
CREATE TABLE IF NOT EXISTS kavu_alerts (
  kavu_alert_id     serial PRIMARY KEY,
  account_id        integer NOT NULL,
  alert_id          text NOT NULL,
  monitor_id        text NOT NULL,
  monitor_name      text NOT NULL,
  trigger_id        text NOT NULL,
  trigger_name      text NOT NULL,
  start_time        timestamptz NOT NULL,
  end_time          timestamptz,
  acknowledged_time timestamptz,
  severity          integer NOT NULL,
  state             text NOT NULL,
  UNIQUE (account_id, alert_id)
);
