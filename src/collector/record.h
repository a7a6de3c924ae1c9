// Record parsers: what turns one raw capture record into the process it belongs to, the
// direction it went and its decoded packet. Each capture source brings its own: PKTAP records
// name their process; plain frames (a replayed file, a Linux device) get it from elsewhere.
//
// No <expected> here (the PKTAP parser is fuzzed with clang).
#ifndef VANTREL_COLLECTOR_RECORD_H_
#define VANTREL_COLLECTOR_RECORD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "collector/packet.h"
#include "model/model.h"

namespace vantrel::collector {

// The process name of packets whose process is not known: a socket without an owner that could
// be found, a PKTAP record with an empty process name.
inline constexpr std::string_view kUnknownProcessName = "(unknown process)";

enum class Direction : std::uint8_t {
  kUnknown,   // the record does not say: the packet is keyed by its destination
  kLeaving,   // sent by this machine
  kArriving,  // received by this machine: keyed by its source
};

struct Record {
  std::int32_t pid = 0;
  std::string_view process_name;  // valid until the parser's next Parse
  Direction direction = Direction::kUnknown;
  Packet packet;
};

class RecordParser {
 public:
  virtual ~RecordParser() = default;
  // Fills `out` from one record and returns true, or returns false when the record yields no
  // packet (malformed, an unknown link type, no IP layer). `out` may then be partly written.
  virtual bool Parse(Bytes record, Record& out) = 0;
  // The same for a record captured on interface `interface` of a source whose interfaces
  // differ in link type; a parser of one link type ignores the interface.
  virtual bool ParseOf(std::uint32_t /*interface*/, Bytes record, Record& out) {
    return Parse(record, out);
  }
  // Called by the capture loop at every tick with the tick's time, for housekeeping.
  virtual void Tick(model::TimePoint /*now*/) {}
};

// PKTAP records: PID, process name and direction from the header, the inner frame decoded by
// DecodeInner. A record with an empty process name goes to kUnknownProcessName.
class PktapRecordParser final : public RecordParser {
 public:
  bool Parse(Bytes record, Record& out) override;
};

// The direction a link layer gives: leaving for "outgoing", arriving for "to us", broadcast
// and multicast; unknown for everything else and for every packet of a loopback device (which
// shows each packet once, as "to us").
Direction CookedDirection(const LinkLayer& link);

class DirectionInference;

// Frames of one link type that name no process: every packet goes to `pid` and `name`. The
// direction comes from the link layer where it tells (a Linux cooked header, an NFLOG hook);
// elsewhere it is inferred from the traffic (DirectionInference).
class FrameRecordParser final : public RecordParser {
 public:
  FrameRecordParser(std::uint32_t link_type, std::int32_t pid, std::string name);
  ~FrameRecordParser() override;
  bool Parse(Bytes record, Record& out) override;

 private:
  std::uint32_t link_type_;
  std::int32_t pid_;
  std::string name_;
  std::unique_ptr<DirectionInference> inference_;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_RECORD_H_
