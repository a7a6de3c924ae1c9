#include "report/allowlist.h"

namespace vantrel::report {

Result<AllowlistFormat> ParseAllowlistFormat(std::string_view name) {
  if (name == "names") return AllowlistFormat::kNames;
  if (name == "nft") return AllowlistFormat::kNft;
  return Fail(MakeError(ErrorCode::kInvalidArgument, "unknown allowlist format"));
}

std::string FormatAllowlist(const std::vector<Contact>&, const AllowlistOptions&) { return {}; }

Status WriteAllowlistFile(const std::string&, const std::vector<Contact>&,
                          const AllowlistOptions&) {
  return Ok();
}

Result<Allowlist> Allowlist::Parse(std::string_view, std::string_view) { return Allowlist(); }

Result<Allowlist> Allowlist::Load(const std::string&) { return Allowlist(); }

bool Allowlist::Allows(const Contact&) const { return false; }

std::vector<std::string> CheckAllowlist(const Allowlist&, const std::vector<Contact>&) {
  return {};
}

}  // namespace vantrel::report
