// A small HTTP/1.1 client for the tests of the dashboard's server: one request on a fresh
// loopback connection, the answer read up to the server's close.
#ifndef VANTREL_WEB_WEB_TESTING_H_
#define VANTREL_WEB_WEB_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/fd.h"

namespace vantrel::web::testing {

struct Answer {
  int status = 0;  // 0 when no answer came
  std::map<std::string, std::string> headers;
  std::string body;  // without the chunked framing

  // The header's value, or empty when it is absent.
  std::string H(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

// The body of a chunked answer without its framing; "<bad framing>" when it is malformed or
// cut short (a stream broken off has no last chunk).
inline std::string Unchunk(std::string rest) {
  std::string body;
  while (true) {
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string::npos || eol == 0) return "<bad framing>";
    const std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
    if (size == 0) return rest.substr(eol) == "\r\n\r\n" ? body : "<bad framing>";
    if (rest.size() < eol + 2 + size + 2) return "<bad framing>";
    body += rest.substr(eol + 2, size);
    rest = rest.substr(eol + 2 + size + 2);
  }
}

// Sends `head` (request line and headers, without the final blank line) with
// "Connection: close" on a fresh connection to 127.0.0.1:`port`, and reads the answer.
inline Answer Fetch(int port, const std::string& head) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Answer a;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return a;
  const std::string request = head + "\r\nConnection: close\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return a;
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd.Get(), buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  a.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(": ");
    a.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  a.body = raw.substr(end + 4);
  if (a.headers["Transfer-Encoding"] == "chunked") a.body = Unchunk(a.body);
  return a;
}

// GET `target` with Host: 127.0.0.1 and the `extra` header lines (each ending in CRLF).
inline Answer Get(int port, const std::string& target, const std::string& extra = "") {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  head.resize(head.size() - 2);  // Fetch ends the head itself
  return Fetch(port, head);
}

}  // namespace vantrel::web::testing

#endif  // VANTREL_WEB_WEB_TESTING_H_
