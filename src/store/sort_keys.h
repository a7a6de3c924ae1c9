// The sort keys of a usage row (name_key, group_key in schema.sql), as SQL: the dashboard pages
// an application's destinations by them through an index. A key is '0' and the name in lower
// case (ASCII only, as COLLATE NOCASE compares), or '1' for no name, so that named rows come
// first and the text order of the keys is the order shown. The schema's triggers spell the
// same expressions.
#ifndef VANTREL_STORE_SORT_KEYS_H_
#define VANTREL_STORE_SORT_KEYS_H_

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vantrel::store {

// The key of a name given as the SQL expression `name` (NULL or empty: none).
inline std::string SortKeySql(std::string_view name) {
  return fmt::format("(CASE WHEN COALESCE({0}, '') = '' THEN '1' ELSE '0' || lower({0}) END)",
                     name);
}

// The name and group keys of the domain whose id is the SQL expression `domain_id` (NULL: no
// domain), looked up in the domain table.
inline std::string NameKeyOfDomainSql(std::string_view domain_id) {
  return fmt::format("COALESCE((SELECT {} FROM domain WHERE domain_id = {}), '1')",
                     SortKeySql("fqdn"), domain_id);
}
inline std::string GroupKeyOfDomainSql(std::string_view domain_id) {
  return fmt::format("COALESCE((SELECT {} FROM domain WHERE domain_id = {}), '1')",
                     SortKeySql("registrable_domain"), domain_id);
}

}  // namespace vantrel::store

#endif  // VANTREL_STORE_SORT_KEYS_H_
