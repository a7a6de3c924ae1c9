/*
 * Turns the platform listing's socket rows into connection records, dropping those without a
 * usable remote end; a failed listing leaves through TRY before any row is converted.
 */
#include "collector/snapshot.h"

namespace vantrel::collector {

std::vector<model::Connection> ConnectionsFromRows(const std::vector<SocketRow>& rows) {
  std::vector<model::Connection> out;
  out.reserve(rows.size());
  for (const SocketRow& row : rows) {
    if (!model::IsRoutableRemote(row.remote_ip) || row.remote_port == 0) continue;
    model::Connection c;
    c.pid = row.pid;
    c.local_ip = row.local_ip;
    c.local_port = row.local_port;
    c.remote_ip = row.remote_ip;
    c.remote_port = row.remote_port;
    // A type other than 1 or 2 is kept as kOther, not dropped: the row's remote end alone decides.
    c.proto = row.type == 1   ? model::Transport::kTCP
              : row.type == 2 ? model::Transport::kUDP
                              : model::Transport::kOther;
    c.state = row.state;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<model::Connection>> Snapshotter::Snapshot() const {
  return ConnectionsFromRows(TRY(ListSockets()));
}

}  // namespace vantrel::collector
