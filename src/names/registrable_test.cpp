#include "names/registrable.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::names {
namespace {

TEST(RegistrableTest, Table) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"mail.example.co.uk", "example.co.uk"},
      {"Mail.Example.COM.", "example.com"},
      {"example.com", "example.com"},
      {" api.sample.org ", "sample.org"},
      // The private-domain section: each user's name is its own registrable domain.
      {"x.github.io", "x.github.io"},
      {"deep.x.github.io", "x.github.io"},
      {"github.io", ""},
      // Wildcard and exception rules (*.kawasaki.jp, !city.kawasaki.jp).
      {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
      {"www.city.kawasaki.jp", "city.kawasaki.jp"},
      // The default rule "*": an unknown top-level label is a public suffix by itself.
      {"foo.localhost", "foo.localhost"},
      {"a.b.unknowntld", "b.unknowntld"},
      {"localhost", ""},
      {"co.uk", ""},
      {"com", ""},
      {"", ""},
      {" . ", ""},
      // Empty labels.
      {"a..example.com", ""},
      {".example.com", ""},
      {"example.com..", ""},
      // Address literals have no registrable domain.
      {"192.0.2.1", ""},
      {"2001:db8::1", ""},
      // libpsl reads C strings: a NUL must not make it answer for the part before it.
      {"x.example.com\0.evil"s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Registrable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vantrel::names
