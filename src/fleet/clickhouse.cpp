#include "fleet/clickhouse.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/strings.h"

namespace vantrel::fleet {
namespace {

Error Usage(std::string message) { return Error(std::move(message), ErrorCode::kInvalidArgument); }

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One part of a parsed URL, URL-decoded; empty when the URL has none.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = CURLU_URLDECODE) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The password kept in `path`: its first line. The file must be the caller's and unreadable
// to anyone else, as ssh demands of a private key.
Result<std::string> ReadPasswordFile(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return Fail(Error::FromErrno(errno, "password file " + Quote(path)));
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno(errno, "password file"));
  if (!S_ISREG(st.st_mode)) return Fail(Usage("password file " + Quote(path) + " is not a file"));
  if (st.st_uid != ::geteuid()) {
    return Fail(Usage("password file " + Quote(path) + " belongs to another user"));
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(Usage("password file " + Quote(path) +
                      " can be read by others (chmod 600 it)"));
  }
  std::string text;
  char buf[4096];
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno(errno, "password file " + Quote(path)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  return text;
}

// The exception code an error answer starts with ("Code: 27, ..." or "Code: 27. ..."); -1
// when it starts otherwise.
int ServerCode(std::string_view body) {
  constexpr std::string_view kPrefix = "Code: ";
  if (!body.starts_with(kPrefix)) return -1;
  body.remove_prefix(kPrefix.size());
  int code = -1;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), code);
  return ec == std::errc() ? code : -1;
}

// ClickHouse's error codes for a login it refuses (old and current releases).
bool IsLoginCode(int code) {
  for (const int login : {192, 193, 194, 195, 516}) {
    if (code == login) return true;
  }
  return false;
}

// What a failed statement's exception code says about it: the rows sent could not be read as
// their columns' types (a parse error, a value out of range), or a table or database is missing.
ErrorCode CodeOf(int code) {
  // CANNOT_PARSE_TEXT, CANNOT_PARSE_ESCAPE_SEQUENCE, CANNOT_PARSE_QUOTED_STRING,
  // CANNOT_PARSE_INPUT_ASSERTION_FAILED, ATTEMPT_TO_READ_AFTER_EOF, CANNOT_READ_ALL_DATA,
  // CANNOT_PARSE_DATE, CANNOT_PARSE_DATETIME, TYPE_MISMATCH, ARGUMENT_OUT_OF_BOUND,
  // CANNOT_CONVERT_TYPE, CANNOT_PARSE_NUMBER, INCORRECT_DATA, TOO_LARGE_STRING_SIZE,
  // VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE, CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN.
  for (const int data : {6, 25, 26, 27, 32, 33, 38, 41, 53, 69, 70, 72, 117, 131, 321, 349}) {
    if (code == data) return ErrorCode::kInvalidArgument;
  }
  if (code == 60 || code == 81) return ErrorCode::kNotFound;  // UNKNOWN_TABLE, UNKNOWN_DATABASE
  return ErrorCode::kUnknown;
}

// The server's exception in one line: "Code: N, e.displayText() = DB::Exception: text,
// e.what() = ..." (older) or "Code: N. DB::Exception: text. (NAME) (version ...)" (newer).
std::string ExceptionText(std::string_view body) {
  std::string_view line = TrimSpace(body.substr(0, body.find('\n')));
  if (const auto at = line.find("DB::Exception: "); at != std::string_view::npos) {
    line.remove_prefix(at + 15);
  }
  for (const std::string_view tail : {", e.what() = ", " (version "}) {
    if (const auto at = line.find(tail); at != std::string_view::npos) line = line.substr(0, at);
  }
  if (line.size() > 400) line = line.substr(0, 400);
  return EscapeForTerminal(line);
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // A bounded answer: statements here return small results or stream their own.
  if (body->size() > (std::size_t{256} << 20)) return 0;
  body->append(data, size * count);
  return size * count;
}

// libcurl's progress callback: a non-zero answer ends the transfer.
int Progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(abort))() ? 1 : 0;
}

Error Aborted(const Target& target) {
  return Error("the request to ClickHouse at " + target.Display() + " was given up",
               ErrorCode::kTimeout);
}

}  // namespace

