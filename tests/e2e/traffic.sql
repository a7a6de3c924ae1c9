-- Known traffic by hour and by day for the tests of `report --by hour|day`: Mail with two names
-- under example.org and an address, zoom with one name (holding markup), over two UTC days.
INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen) VALUES
  (1, 'name:zoom', 'zoom', 'linux', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, 'name:Mail', 'Mail', 'linux', '2024-04-30T23:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES
  (1, '192.0.2.1', 4, '2024-04-30T23:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, '198.51.100.7', 4, '2024-05-01T08:00:00.000Z', '2024-05-01T08:00:00.000Z'),
  (3, '2001:db8::1', 6, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES
  (1, 'imap.example.org', 'example.org', '2024-04-30T23:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, 'smtp.example.org', 'example.org', '2024-05-01T08:00:00.000Z', '2024-05-01T08:00:00.000Z'),
  (3, 'x<b>y.zoom.example', 'zoom.example', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO app_endpoint_hourly VALUES
  ('2024-04-30T23', 2, 1, 1, 993, 'tcp', 1, 10, 100),
  ('2024-05-01T08', 2, 1, 1, 993, 'tcp', 2, 20, 2000),
  ('2024-05-01T08', 2, 2, 2, 587, 'tcp', 1, 5, 1),
  ('2024-05-01T09', 2, 3, 0, 443, 'udp', 4, 40000, 1234567),
  ('2024-05-01T09', 2, 1, 1, 993, 'tcp', 0, 7, 70),
  ('2024-05-01T09', 1, 1, 3, 443, 'tcp', 3, 30, 300);
INSERT INTO app_hour_activity VALUES
  ('2024-04-30T23', 2, 1, 10, 100),
  ('2024-05-01T08', 2, 3, 25, 2001),
  ('2024-05-01T09', 2, 4, 40007, 1234637),
  ('2024-05-01T09', 1, 3, 30, 300);
INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
    best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in) VALUES
  (2, 1, 1, 993, 'tcp', '2024-04-30', 5, '2024-04-30T23:00:00.000Z', '2024-04-30T23:10:00.000Z', 1, 10, 100),
  (2, 1, 1, 993, 'tcp', '2024-05-01', 5, '2024-05-01T08:00:00.000Z', '2024-05-01T09:10:00.000Z', 2, 27, 2070),
  (2, 2, 2, 587, 'tcp', '2024-05-01', 3, '2024-05-01T08:00:00.000Z', '2024-05-01T08:00:00.000Z', 1, 5, 1),
  (2, NULL, 3, 443, 'udp', '2024-05-01', 1, '2024-05-01T09:00:00.000Z', '2024-05-01T09:20:00.000Z', 4, 40000, 1234567),
  (1, 3, 1, 443, 'tcp', '2024-05-01', 5, '2024-05-01T09:00:00.000Z', '2024-05-01T09:30:00.000Z', 3, 30, 300);
INSERT INTO app_day_activity (day, app_id, destinations, observation_count, bytes_out, bytes_in) VALUES
  ('2024-04-30', 2, 1, 1, 10, 100),
  ('2024-05-01', 2, 3, 7, 40032, 1236638),
  ('2024-05-01', 1, 1, 3, 30, 300);
