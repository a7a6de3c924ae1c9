// The packet loop shared by every capturer: reads records from a Source, turns them into
// packets with a RecordParser, learns names from DNS answers and server names, sums packets
// into flows and hands answers and finished flows to a Sink.
//
// Time inside the loop is capture time. A live source ticks by the wall clock, a replayed file
// by the times of its own records, so a replay behaves as the live capture would have.
#ifndef VANTREL_COLLECTOR_CAPTURE_ENGINE_H_
#define VANTREL_COLLECTOR_CAPTURE_ENGINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stop.h"
#include "collector/capturer.h"
#include "collector/live_counts.h"
#include "collector/record.h"
#include "model/model.h"

namespace vantrel::collector {

// One record as a source delivers it. `data` stays valid until the source's next read. When
// `lasting` is set, it stays valid through later reads too, for as long as the records read
// since, this one included, number at most kLastingRecords and hold at most kLastingBytes of
// data between them when the read begins.
inline constexpr std::size_t kLastingRecords = 16;
inline constexpr std::size_t kLastingBytes = std::size_t{256} << 10;

struct RawRecord {
  Bytes data;
  model::TimePoint ts;
  std::uint32_t wire_length = 0;  // the packet's length on the wire, not the captured length
  // The interface it was captured on, for a source whose records differ in link type by
  // interface (RecordParser::ParseOf); 0 for every other source.
  std::uint32_t interface = 0;
  bool lasting = false;
};

enum class ReadStatus {
  kRecord,   // `record` holds the next record
  kTimeout,  // nothing arrived within the wait
  kError,    // a read failed; a live source is read again after a pause
  kEnd,      // no more records (a file's end, or a file found malformed)
};

struct ReadResult {
  ReadStatus status = ReadStatus::kTimeout;
  std::optional<Error> error;  // set with kError, and with kEnd when the file was malformed
};

// Where records come from: a live device or a file.
class Source {
 public:
  virtual ~Source() = default;
  // The next record. A live source waits at most `wait` and returns early when `stop` fires; a
  // file never waits.
  virtual ReadResult Next(std::chrono::milliseconds wait, const StopCondition& stop,
                          RawRecord& record) = 0;
  // True for a live device: the loop then ticks by the wall clock.
  virtual bool Live() const = 0;
  virtual std::string Device() const = 0;        // for the debug line
  virtual std::string LinkTypeName() const = 0;  // for the debug line
};

// The debug switch and where its lines go. The switch is on when VANTREL_DEBUG is set and
// not empty; it is read once, at the first call.
struct DebugLog {
  bool on = false;
  std::FILE* out = stderr;

  static DebugLog FromEnvironment();
  // Writes "2024/05/01 09:30:00 [capture] <message>" in local time, when on.
  void operator()(std::string_view message) const;
};

struct EngineOptions {
  std::chrono::nanoseconds tick = std::chrono::seconds(5);
  std::chrono::nanoseconds idle = std::chrono::seconds(15);
  std::chrono::nanoseconds active = std::chrono::seconds(60);
  std::chrono::nanoseconds dns_max_age = std::chrono::minutes(10);
  std::chrono::milliseconds read_wait{500};    // longest wait for a live record
  std::chrono::milliseconds error_pause{200};  // pause after a failed read of a live source
  DebugLog debug = DebugLog::FromEnvironment();
  // When set, counts the records read as the run goes (for a live status on another thread).
  std::shared_ptr<std::atomic<std::uint64_t>> packets;
  // When set, called once on the capture thread when the source is open and accepted, before
  // the first record is read; a source that cannot be opened never calls it.
  std::function<void()> started;
  // Linux live capture: when not 0, only packets of sockets made by processes of the cgroup v2
  // cgroup with this id are kept (DNS answers to them included); Run fails where the kernel
  // cannot record which cgroup made a socket.
  std::uint64_t only_cgroup = 0;
  // When set, called on the capture thread at every tick with every connection the capture
  // follows and its totals so far: the kernel's own counters in the Linux kernel capture, a
  // table the packet loop keeps (collector/live_table.h) everywhere else.
  LiveHandler live;
};

struct Counters {
  std::uint64_t read = 0;           // records read without error
  std::uint64_t parsed = 0;         // records that gave a decoded packet
  std::uint64_t dns_answers = 0;    // DNS answers handled
  std::uint64_t flows_emitted = 0;  // flows handed to the sink
};

// Runs the loop until `stop` fires or the source ends, then emits every flow still open.
// Returns the error a source ended with (a malformed file), else success. `counters`, when
// given, receives the run's counters.
Status RunCapture(StopCondition& stop, Source& source, RecordParser& parser, Sink& sink,
                  const EngineOptions& options = {}, Counters* counters = nullptr);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_CAPTURE_ENGINE_H_
