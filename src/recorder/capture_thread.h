// A capturer running on a thread of its own, handing what it sees to a sink.
#ifndef VANTREL_RECORDER_CAPTURE_THREAD_H_
#define VANTREL_RECORDER_CAPTURE_THREAD_H_

#include <functional>
#include <thread>

#include "base/error.h"
#include "base/stop.h"
#include "collector/capturer.h"

namespace vantrel::recorder {

// Runs `capturer.Run(stop, sink)` on a new thread, then `done` with its result on that thread.
// Every capturer ends soon after its stop fires, so the thread is always joined: by Join, or
// by the destructor, which fires the stop first. The capturer, the stop, the sink and whatever
// `done` touches are borrowed and must outlive this object.
class CaptureThread {
 public:
  CaptureThread(collector::Capturer& capturer, StopCondition& stop, collector::Sink& sink,
                std::function<void(Status)> done)
      : stop_(stop), thread_([&capturer, &stop, &sink, done = std::move(done)] {
          done(capturer.Run(stop, sink));
        }) {}
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  ~CaptureThread() {
    stop_.Stop();
    Join();
  }

  // Waits for the capturer to return (it is not told to stop).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  StopCondition& stop_;
  std::thread thread_;
};

}  // namespace vantrel::recorder

#endif  // VANTREL_RECORDER_CAPTURE_THREAD_H_
