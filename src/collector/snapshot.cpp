#include "collector/snapshot.h"

namespace vantrel::collector {

std::vector<model::Connection> connectionsFromRows(const std::vector<SocketRow>& rows) {
  std::vector<model::Connection> out;
  out.reserve(rows.size());
  for (const SocketRow& row : rows) {
    if (!model::IsRoutableRemote(row.remote_ip) || row.remote_port == 0) continue;
    model::Connection c;
    c.PID = row.pid;
    c.LocalIP = row.local_ip;
    c.LocalPort = row.local_port;
    c.RemoteIP = row.remote_ip;
    c.RemotePort = row.remote_port;
    c.Proto = std::string(row.type == 1   ? model::kTCP
                          : row.type == 2 ? model::kUDP
                                          : model::kOther);
    c.State = row.state;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<model::Connection>> Snapshotter::Snapshot() const {
  return connectionsFromRows(TRY(listSockets()));
}

}  // namespace vantrel::collector
