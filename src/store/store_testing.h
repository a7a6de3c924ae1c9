// Small helpers shared by the store's tests: a temporary folder, and queries whose rows come
// back as text, one "a|b|c" line per row with NULL shown as "NULL", and raw writes.
#ifndef VANTREL_STORE_STORE_TESTING_H_
#define VANTREL_STORE_STORE_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/activity.h"
#include "store/ingest.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Rows of `sql` on the store's connection; must not be called while an Ingest is open.
inline std::vector<std::string> Rows(Store& store, std::string_view sql) {
  const Conn conn = store.Acquire();
  auto stmt = Statement::Prepare(conn.Db(), sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().Message();
  std::vector<std::string> rows;
  if (!stmt) return rows;
  while (true) {
    auto more = stmt->Step();
    EXPECT_TRUE(more.has_value()) << more.error().Message();
    if (!more || !*more) break;
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt->Get()); ++i) {
      if (i > 0) line += "|";
      line += stmt->ColumnIsNull(i) ? "NULL" : stmt->ColumnText(i);
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// The one value of a one-row, one-column query.
inline std::string Scalar(Store& store, std::string_view sql) {
  const auto rows = Rows(store, sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? std::string() : rows.front();
}

// The process "curl" of the application "curl", written in `in`.
inline std::int64_t CurlProcess(Ingest& in) {
  const std::int64_t app = in.UpsertApplication(model::App{.name = "curl",
                                                           .bundle_id = "",
                                                           .vendor = "",
                                                           .exe_path = "",
                                                           .signature_id = "",
                                                           .platform = "linux",
                                                           .claimed_id = ""})
                               .value();
  return in.UpsertProcess(app, "curl", "", "").value();
}

// Runs `sql` on the store's connection as a writer outside the rollup does: the
// per-application sums of what it wrote are made again through the store's code
// (RecountAllActivity), so that fixtures written row by row read as the rollup's would.
inline void MustExec(Store& store, const char* sql) {
  const Conn conn = store.Acquire();
  auto st = Exec(conn.Db(), sql);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  if (sqlite3_db_readonly(conn.Db(), "main") == 1) return;
  // A test that dropped a table of the sums or of their rows has no sums to keep.
  for (const char* table :
       {"app_usage_totals", "app_day_activity", "app_endpoint_usage", "app_endpoint_daily"}) {
    auto has = HasTable(conn.Db(), table);
    ASSERT_TRUE(has.has_value()) << has.error().Message();
    if (!*has) return;
  }
  st = RecountAllActivity(conn.Db());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace vantrel::store::testing

#endif  // VANTREL_STORE_STORE_TESTING_H_
