#include "report/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "names/registrable.h"
#include "model/model.h"

namespace vantrel::report {
namespace {

std::string l7Of(std::int64_t port, std::string_view protocol) {
  return std::string(model::GuessL7(static_cast<std::uint16_t>(port), protocol));
}

// What grouped destinations are keyed by: the registrable domain, or the IP where there is none,
// with port and protocol. All three compare byte for byte.
struct groupKey {
  std::string target;
  std::int64_t port = 0;
  std::string protocol;

  bool operator==(const groupKey&) const = default;
};

struct groupKeyHash {
  std::size_t operator()(const groupKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.target);
    h = h * 31 + std::hash<std::int64_t>{}(k.port);
    return h * 31 + std::hash<std::string>{}(k.protocol);
  }
};

void merge(ExportDest& entry, const store::Destination& dest) {
  entry.Count += dest.Count;
  entry.BytesOut += dest.BytesOut;
  entry.BytesIn += dest.BytesIn;
  // The stored timestamps are fixed-width UTC text, so text order is time order.
  if (dest.FirstSeen < entry.FirstSeen) entry.FirstSeen = dest.FirstSeen;
  if (dest.LastSeen > entry.LastSeen) entry.LastSeen = dest.LastSeen;
  if (model::AttrRank(dest.Attribution) > model::AttrRank(entry.Attribution)) {
    entry.Attribution = dest.Attribution;
  }
}

json::Value destJSON(const ExportDest& d) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(12);
  json::AppendIfNotEmpty(object, "domain", d.Domain);
  json::AppendIfNotEmpty(object, "registrable_domain", d.RegistrableDomain);
  json::AppendIfNotEmpty(object, "ip", d.IP);
  json::Append(object, "port", d.Port);
  json::Append(object, "protocol", d.Protocol);
  json::AppendIfNotEmpty(object, "l7", d.L7);
  json::Append(object, "attribution", d.Attribution);
  json::Append(object, "first_seen", d.FirstSeen);
  json::Append(object, "last_seen", d.LastSeen);
  json::Append(object, "count", d.Count);
  json::Append(object, "bytes_out", d.BytesOut);
  json::Append(object, "bytes_in", d.BytesIn);
  return object;
}

json::Value appJSON(const ExportApp& app) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(5);
  json::Append(object, "name", app.Name);
  json::AppendIfNotEmpty(object, "bundle_id", app.BundleID);
  json::Append(object, "platform", app.Platform);
  json::Append(object, "processes",
               app.Processes.empty() ? json::Value() : json::Value(app.Processes));
  json::Value dests;  // null unless the application holds a list
  if (app.Destinations) {
    dests = json::Value::array();
    auto& list = dests.get_ref<json::Value::array_t&>();
    list.reserve(app.Destinations->size());
    for (const auto& d : *app.Destinations) list.push_back(destJSON(d));
  }
  json::Append(object, "destinations", std::move(dests));
  return object;
}

Status writeAll(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Fail(writeError());
  return Ok();
}

constexpr std::size_t kCSVColumns = 16;
constexpr std::array<std::string_view, kCSVColumns> kCSVHeader = {
    "app",       "bundle_id", "platform",   "processes", "domain",      "registrable_domain",
    "ip",        "port",      "protocol",   "l7",        "attribution", "count",
    "bytes_out", "bytes_in",  "first_seen", "last_seen"};

// Unicode white space (the White_Space property).
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Quotes only where a reader could misread the field: separators, quotes and line breaks;
// leading white space, which some readers trim; and "\.", which PostgreSQL's COPY takes for
// the end of the data.
bool csvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const DecodedRune first = DecodeRune(field);
  return first.valid && isSpaceRune(first.rune);
}

// Writes CSV records through a 4096-byte buffer. The first stream failure is kept; after it
// nothing more reaches the stream and every call returns that error.
class csvWriter {
 public:
  explicit csvWriter(std::ostream& out) : out_(out) { buf_.reserve(kBufferSize); }

