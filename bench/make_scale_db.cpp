// make_scale_db PATH ROWS: a long-kept inventory of ROWS usage rows (bench/scale_db.h) for the
// shell benchmarks that run the real binary against it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/scale_db.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_scale_db PATH ROWS\n");
    return 2;
  }
  const long long rows = std::atoll(argv[2]);
  if (rows <= 0) {
    std::fprintf(stderr, "make_scale_db: ROWS must be a positive number\n");
    return 2;
  }
  if (const auto st = vantrel::bench::MakeScaleDb(argv[1], rows); !st) {
    std::fprintf(stderr, "make_scale_db: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
