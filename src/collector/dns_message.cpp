#include "collector/dns_message.h"

namespace vantrel::collector {
namespace {

constexpr std::size_t kHeaderSize = 12;

// Reads the name that starts at the reader's position; on success the reader stands after the
// name as written at that place (after its first pointer, if any).
bool ReadName(Bytes message, ByteReader& r, std::string* text) {
  if (text != nullptr) text->clear();
  ByteReader at = r;                        // where labels are read now
  std::size_t segment_start = r.Position();  // where the current run of labels began
  std::optional<ByteReader> resume;         // the position after the first pointer
  std::size_t wire_length = 0;
  int jumps = 0;
  for (;;) {
    const auto length = at.U8();
    if (!length) return false;
    if ((*length & 0xc0) == 0xc0) {
      const auto low = at.U8();
      if (!low) return false;
      const std::size_t target = (std::size_t{*length & 0x3fu} << 8) | *low;
      // Only backwards, and each jump further back than the last: the walk must end.
      if (target >= segment_start || ++jumps > kMaxCompressionJumps) return false;
      if (!resume) resume = at;
      at = ByteReader(message);
      at.Skip(target);
      segment_start = target;
      continue;
    }
    if ((*length & 0xc0) != 0) return false;  // extended label types are not in use
    wire_length += std::size_t{*length} + 1;
    if (wire_length > kMaxNameWireLength) return false;
    if (*length == 0) break;
    const auto label = at.Take(*length);
    if (!label) return false;
    for (const std::uint8_t byte : *label) {
      if (byte == '.') return false;
    }
    if (text != nullptr) {
      if (!text->empty()) text->push_back('.');
      text->append(reinterpret_cast<const char*>(label->data()), label->size());
    }
  }
  r = resume ? *resume : at;
  return true;
}

bool ReadRecord(Bytes message, ByteReader& r, DNSRecord* record) {
  std::string* name = record != nullptr ? &record->name : nullptr;
  if (!ReadName(message, r, name)) return false;
  const auto type = r.U16();
  const auto dns_class = r.U16();
  const auto ttl = r.U32();
  const auto length = r.U16();
  if (!type || !dns_class || !ttl || !length) return false;
  const auto data = r.Take(*length);
  if (!data) return false;
  if (record != nullptr) {
    record->type = *type;
    record->dns_class = *dns_class;
    record->ttl = *ttl;
    record->data = *data;
  }
  return true;
}

constexpr std::uint16_t kSvcParamIpv4Hint = 4;
constexpr std::uint16_t kSvcParamEch = 5;
constexpr std::uint16_t kSvcParamIpv6Hint = 6;

// Appends the addresses of a hint parameter of `size`-byte addresses; false when the value is
// empty or not a whole number of them.
bool ReadHints(Bytes value, std::size_t size, std::vector<Bytes>& out) {
  if (value.empty() || value.size() % size != 0) return false;
  for (std::size_t at = 0; at < value.size(); at += size) out.push_back(value.subspan(at, size));
  return true;
}

}  // namespace

std::optional<ServiceBinding> ParseServiceBinding(const DNSRecord& record) {
  if (record.type != kDNSTypeSVCB && record.type != kDNSTypeHTTPS) return std::nullopt;
  ByteReader r(record.data);
  ServiceBinding binding;
  const auto priority = r.U16();
  if (!priority) return std::nullopt;
  binding.priority = *priority;
  // Read over the data alone, a compression pointer can point nowhere before the name, so it is
  // refused: the target is never compressed.
  if (!ReadName(record.data, r, &binding.target)) return std::nullopt;
  std::vector<Bytes> v6;
  std::optional<std::uint16_t> last_key;
  while (!r.AtEnd()) {
    const auto key = r.U16();
    const auto length = r.U16();
    if (!key || !length || (last_key && *key <= *last_key)) return std::nullopt;
    last_key = key;
    const auto value = r.Take(*length);
    if (!value) return std::nullopt;
    if (*key == kSvcParamIpv4Hint && !ReadHints(*value, 4, binding.addresses)) return std::nullopt;
    if (*key == kSvcParamIpv6Hint && !ReadHints(*value, 16, v6)) return std::nullopt;
    if (*key == kSvcParamEch) binding.ech = *value;
  }
  binding.addresses.insert(binding.addresses.end(), v6.begin(), v6.end());
  return binding;
}

Bytes DNSRecord::Address() const {
  if ((type == kDNSTypeA && data.size() == 4) || (type == kDNSTypeAAAA && data.size() == 16)) {
    return data;
  }
  return {};
}

bool LooksLikeDNSResponse(Bytes message) {
  ByteReader r(message);
  if (r.Remaining() < kHeaderSize) return false;
  r.Skip(2);
  const auto flags = r.U16();
  return flags && (*flags & 0x8000) != 0;
}

std::optional<DNSMessage> ParseDNSMessage(Bytes message) {
  ByteReader r(message);
  DNSMessage m;
  const auto id = r.U16();
  const auto flags = r.U16();
  const auto questions = r.U16();
  const auto answers = r.U16();
  const auto authority = r.U16();
  const auto additional = r.U16();
  if (!id || !flags || !questions || !answers || !authority || !additional) return std::nullopt;
  m.id = *id;
  m.flags = *flags;

  for (unsigned i = 0; i < *questions; ++i) {
    std::string name;
    if (!ReadName(message, r, &name) || !r.Skip(4)) return std::nullopt;  // type, class
    m.questions.push_back(std::move(name));
  }
  for (unsigned i = 0; i < *answers; ++i) {
    DNSRecord record;
    if (!ReadRecord(message, r, &record)) return std::nullopt;
    m.answers.push_back(std::move(record));
  }
  // The other sections are only checked, so that a damaged tail rejects the message.
  for (unsigned i = 0; i < unsigned{*authority} + *additional; ++i) {
    if (!ReadRecord(message, r, nullptr)) return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;
  return m;
}

}  // namespace vantrel::collector