  Status writeRow(std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) put(",");
      putField(fields[i]);
    }
    put("\n");
    return status();
  }

  // Writes out what the buffer holds; the first error of any write so far.
  Status flush() {
    spill();
    return status();
  }

 private:
  static constexpr std::size_t kBufferSize = 4096;

  void putField(std::string_view field) {
    if (!csvNeedsQuotes(field)) {
      put(field);
      return;
    }
    put("\"");
    for (std::size_t q; (q = field.find('"')) != std::string_view::npos;) {
      put(field.substr(0, q + 1));
      put("\"");
      field.remove_prefix(q + 1);
    }
    put(field);
    put("\"");
  }

  void put(std::string_view text) {
    if (buf_.size() + text.size() > kBufferSize) spill();
    if (text.size() >= kBufferSize) {
      writeOut(text);
      return;
    }
    buf_.append(text);
  }

  void spill() {
    writeOut(buf_);
    buf_.clear();
  }

  void writeOut(std::string_view text) {
    if (err_ || text.empty()) return;
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) err_ = writeError();
  }

  Status status() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

  std::ostream& out_;
  std::string buf_;
  std::optional<Error> err_;
};

// Formats straight to the stream, keeping the first write error; once it holds one, every
// later printf does nothing.
class errWriter {
 public:
  explicit errWriter(std::ostream& out) : out_(out) {}

  template <class... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    if (err_) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out_) err_ = writeError();
  }

  Status result() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  std::ostream& out_;
  std::optional<Error> err_;
};

}  // namespace

ExportDest toDest(const store::Destination& dest) {
  ExportDest d;
  d.Domain = dest.Domain;
  d.RegistrableDomain = names::Registrable(dest.Domain);
  d.IP = dest.IP;
  d.Port = dest.Port;
  d.Protocol = dest.Protocol;
  d.L7 = l7Of(dest.Port, dest.Protocol);
  d.Attribution = dest.Attribution;
  d.FirstSeen = dest.FirstSeen;
  d.LastSeen = dest.LastSeen;
  d.Count = dest.Count;
  d.BytesOut = dest.BytesOut;
  d.BytesIn = dest.BytesIn;
  return d;
}

std::vector<ExportDest> groupDestinations(const std::vector<store::Destination>& dests) {
  std::vector<ExportDest> entries;  // in order of first appearance of their keys
  entries.reserve(dests.size());
  std::unordered_map<groupKey, std::size_t, groupKeyHash> index;
  index.reserve(dests.size());

  for (const auto& dest : dests) {
    std::string registrable = names::Registrable(dest.Domain);
    groupKey key{registrable.empty() ? dest.IP : registrable, dest.Port, dest.Protocol};
    auto [it, added] = index.try_emplace(std::move(key), entries.size());
    if (added) {
      ExportDest& entry = entries.emplace_back();
      // A grouped entry shows the registrable domain, never the full name; the IP only
      // stands in when there is no registrable domain.
      if (registrable.empty()) {
        entry.IP = dest.IP;
      } else {
        entry.Domain = registrable;
        entry.RegistrableDomain = std::move(registrable);
      }
      entry.Port = dest.Port;
      entry.Protocol = dest.Protocol;
      entry.L7 = l7Of(dest.Port, dest.Protocol);
      entry.Attribution = dest.Attribution;
      entry.FirstSeen = dest.FirstSeen;
      entry.LastSeen = dest.LastSeen;
    }
    merge(entries[it->second], dest);
  }

  std::stable_sort(entries.begin(), entries.end(), [](const ExportDest& a, const ExportDest& b) {
    return a.LastSeen > b.LastSeen;
  });
  return entries;
}

