// Hashing of composite keys for the unordered tables (flows, socket owners, reassembly, the
// DNS cache): a key's fields are folded in one after another with HashMix. Not for anything an
// attacker must not be able to collide on purpose beyond slowing one table down.
//
// Header only and free of <expected>: the fuzz targets (built with clang) reach it.
#ifndef VANTREL_BASE_HASH_H_
#define VANTREL_BASE_HASH_H_

#include <cstddef>
#include <cstdint>

namespace vantrel {

// The finaliser of splitmix64: every input bit reaches every output bit.
constexpr std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The hash `seed` with `value` folded in. Order matters: HashMix(HashMix(s, a), b) differs from
// HashMix(HashMix(s, b), a).
constexpr std::size_t HashMix(std::size_t seed, std::uint64_t value) {
  return static_cast<std::size_t>(Mix64(seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6))));
}

}  // namespace vantrel

#endif  // VANTREL_BASE_HASH_H_
