-- A small stored inventory for the report and dashboard tests: Editor with two names under
-- example.org on 443/tcp (one destination when grouped), and curl with a name holding markup
-- and an address-only row.
INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen) VALUES
  (1, 'bundle:org.sample.editor', 'Editor', 'org.sample.editor', 'linux', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, 'name:curl', 'curl', NULL, 'linux', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO process(app_id, process_name, first_seen, last_seen) VALUES
  (1, 'editor', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (1, 'editor-helper', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, 'curl', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES
  (1, '192.0.2.10', 4, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, '192.0.2.11', 4, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (3, '2001:db8::1', 6, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES
  (1, 'api.example.org', 'example.org', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (2, 'cdn.example.org', 'example.org', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z'),
  (3, 'x<b>y.example.net', 'example.net', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
    first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at) VALUES
  (1, 1, 1, 443, 'tcp', 5, '2024-05-01T09:00:00.000Z', '2024-05-01T09:30:00.125Z', 3, 100, 2000, '2024-05-01T09:31:00.000Z'),
  (1, 2, 2, 443, 'tcp', 3, '2024-05-01T08:00:00.000Z', '2024-05-01T09:10:00.000Z', 2, 50, 700, '2024-05-01T09:31:00.000Z'),
  (2, 3, 3, 443, 'udp', 3, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z', 1, NULL, NULL, '2024-05-01T09:31:00.000Z'),
  (2, NULL, 1, 80, 'tcp', 1, '2024-05-01T09:00:00.000Z', '2024-05-01T09:05:00.000Z', 4, 10, 10, '2024-05-01T09:31:00.000Z');
