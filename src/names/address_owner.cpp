/*
 * Answers who runs an address from memory-mapped MaxMind-format files. Find lists candidate files,
 * Open or OpenReadable maps them into files_ in the given order, and Lookup asks them in that
 * order, an earlier file winning each fact, so the order of the list is part of the result. A
 * fingerprint of the same list is stored at opening, so a caller can later notice a changed file
 * and open a new set.
 */
#include "names/address_owner.h"

#include <fmt/format.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/strings.h"

namespace vantrel::names {

// Owns one mapping. MMDB_close may run only on a database that MMDB_open accepted, so `open` is
// set after success and a File dropped on the error path closes nothing.
struct AddressOwners::File {
  MMDB_s db{};
  bool open = false;
  ~File() {
    if (open) MMDB_close(&db);
  }
};

namespace {

// The text at `path` of the entry, when it is a UTF-8 string.
bool TextAt(MMDB_entry_s& entry, std::string& out, const char* first, const char* second) {
  MMDB_entry_data_s data{};
  const int status = second == nullptr ? MMDB_get_value(&entry, &data, first, nullptr)
                                       : MMDB_get_value(&entry, &data, first, second, nullptr);
  // `out` is written only on success, which lets a caller try a second key with the same string.
  if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return false;
  }
  // The library's strings point into the mapped file without a terminating zero, so the length
  // must be passed.
  out.assign(data.utf8_string, data.data_size);
  return true;
}

// The AS number of the entry, whatever unsigned width the file stores it in.
std::int64_t NumberAt(MMDB_entry_s& entry, const char* key) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&entry, &data, key, nullptr) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return static_cast<std::int64_t>(data.uint64);
    case MMDB_DATA_TYPE_INT32:
      // A negative number becomes 0, which means unknown.
      return std::max(data.int32, 0);
    default:
      return 0;
  }
}

}  // namespace

// Defined here because File is incomplete in the header and unique_ptr needs the whole type to
// destroy it.
AddressOwners::AddressOwners() = default;
AddressOwners::AddressOwners(AddressOwners&&) noexcept = default;
AddressOwners& AddressOwners::operator=(AddressOwners&&) noexcept = default;
AddressOwners::~AddressOwners() = default;

Result<AddressOwners> AddressOwners::Open(std::span<const std::string> files) {
  AddressOwners owners;
  for (const std::string& path : files) {
    auto file = std::make_unique<File>();
    // libmaxminddb's reason for a file it cannot open says nothing of why: the system's does.
    struct stat st {};
    // A failed stat skips MMDB_open and leaves its cause in errno for the message below.
    const int status = ::stat(path.c_str(), &st) != 0
                           ? MMDB_FILE_OPEN_ERROR
                           : MMDB_open(path.c_str(), MMDB_MODE_MMAP, &file->db);
    if (status != MMDB_SUCCESS) {
      const std::string reason = status == MMDB_FILE_OPEN_ERROR && errno != 0
                                     ? std::strerror(errno)
                                     : MMDB_strerror(status);
      return Fail(MakeError(ErrorCode::kInvalidArgument, "open geoip database {}: {}", Quote(path),
                            reason));
    }
    file->open = true;
    owners.files_.push_back(std::move(file));
  }
  owners.fingerprint_ = FingerprintOf(files);
  return owners;
}

AddressOwners AddressOwners::OpenReadable(std::span<const std::string> files,
                                          std::vector<Error>& skipped) {
  AddressOwners owners;
  for (const std::string& path : files) {
    // Opened one at a time, so that a bad file does not discard the good ones.
    auto one = Open(std::span<const std::string>(&path, 1));
    if (!one) {
      skipped.push_back(std::move(one).error());
      continue;
    }
    for (auto& file : one->files_) owners.files_.push_back(std::move(file));
  }
  owners.fingerprint_ = FingerprintOf(files);
  return owners;
}

std::vector<std::string> AddressOwners::Find(std::span<const std::string_view> dirs) {
  std::vector<std::string> found;
  for (const std::string_view dir : dirs) {
    std::vector<std::string> here;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".mmdb" && it->is_regular_file(ec)) {
        here.push_back(it->path().string());
      }
    }
    // Directory order is unspecified. Sorting each folder by itself keeps the order of `dirs` and
    // makes the winning file predictable.
    std::sort(here.begin(), here.end());
    found.insert(found.end(), here.begin(), here.end());
  }
  return found;
}

// Gives one line per file, in list order. A missing file has a line too, so its appearing later
// changes the text. The inode and the nanoseconds can reveal a replacement of equal size.
std::string AddressOwners::FingerprintOf(std::span<const std::string> files) {
  std::string print;
  for (const std::string& path : files) {
    // The absolute path, so that the same file named from another folder is the same file.
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec) absolute = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      print += fmt::format("{}|missing\n", absolute);
      continue;
    }
    print += fmt::format("{}|{}|{}|{}|{}.{}\n", absolute, st.st_dev, st.st_ino, st.st_size,
                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return print;
}

AddressOwner AddressOwners::Lookup(const model::IPAddress& ip) const {
  AddressOwner owner;
  if (files_.empty()) return owner;
  sockaddr_storage storage{};
  if (ip.HasIPv4Form()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    // The IPv4 address sits in the last four of the 16 bytes.
    std::memcpy(&v4->sin_addr, ip.bytes.data() + 12, 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
  }
  for (const auto& file : files_) {
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s found =
        MMDB_lookup_sockaddr(&file->db, reinterpret_cast<const sockaddr*>(&storage), &error);
    // An error concerns this file alone, such as an IPv6 address asked of an IPv4-only file; the
    // others are still asked.
    if (error != MMDB_SUCCESS || !found.found_entry) continue;
    if (owner.asn == 0) owner.asn = NumberAt(found.entry, "autonomous_system_number");
    if (owner.as_org.empty())
      TextAt(found.entry, owner.as_org, "autonomous_system_organization", nullptr);
    // The registered country is a fallback within one file, so an earlier file's registered
    // country wins over a later file's country.
    if (owner.country_code.empty() &&
        !TextAt(found.entry, owner.country_code, "country", "iso_code")) {
      TextAt(found.entry, owner.country_code, "registered_country", "iso_code");
    }
    if (owner.asn != 0 && !owner.as_org.empty() && !owner.country_code.empty()) break;
  }
  return owner;
}

}  // namespace vantrel::names
