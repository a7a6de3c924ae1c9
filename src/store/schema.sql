-- This script is idempotent and safe to run on every open.
-- Raw append-only flow rows are rolled up idempotently into the per-application usage table.
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS application (
  app_id            INTEGER PRIMARY KEY,
  identity_key      TEXT NOT NULL,
  name              TEXT NOT NULL,
  bundle_id         TEXT,
  vendor            TEXT,
  executable_path   TEXT,
  code_signature_id TEXT,
  platform          TEXT NOT NULL,
  first_seen        TEXT NOT NULL,
  last_seen         TEXT NOT NULL,
  -- Linux: the Debian package whose file list holds the executable, and the container the
  -- application ran in (runtime, id, name, image and Kubernetes pod uid); NULL when none.
  -- Added in version 12.
  package           TEXT,
  container_runtime TEXT,
  container_id      TEXT,
  container_name    TEXT,
  container_image   TEXT,
  pod_uid           TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_application_identity ON application(identity_key);
CREATE INDEX IF NOT EXISTS ix_application_sig ON application(code_signature_id);
CREATE INDEX IF NOT EXISTS ix_application_path ON application(executable_path);

CREATE TABLE IF NOT EXISTS process (
  process_id      INTEGER PRIMARY KEY,
  app_id          INTEGER NOT NULL REFERENCES application(app_id) ON DELETE CASCADE,
  process_name    TEXT NOT NULL,
  executable_path TEXT,
  process_uuid    TEXT,
  first_seen      TEXT NOT NULL,
  last_seen       TEXT NOT NULL,
  -- Linux: the systemd unit whose cgroup the process ran in; NULL when none is known. Added in
  -- version 12.
  unit            TEXT
);
-- A process is one per application, name, executable and unit: the same program run by two
-- units is told apart. (Version 12; earlier files had ux_process_identity without the unit.)
CREATE UNIQUE INDEX IF NOT EXISTS ux_process_unit
  ON process(app_id, process_name, COALESCE(executable_path, ''), COALESCE(unit, ''));

CREATE TABLE IF NOT EXISTS endpoint (
  endpoint_id  INTEGER PRIMARY KEY,
  ip_address   TEXT NOT NULL,
  ip_version   INTEGER NOT NULL,
  asn          INTEGER,
  as_org       TEXT,
  country_code TEXT,
  first_seen   TEXT NOT NULL,
  last_seen    TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_endpoint_ip ON endpoint(ip_address);

CREATE TABLE IF NOT EXISTS domain (
  domain_id          INTEGER PRIMARY KEY,
  fqdn               TEXT NOT NULL,
  registrable_domain TEXT,
  first_seen         TEXT NOT NULL,
  last_seen          TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_domain_fqdn ON domain(fqdn);
CREATE INDEX IF NOT EXISTS ix_domain_registrable ON domain(registrable_domain);

CREATE TABLE IF NOT EXISTS domain_resolution (
  resolution_id     INTEGER PRIMARY KEY,
  domain_id         INTEGER NOT NULL REFERENCES domain(domain_id) ON DELETE CASCADE,
  endpoint_id       INTEGER NOT NULL REFERENCES endpoint(endpoint_id) ON DELETE CASCADE,
  source            TEXT NOT NULL,
  first_seen        TEXT NOT NULL,
  last_seen         TEXT NOT NULL,
  observation_count INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_resolution ON domain_resolution(domain_id, endpoint_id, source);
-- The names of an address (the latest of them names a snapshot's connection). Not by last_seen:
-- that changes with every sighting, and an address has few names to pick the latest from.
CREATE INDEX IF NOT EXISTS ix_resolution_by_endpoint ON domain_resolution(endpoint_id);

-- AUTOINCREMENT: a flow id is never handed out twice, even after pruning empties the table,
-- so the rollup's mark on flow ids covers exactly the rows committed before it was set.
CREATE TABLE IF NOT EXISTS flow_observation (
  flow_id            INTEGER PRIMARY KEY AUTOINCREMENT,
  process_id         INTEGER NOT NULL REFERENCES process(process_id) ON DELETE CASCADE,
  endpoint_id        INTEGER NOT NULL REFERENCES endpoint(endpoint_id),
  domain_id          INTEGER REFERENCES domain(domain_id),
  domain_attribution TEXT NOT NULL DEFAULT 'none',
  remote_port        INTEGER NOT NULL,
  l4_protocol        TEXT NOT NULL,
  l7_protocol        TEXT,
  direction          TEXT NOT NULL DEFAULT 'outbound',
  observed_at        TEXT NOT NULL,
  bytes_out          INTEGER,
  bytes_in           INTEGER,
  collector_host     TEXT,
  -- The rank of domain_attribution (1 for 'none' up to 5 for 'direct_sni'): the number the
  -- rollup keeps the best of. Files written before it existed get it on open.
  attribution_rank   INTEGER NOT NULL DEFAULT 1,
  -- 1 when the connection used Encrypted Client Hello (its name then comes from DNS), else 0.
  -- In the usage and day rows, 1 when any of their connections did. Added in version 3.
  ech                INTEGER NOT NULL DEFAULT 0,
  -- The `vantrel run` whose command tree made the connection (run.run_id); NULL for every
  -- other capture. Added in version 8.
  run_id             INTEGER,
  -- The connections the row stands for: 1 for a connection seen whole or the first part of a
  -- long one, 0 for a later part of a connection counted before (it adds only its bytes and
  -- its last sighting). Added in version 11; earlier rows count 1.
  connections        INTEGER NOT NULL DEFAULT 1,
  -- The time of the connection's first packet; NULL: observed_at. Added in version 11.
  first_at           TEXT
);
-- No index beside the flow id: the rows are written once, read once by the rollup in flow-id
-- order and pruned soon after, so another index would only cost every insert.

CREATE TABLE IF NOT EXISTS app_endpoint_usage (
  usage_id           INTEGER PRIMARY KEY,
  app_id             INTEGER NOT NULL REFERENCES application(app_id) ON DELETE CASCADE,
  domain_id          INTEGER REFERENCES domain(domain_id),
  endpoint_id        INTEGER NOT NULL REFERENCES endpoint(endpoint_id),
  remote_port        INTEGER NOT NULL,
  l4_protocol        TEXT NOT NULL,
  best_attr_rank     INTEGER NOT NULL DEFAULT 1,
  first_seen         TEXT NOT NULL,
  last_seen          TEXT NOT NULL,
  observation_count  INTEGER NOT NULL DEFAULT 0,
  total_bytes_out    INTEGER,
  total_bytes_in     INTEGER,
  last_aggregated_at TEXT NOT NULL,
  ech                INTEGER NOT NULL DEFAULT 0,
  -- The flow-id mark of the rollup that last changed the row (0: before marks were kept), so
  -- that a push to the fleet sends only the rows changed since the last one.
  change_seq         INTEGER NOT NULL DEFAULT 0,
  -- The destination's sort keys, from its domain row, so that the dashboard pages an
  -- application's destinations by name or by registrable domain through an index: '0' and the
  -- name in lower case (ASCII, as COLLATE NOCASE compares), or '1' for none, so that named
  -- rows come first. Set on insert (the rollup, else tr_app_usage_keys) and kept by
  -- tr_domain_keys. Added in version 9.
  name_key           TEXT,
  group_key          TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_app_usage
  ON app_endpoint_usage(app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, l4_protocol);
-- One index per order in which the dashboard pages an application's destinations, each ending
-- in the row id (implicitly), so that a page starts where the last one ended (a seek, however
-- deep): last seen, name, registrable domain, observations, bytes. The last sighting of an
-- application is the first entry of ix_app_usage_app.
CREATE INDEX IF NOT EXISTS ix_app_usage_app ON app_endpoint_usage(app_id, last_seen);
CREATE INDEX IF NOT EXISTS ix_app_usage_name ON app_endpoint_usage(app_id, name_key, remote_port);
CREATE INDEX IF NOT EXISTS ix_app_usage_group
  ON app_endpoint_usage(app_id, group_key, name_key, remote_port);
CREATE INDEX IF NOT EXISTS ix_app_usage_count ON app_endpoint_usage(app_id, observation_count);
CREATE INDEX IF NOT EXISTS ix_app_usage_bytes
  ON app_endpoint_usage(app_id, (COALESCE(total_bytes_out, 0) + COALESCE(total_bytes_in, 0)));
-- The sort keys of a row inserted without them (by any writer but the rollup, which sets them).
CREATE TRIGGER IF NOT EXISTS tr_app_usage_keys AFTER INSERT ON app_endpoint_usage
    WHEN NEW.name_key IS NULL OR NEW.group_key IS NULL BEGIN
  UPDATE app_endpoint_usage SET
      name_key = COALESCE((SELECT CASE WHEN fqdn = '' THEN '1' ELSE '0' || lower(fqdn) END
                           FROM domain WHERE domain_id = NEW.domain_id), '1'),
      group_key = COALESCE((SELECT CASE WHEN COALESCE(registrable_domain, '') = '' THEN '1'
                                   ELSE '0' || lower(registrable_domain) END
                            FROM domain WHERE domain_id = NEW.domain_id), '1')
    WHERE usage_id = NEW.usage_id;
END;
-- The rows of an address, for a report of one address, network or autonomous system
-- (report --domain 192.0.2.1) without reading the others.
CREATE INDEX IF NOT EXISTS ix_app_usage_endpoint ON app_endpoint_usage(endpoint_id);
-- The destinations first seen since a time (report --new) without reading the others.
CREATE INDEX IF NOT EXISTS ix_app_usage_first_seen ON app_endpoint_usage(first_seen);
-- The usage rows of a name, for the question whether a registrable domain is new to an
-- application (report --new --group-domains, watch --notify): the index alone answers it.
CREATE INDEX IF NOT EXISTS ix_app_usage_domain ON app_endpoint_usage(domain_id, app_id, first_seen);
-- A domain row renamed (nothing does so today) carries its usage rows' sort keys along.
CREATE TRIGGER IF NOT EXISTS tr_domain_keys AFTER UPDATE OF fqdn, registrable_domain ON domain
BEGIN
  UPDATE app_endpoint_usage SET
      name_key = CASE WHEN NEW.fqdn = '' THEN '1' ELSE '0' || lower(NEW.fqdn) END,
      group_key = CASE WHEN COALESCE(NEW.registrable_domain, '') = '' THEN '1'
                       ELSE '0' || lower(NEW.registrable_domain) END
    WHERE domain_id = NEW.domain_id;
END;

-- The usage rows again, one per UTC day ('YYYY-MM-DD', the first ten characters of observed_at)
-- on which the destination was seen: filled by the same rollup transaction as the usage table,
-- under the same flow-id mark, and pruned by age where the usage rows are kept for good.
CREATE TABLE IF NOT EXISTS app_endpoint_daily (
  daily_id          INTEGER PRIMARY KEY,
  app_id            INTEGER NOT NULL REFERENCES application(app_id) ON DELETE CASCADE,
  domain_id         INTEGER REFERENCES domain(domain_id),
  endpoint_id       INTEGER NOT NULL REFERENCES endpoint(endpoint_id),
  remote_port       INTEGER NOT NULL,
  l4_protocol       TEXT NOT NULL,
  day               TEXT NOT NULL,
  best_attr_rank    INTEGER NOT NULL DEFAULT 1,
  first_seen        TEXT NOT NULL,
  last_seen         TEXT NOT NULL,
  observation_count INTEGER NOT NULL DEFAULT 0,
  bytes_out         INTEGER NOT NULL DEFAULT 0,
  bytes_in          INTEGER NOT NULL DEFAULT 0,
  ech               INTEGER NOT NULL DEFAULT 0,
  change_seq        INTEGER NOT NULL DEFAULT 0  -- as in app_endpoint_usage
);
-- Leading with the day, so that a rollup's new day rows (today's) go to the end of the key
-- instead of all over it, and the key also serves the reads and the pruning of a span of days.
CREATE UNIQUE INDEX IF NOT EXISTS ux_app_daily_by_day
  ON app_endpoint_daily(day, app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, l4_protocol);
-- No index on the usage rows' change marks, which every revisit would rewrite all over the
-- file: a rollup gives each usage row it changes a day row with the same mark, so the rows a
-- fleet push sends are found through ix_app_daily_change (store/changes.cpp).

-- The usage rows summed per application, so that the dashboard lists applications with their
-- totals without summing their destinations' rows (version 7). Kept by the store's code alone
-- (store/activity.h): the rollup adds what it changed once per application and day, and every
-- other writer of usage rows has the sums of what it touched made again. Until version 10
-- triggers kept them too; upgrading drops those. `destinations` counts the usage rows; an
-- application without rows has no sum.
CREATE TABLE IF NOT EXISTS app_usage_totals (
  app_id            INTEGER PRIMARY KEY,
  destinations      INTEGER NOT NULL DEFAULT 0,
  observation_count INTEGER NOT NULL DEFAULT 0,
  bytes_out         INTEGER NOT NULL DEFAULT 0,
  bytes_in          INTEGER NOT NULL DEFAULT 0
);

-- The day rows summed per application and day, kept the same way, for the dashboard's daily
-- activity; pruning drops the sums of the days it prunes.
CREATE TABLE IF NOT EXISTS app_day_activity (
  day               TEXT NOT NULL,
  app_id            INTEGER NOT NULL,
  destinations      INTEGER NOT NULL DEFAULT 0,
  observation_count INTEGER NOT NULL DEFAULT 0,
  bytes_out         INTEGER NOT NULL DEFAULT 0,
  bytes_in          INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, app_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ix_app_daily_change ON app_endpoint_daily(change_seq);

-- The usage rows again, one per UTC hour ('YYYY-MM-DDTHH', the first 13 characters of
-- observed_at) in which the destination had traffic: connections begun and bytes each way,
-- filled by the same rollup transaction as the day rows, under the same mark, and pruned by age
-- (watch --keep-hours). Keyed by the hour first, so that a rollup's rows go to the end of the
-- key and a span of hours is one range. `domain_id` 0 stands for none.
CREATE TABLE IF NOT EXISTS app_endpoint_hourly (
  hour        TEXT NOT NULL,
  app_id      INTEGER NOT NULL,
  endpoint_id INTEGER NOT NULL,
  domain_id   INTEGER NOT NULL DEFAULT 0,
  remote_port INTEGER NOT NULL,
  l4_protocol TEXT NOT NULL,
  connections INTEGER NOT NULL DEFAULT 0,
  bytes_out   INTEGER NOT NULL DEFAULT 0,
  bytes_in    INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour, app_id, endpoint_id, domain_id, remote_port, l4_protocol)
) WITHOUT ROWID;

-- The hour rows summed per application and hour, kept by the same rollup, for the charts of
-- the whole machine and of each application.
CREATE TABLE IF NOT EXISTS app_hour_activity (
  hour        TEXT NOT NULL,
  app_id      INTEGER NOT NULL,
  connections INTEGER NOT NULL DEFAULT 0,
  bytes_out   INTEGER NOT NULL DEFAULT 0,
  bytes_in    INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour, app_id)
) WITHOUT ROWID;

-- One `vantrel run`: the command line it ran (its words, each quoted where needed), its start
-- and end (timestamp text) and the command's exit status (128 + N when killed by signal N).
CREATE TABLE IF NOT EXISTS run (
  run_id         INTEGER PRIMARY KEY AUTOINCREMENT,
  command        TEXT NOT NULL,
  started_at     TEXT NOT NULL,
  ended_at       TEXT NOT NULL,
  exit_status    INTEGER NOT NULL,
  collector_host TEXT
);
-- What one run contacted, per process and destination: its flows summed when the run is
-- stored (flow_count: their connections), so that the run outlives the pruning of its raw
-- flow rows.
CREATE TABLE IF NOT EXISTS run_destination (
  run_destination_id INTEGER PRIMARY KEY,
  run_id             INTEGER NOT NULL REFERENCES run(run_id) ON DELETE CASCADE,
  process_id         INTEGER NOT NULL REFERENCES process(process_id) ON DELETE CASCADE,
  endpoint_id        INTEGER NOT NULL REFERENCES endpoint(endpoint_id),
  domain_id          INTEGER REFERENCES domain(domain_id),
  remote_port        INTEGER NOT NULL,
  l4_protocol        TEXT NOT NULL,
  best_attr_rank     INTEGER NOT NULL DEFAULT 1,
  flow_count         INTEGER NOT NULL DEFAULT 0,
  bytes_out          INTEGER NOT NULL DEFAULT 0,
  bytes_in           INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_run_destination
  ON run_destination(run_id, process_id, endpoint_id, COALESCE(domain_id, 0), remote_port, l4_protocol);
-- The names a run's processes looked up: the DNS answers they received, by process name.
CREATE TABLE IF NOT EXISTS run_lookup (
  run_lookup_id INTEGER PRIMARY KEY,
  run_id        INTEGER NOT NULL REFERENCES run(run_id) ON DELETE CASCADE,
  process_name  TEXT NOT NULL,
  domain_id     INTEGER NOT NULL REFERENCES domain(domain_id),
  endpoint_id   INTEGER NOT NULL REFERENCES endpoint(endpoint_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_run_lookup
  ON run_lookup(run_id, process_name, domain_id, endpoint_id);

-- The spans of capture (a watch's cycle, a capture's run) in which the capturer lost what it
-- should have seen: the counts and bytes of that span are incomplete. What was lost: events
-- the kernel's ring buffer had no room for, connections and sockets its maps had no room for,
-- packets libpcap dropped. Added in version 11.
CREATE TABLE IF NOT EXISTS capture_loss (
  loss_id        INTEGER PRIMARY KEY,
  started_at     TEXT NOT NULL,
  ended_at       TEXT NOT NULL,
  ring           INTEGER NOT NULL DEFAULT 0,
  connections    INTEGER NOT NULL DEFAULT 0,
  sockets        INTEGER NOT NULL DEFAULT 0,
  pcap           INTEGER NOT NULL DEFAULT 0,
  collector_host TEXT
);
CREATE INDEX IF NOT EXISTS ix_capture_loss_end ON capture_loss(ended_at);