std::string Target::Display() const {
  std::string out = base;
  if (!user.empty()) {
    const auto at = out.find("://");
    if (at != std::string::npos) out.insert(at + 3, user + "@");
  }
  return out + database;
}

Result<Target> ResolveTarget(TargetSources sources) {
  if (sources.url.empty()) {
    if (const char* env = std::getenv(std::string(kURLEnv).c_str()); env != nullptr && *env) {
      sources.url = env;
      sources.url_from_command_line = false;
    }
  }
  if (sources.url.empty()) {
    return Fail(Usage("no ClickHouse URL (give one, or set " + std::string(kURLEnv) + ")"));
  }
  InitCurlOnce();
  const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (curl_url_set(url.get(), CURLUPART_URL, sources.url.c_str(), 0) != CURLUE_OK) {
    return Fail(Usage("not a URL: " + Quote(sources.url)));
  }
  Target target;
  const std::string scheme = ToLowerASCII(Part(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return Fail(Usage("ClickHouse URL must start with http:// or https://, not " +
                      Quote(scheme + "://")));
  }
  const std::string host = Part(url.get(), CURLUPART_HOST, 0);
  const std::string port = Part(url.get(), CURLUPART_PORT);
  target.base = scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/";
  std::string path = Part(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.find('/') != std::string::npos) {
    return Fail(Usage("ClickHouse URL path must be a database name, not " + Quote(path)));
  }
  target.database = path.empty() ? "default" : path;
  target.user = Part(url.get(), CURLUPART_USER);
  const std::string url_password = Part(url.get(), CURLUPART_PASSWORD);
  if (!url_password.empty()) {
    if (sources.url_from_command_line) {
      return Fail(Usage("a password in the URL shows in every user's ps: put it in " +
                        std::string(kPasswordEnv) + ", in --password-file, or the whole URL in " +
                        std::string(kURLEnv)));
    }
    target.password = url_password;
  }
  if (!sources.password_file.empty()) {
    target.password = TRY(ReadPasswordFile(sources.password_file));
  } else if (const char* env = std::getenv(std::string(kPasswordEnv).c_str());
             env != nullptr && target.password.empty()) {
    target.password = env;
  }
  return target;
}

ClickHouse::ClickHouse(Target target, std::chrono::seconds timeout)
    : target_(std::move(target)), timeout_(timeout) {
  InitCurlOnce();
  curl_ = curl_easy_init();
}

ClickHouse::~ClickHouse() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<std::string> ClickHouse::Send(std::string_view sql, std::string_view body) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return Fail(Error("libcurl could not start", ErrorCode::kIO));
  if (abort_ && abort_()) return Fail(Aborted(target_));
  curl_easy_reset(curl);
  // The statement goes in the query string when rows follow in the body, else in the body.
  std::string url = target_.base + "?database=";
  char* db = curl_easy_escape(curl, target_.database.c_str(), 0);
  url += db;
  curl_free(db);
  std::string payload;
  if (body.empty()) {
    payload = sql;
  } else {
    char* query = curl_easy_escape(curl, sql.data(), static_cast<int>(sql.size()));
    url += "&query=";
    url += query;
    curl_free(query);
  }
  const std::string_view send = body.empty() ? std::string_view(payload) : body;
  std::string answer;
  char curl_error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, send.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (abort_) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (!target_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, target_.ca_file.c_str());
  if (!target_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, target_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, target_.password.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  // Nothing of the login stays in the handle between calls.
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Aborted(target_));
  if (rc != CURLE_OK) {
    const std::string why = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc);
    return Fail(Error("cannot reach ClickHouse at " + target_.Display() + ": " + why,
                      ErrorCode::kIO));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return answer;
  const int code = ServerCode(answer);
  if (status == 401 || status == 403 || IsLoginCode(code)) {
    return Fail(Error("ClickHouse at " + target_.Display() + " refused the login" +
                          (target_.user.empty() ? "" : " of user " + Quote(target_.user)) +
                          ": wrong user or password",
                      ErrorCode::kPermission));
  }
  return Fail(Error(fmt::format("ClickHouse at {} answered {}: {}", target_.Display(), status,
                                ExceptionText(answer)),
                    CodeOf(code)));
}

std::string SqlString(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace vantrel::fleet
