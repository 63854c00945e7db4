#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "src/bin/encoder_state.hpp"
#include "src/error.hpp"

namespace app {

// One of the two threads that drive the encoder. Its loop's failure is reported and recorded in
// the shared state; the loop's result, or an unexpected fault, reaches whoever joins it.
class EncoderThread {
 public:
  using Loop = std::function<Result<void>(SharedEncoderState&, std::condition_variable&)>;

  // Fails with the system's text when no thread can be started.
  static Result<EncoderThread> start(std::string name, std::shared_ptr<SharedEncoderState> state,
                                     std::shared_ptr<std::condition_variable> changed, Loop loop);

  EncoderThread(EncoderThread&&) noexcept = default;
  EncoderThread& operator=(EncoderThread&&) noexcept = default;
  ~EncoderThread();

  // Waits for the thread; a fault instead of a result fails with `fault_text`.
  Result<void> join(std::string_view fault_text);
  // Lets the thread run on by itself.
  void detach();

 private:
  EncoderThread(std::thread thread, std::future<Result<void>> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}

  std::thread thread_;
  std::future<Result<void>> result_;
};

}  // namespace app
