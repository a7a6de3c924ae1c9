// A move-only owner of a libpcap handle, and the name of its link type.
#ifndef VANTREL_COLLECTOR_PCAP_HANDLE_H_
#define VANTREL_COLLECTOR_PCAP_HANDLE_H_

#include <pcap/pcap.h>

#include <memory>
#include <string>

namespace vantrel::collector {

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// The handle's link type by name ("EN10MB", "PKTAP", ...), or its number when it has none.
inline std::string LinkTypeText(pcap_t* handle) {
  const int dlt = pcap_datalink(handle);
  const char* name = pcap_datalink_val_to_name(dlt);
  return name != nullptr ? std::string(name) : std::to_string(dlt);
}

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_PCAP_HANDLE_H_
