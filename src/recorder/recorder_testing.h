// Test fakes for the recorder's seams.
#ifndef VANTREL_RECORDER_RECORDER_TESTING_H_
#define VANTREL_RECORDER_RECORDER_TESTING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "identity/resolver.h"
#include "model/model.h"
#include "model/model_testing.h"
#include "recorder/clock.h"
#include "recorder/recorder.h"

namespace vantrel::recorder::testing {

// A clock that stands still until told to move.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() const override { return now_.load(); }
  void Advance(std::chrono::system_clock::duration by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

// The application at `path` (an empty one: named `name`), run as process `name` from `path`.
inline identity::Resolved ResolvedAs(std::string name, std::string path) {
  identity::Resolved r;
  r.app.name = name;
  r.app.exe_path = path;
  r.app.platform = "linux";
  r.process_name = std::move(name);
  r.process_exe = std::move(path);
  return r;
}

// Names every process after its recorded name and path, as a replay does.
class NameRules final : public identity::IdentityRules {
 public:
  identity::Resolved Resolve(std::int32_t, std::string name, std::string path,
                             std::string) override {
    identity::Resolved r;
    r.app.name = name;
    r.app.platform = "linux";
    r.process_name = std::move(name);
    r.process_exe = std::move(path);
    return r;
  }
};

// Resolvers over NameRules.
inline ResolverFactory NameResolvers() {
  return [] { return std::make_unique<identity::Resolver>(std::make_unique<NameRules>()); };
}

// A TCP flow to `ip`:443 of the process named `process`, with the server name `domain` (none
// when empty). One PID per name: a resolver answers a PID once.
inline model::Flow NamedFlow(std::string process, std::string ip, std::string domain) {
  model::Flow f;
  f.pid = static_cast<std::int32_t>(std::hash<std::string>()(process) % 30000) + 1;
  f.process_name = std::move(process);
  if (!ip.empty()) f.remote_ip = model::testing::Ip(ip);
  f.remote_port = 443;
  f.proto = model::Transport::kTCP;
  f.domain = std::move(domain);
  f.attribution = f.domain.empty() ? model::Attribution::kNone : model::Attribution::kDirectSni;
  return f;
}

}  // namespace vantrel::recorder::testing

#endif  // VANTREL_RECORDER_RECORDER_TESTING_H_