std::vector<ExportApp> ToExport(const std::vector<store::AppRow>& rows, bool group) {
  std::vector<ExportApp> apps;
  apps.reserve(rows.size());
  for (const auto& row : rows) {
    ExportApp& app = apps.emplace_back();
    app.Name = row.Name;
    app.BundleID = row.BundleID;
    app.Platform = row.Platform;
    app.Processes = row.Processes;
    if (group) {
      app.Destinations = groupDestinations(row.Destinations);
    } else if (!row.Destinations.empty()) {
      auto& dests = app.Destinations.emplace();
      dests.reserve(row.Destinations.size());
      for (const auto& d : row.Destinations) dests.push_back(toDest(d));
    }
  }
  return apps;
}

json::Value ToJSON(const std::vector<ExportApp>& apps) {
  json::Value list = json::Value::array();
  auto& items = list.get_ref<json::Value::array_t&>();
  items.reserve(apps.size());
  for (const auto& app : apps) items.push_back(appJSON(app));
  return list;
}

Status WriteJSON(std::ostream& out, const std::vector<ExportApp>& apps) {
  std::string text = TRY(json::Serialize(ToJSON(apps), json::Layout::kIndented));
  text += '\n';
  return writeAll(out, text);
}

Status WriteCSV(std::ostream& out, const std::vector<ExportApp>& apps) {
  csvWriter csv(out);
  if (auto st = csv.writeRow(kCSVHeader); !st) {
    (void)csv.flush();
    return st;
  }
  for (const auto& app : apps) {
    const std::string processes = joinComma(app.Processes);
    if (!app.Destinations || app.Destinations->empty()) {
      std::array<std::string_view, kCSVColumns> row{app.Name, app.BundleID, app.Platform,
                                                    processes};
      if (auto st = csv.writeRow(row); !st) {
        (void)csv.flush();
        return st;
      }
      continue;
    }
    for (const auto& d : *app.Destinations) {
      const std::string port = std::to_string(d.Port), count = std::to_string(d.Count),
                        bytesOut = std::to_string(d.BytesOut), bytesIn = std::to_string(d.BytesIn);
      const std::array<std::string_view, kCSVColumns> row{
          app.Name, app.BundleID, app.Platform, processes, d.Domain,      d.RegistrableDomain,
          d.IP,     port,         d.Protocol,   d.L7,      d.Attribution, count,
          bytesOut, bytesIn,      d.FirstSeen,  d.LastSeen};
      if (auto st = csv.writeRow(row); !st) {
        (void)csv.flush();
        return st;
      }
    }
  }
  return csv.flush();
}

Status WriteMarkdown(std::ostream& out, const std::vector<ExportApp>& apps) {
  errWriter w(out);
  w.printf("# vantrel — application network inventory\n");
  for (const auto& app : apps) {
    if (app.BundleID.empty()) {
      w.printf("\n## {}\n\n", app.Name);
    } else {
      w.printf("\n## {} (`{}`)\n\n", app.Name, app.BundleID);
    }
    w.printf("- **platform:** {}\n", app.Platform);
    if (!app.Processes.empty()) w.printf("- **processes:** {}\n", joinComma(app.Processes));
    if (!app.Destinations || app.Destinations->empty()) {
      w.printf("\n_No destinations recorded._\n");
      continue;
    }
    w.printf("\n| Domain | IP | Port | Proto | L7 | Confidence | Count | Last seen |\n");
    w.printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& d : *app.Destinations) {
      w.printf("| {} | {} | {} | {} | {} | {} | {} | {} |\n",
               d.Domain.empty() ? std::string_view("_(ip-only)_") : std::string_view(d.Domain),
               d.IP, d.Port, d.Protocol, orDash(d.L7), d.Attribution, d.Count, d.LastSeen);
    }
  }
  return w.result();
}

Error writeError() { return Error("write output: stream refused the bytes", ErrorCode::kIO); }

std::string joinComma(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return joined;
}

std::string_view orDash(std::string_view text) { return text.empty() ? "—" : text; }

}  // namespace vantrel::report
