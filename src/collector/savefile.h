// Replay of a pcap or pcapng file through the same packet loop as a live capture. Classic pcap
// files are read through libpcap (their records in place where they can be); pcapng files
// through PcapngReader, each packet by its own interface's link type, so that a capture on
// several interfaces of different link types or snapshot lengths replays whole. A pipe, a
// FIFO or standard input ("-") may carry either.
//
// Files of link type PKTAP (258, or 149 as older macOS wrote them) carry a PID and a process
// name in every record; files of any other supported link type (Ethernet, raw IP, BSD
// loopback, Linux cooked v1 and v2, PPP, PPPoE, Cisco HDLC, NFLOG) name no process, and all
// their packets go to PID 0 under kNoProcessName. Where such a file does not record which way
// a packet went, the direction is inferred from the traffic (DirectionInference). PIDs from a file
// belong to another machine or another time: nothing here looks them up, and whoever resolves the
// flows' applications must not look them up in this machine's process table either. Needs no
// special rights.
#ifndef VANTREL_COLLECTOR_SAVEFILE_H_
#define VANTREL_COLLECTOR_SAVEFILE_H_

#include <memory>
#include <string>

#include "collector/capture_engine.h"
#include "collector/capturer.h"

namespace vantrel::collector {

// The process name of the packets of a file that records no processes.
inline constexpr std::string_view kNoProcessName = "(no process recorded)";

class SavefileCapturer final : public Capturer {
 public:
  explicit SavefileCapturer(std::string path, EngineOptions options = {})
      : path_(std::move(path)), options_(std::move(options)) {}

  // Replays the whole file (or until `stop` fires). Errors: the file cannot be opened or read
  // ("open capture file %q: ..."), its (first interface's) link type is not supported, or its
  // first record is already damaged or cut off ("read capture file %q: <the reader's
  // reason>"). A file that ends in a damaged or cut-off record after whole ones fails with code
  // kPartial: "capture file %q ends in a damaged or cut-off record after N packet(s) (<the
  // reader's reason>)"; everything before that record has been emitted, so the caller keeps
  // what was read. The reader is libpcap for pcap files, PcapngReader for pcapng files.
  Status Run(StopCondition& stop, Sink& sink) override;

  // The counters of the last Run.
  const Counters& GetCounters() const { return counters_; }

 private:
  std::string path_;
  EngineOptions options_;
  Counters counters_;
};

// A replay Capturer for `path`.
std::unique_ptr<Capturer> NewReplayCapturer(std::string path, EngineOptions options = {});

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_SAVEFILE_H_
