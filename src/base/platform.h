// The operating system and processor the program was built for, in the usual short words.
#ifndef VANTREL_BASE_PLATFORM_H_
#define VANTREL_BASE_PLATFORM_H_

#include <string_view>

namespace vantrel {

#if defined(__APPLE__)
// The branches are tried in order and the last catches every other system, so the constant is
// defined on any target and its users need no #ifdef.
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kBuildOS = "freebsd";
#else
inline constexpr std::string_view kBuildOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kBuildArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// The width is tested too because __riscv is also defined on 32-bit targets, which end up as
// "unknown".
inline constexpr std::string_view kBuildArch = "riscv64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

// The compiler that built the program, e.g. "g++ 12.2.0" or "clang 14.0.6".
#if defined(__clang__)
#define VANTREL_STR2(x) #x
// Two steps, because # takes its argument unexpanded: VANTREL_STR2(__clang_major__) alone gives
// "__clang_major__", while the extra call expands it first, to "14" for instance.
#define VANTREL_STR(x) VANTREL_STR2(x)
// Adjacent literals join into one. Clang is tested before __GNUC__ because it commonly defines
// that as well.
inline constexpr std::string_view kCompiler =
    "clang " VANTREL_STR(__clang_major__) "." VANTREL_STR(__clang_minor__) "." VANTREL_STR(__clang_patchlevel__);
#undef VANTREL_STR
#undef VANTREL_STR2
#elif defined(__GNUC__)
inline constexpr std::string_view kCompiler = "g++ " __VERSION__;
#else
inline constexpr std::string_view kCompiler = "unknown";
#endif

}  // namespace vantrel

#endif  // VANTREL_BASE_PLATFORM_H_
