#include "names/registrable.h"

#include <libpsl.h>

#include "model/ip.h"
#include "model/model.h"

namespace vantrel::names {
namespace {

// The system's list (its distribution file, or the copy compiled into libpsl, whichever is
// newer). Loaded once and only read afterwards, which libpsl allows from any thread. It lives
// until the process ends.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const kList = psl_latest(nullptr);
  return kList;
}

bool HasEmptyLabel(std::string_view name) {
  return name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos;
}

// libpsl reads C strings: a NUL inside the name would make it answer for a prefix.
bool HasNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

}  // namespace

std::string Registrable(std::string_view name) {
  const std::string normalized = model::NormalizeFQDN(name);
  if (normalized.empty() || HasEmptyLabel(normalized) || HasNul(normalized)) return "";
  // libpsl would answer "3.4" for 1.2.3.4: an address has no registrable domain.
  if (model::ParseIP(normalized)) return "";
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr) return "";
  // The list's own rules (longest match, wildcards, exceptions) and, for a top-level label it
  // does not know, the default rule "*". Both sections take part.
  const char* domain = psl_registrable_domain(list, normalized.c_str());
  return domain == nullptr ? "" : std::string(domain);
}

}  // namespace vantrel::names
