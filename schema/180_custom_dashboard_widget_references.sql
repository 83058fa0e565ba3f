-- The metric queries each widget's configuration names, kept beside it so that a list of dashboards
-- can read them in the same round trip as its widgets. Kept by a trigger so that every writer of
-- the table keeps it right. NULL where the configuration could not be read here: readers then take
-- the references from the configuration themselves. A reference that is no UUID names no query and
-- is left out.
ALTER TABLE custom_dashboard_widgets ADD COLUMN IF NOT EXISTS metric_query_uuids uuid[];

CREATE OR REPLACE FUNCTION custom_dashboard_widget_metric_query_uuids() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  metrics jsonb;
  entry   jsonb;
  ref     uuid;
  refs    uuid[] := '{}';
BEGIN
  NEW.metric_query_uuids := NULL;
  IF NEW.config IS NULL OR NEW.config = '' THEN
    NEW.metric_query_uuids := refs;
    RETURN NEW;
  END IF;
  BEGIN
    metrics := NEW.config::jsonb;
    IF jsonb_typeof(metrics) <> 'object' THEN
      RETURN NEW;
    END IF;
    metrics := metrics -> 'metrics';
    IF metrics IS NOT NULL AND jsonb_typeof(metrics) = 'array' THEN
      FOR entry IN SELECT value FROM jsonb_array_elements(metrics) LOOP
        IF jsonb_typeof(entry -> 'metric_key') IS DISTINCT FROM 'string' THEN
          RETURN NEW;
        END IF;
        BEGIN
          ref := regexp_replace(entry ->> 'metric_key', '^urn:uuid:', '', 'i')::uuid;
          refs := refs || ref;
        EXCEPTION WHEN invalid_text_representation THEN
          NULL;
        END;
      END LOOP;
    END IF;
    NEW.metric_query_uuids := refs;
  EXCEPTION WHEN OTHERS THEN
    NEW.metric_query_uuids := NULL;
  END;
  RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER custom_dashboard_widgets_metric_query_uuids
  BEFORE INSERT OR UPDATE OF config ON custom_dashboard_widgets
  FOR EACH ROW EXECUTE FUNCTION custom_dashboard_widget_metric_query_uuids();

-- Rows written before the trigger, and rows it could not read then.
UPDATE custom_dashboard_widgets SET config = config WHERE metric_query_uuids IS NULL;
