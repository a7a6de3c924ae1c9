/*
 * Stores spans of lost capture and folds those that overlap a window into one summary and one
 * sentence. Ingest::InsertCaptureLoss writes a row on the ingest's connection, ReadCaptureLosses
 * lets SQL do the adding up, and LossLine words the result through DescribeLosses. Signed and
 * Unsigned convert the counters between the model's unsigned type and SQLite's signed integers.
 */
#include "store/capture_loss.h"

#include <fmt/format.h>

#include <vector>

#include "store/ingest.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

constexpr std::string_view kInsertLoss =
    "INSERT INTO capture_loss (started_at, ended_at, ring, connections, sockets, pcap, "
    "collector_host) VALUES (?,?,?,?,?,?,?)";

// An empty bound is no bound (every end is at or after ''). The first bound is a range of
// the index on the end: the dashboard asks for the spans of its last days.
constexpr std::string_view kReadLosses =
    "SELECT count(*), COALESCE(min(started_at), ''), COALESCE(max(ended_at), ''), "
    "COALESCE(sum(ring), 0), COALESCE(sum(connections), 0), COALESCE(sum(sockets), 0), "
    "COALESCE(sum(pcap), 0) FROM capture_loss "
    "WHERE ended_at >= ?1 AND (?2 = '' OR started_at <= ?2)";

std::int64_t Signed(std::uint64_t n) { return static_cast<std::int64_t>(n); }
// A negative figure reads as 0; a bare cast would turn -1 into 18446744073709551615.
std::uint64_t Unsigned(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

}  // namespace

std::string DescribeLosses(const model::CaptureLosses& lost) {
  std::vector<std::string> parts;
  if (lost.pcap > 0) parts.push_back(fmt::format("{} packet(s) dropped by libpcap", lost.pcap));
  if (lost.ring > 0) parts.push_back(fmt::format("{} kernel event(s) (ring buffer full)", lost.ring));
  if (lost.connections > 0) {
    parts.push_back(fmt::format("{} connection(s) (connection map full)", lost.connections));
  }
  if (lost.sockets > 0) {
    parts.push_back(fmt::format("{} socket owner(s) (socket map full)", lost.sockets));
  }
  // With no parts the join gives an empty text.
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string LossLine(const model::CaptureLosses& lost, std::string_view from,
                     std::string_view to) {
  // Without this check a window without losses would still get a sentence, with nothing named as
  // lost.
  if (lost.Total() == 0) return {};
  return fmt::format("capture lost {} between {} and {}: counts are incomplete",
                     DescribeLosses(lost), from, to);
}

std::string LossLine(const LossSummary& summary) {
  return LossLine(summary.lost, summary.started_at, summary.ended_at);
}

Status Ingest::InsertCaptureLoss(const CaptureLoss& loss) {
  Statement insert = TRY(Statement::Prepare(conn_->Db(), kInsertLoss));
  // The order follows the column list of kInsertLoss, where pcap comes last of the counters,
  // although DescribeLosses names it first.
  insert.Bind(1, loss.started_at)
      .Bind(2, loss.ended_at)
      .Bind(3, Signed(loss.lost.ring))
      .Bind(4, Signed(loss.lost.connections))
      .Bind(5, Signed(loss.lost.sockets))
      .Bind(6, Signed(loss.lost.pcap))
      .BindTextOrNull(7, loss.host);
  TRY_WRAP(insert.Run(), "record capture losses");
  return Ok();
}

std::string_view CaptureLossSql() { return kReadLosses; }

Result<LossSummary> ReadCaptureLosses(Store& store, std::string_view from, std::string_view to) {
  const Conn conn = store.AcquireReader();
  Statement read = TRY(Statement::Prepare(conn.Db(), kReadLosses));
  // Overlap is enough: a window from 10:00 to 11:00 takes in a span from 09:50 to 10:05, and the
  // summary then starts at 09:50, before the window, with the span's full counts.
  read.Bind(1, from).Bind(2, to);
  // An aggregate without GROUP BY gives one row even when no span matches, so the result of Step
  // needs no check; the COALESCEs then supply empty texts and zeros.
  TRY(read.Step());
  LossSummary summary;
  summary.spans = read.ColumnInt64(0);
  summary.started_at = read.ColumnText(1);
  summary.ended_at = read.ColumnText(2);
  summary.lost = {.ring = Unsigned(read.ColumnInt64(3)),
                  .connections = Unsigned(read.ColumnInt64(4)),
                  .sockets = Unsigned(read.ColumnInt64(5)),
                  .pcap = Unsigned(read.ColumnInt64(6))};
  return summary;
}

}  // namespace vantrel::store
