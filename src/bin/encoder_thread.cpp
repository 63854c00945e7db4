#include "src/bin/encoder_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace app {

namespace {

void name_thread(std::thread& thread, const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

Result<EncoderThread> EncoderThread::start(std::string name,
                                           std::shared_ptr<SharedEncoderState> state,
                                           std::shared_ptr<std::condition_variable> changed,
                                           Loop loop) {
  std::promise<Result<void>> promise;
  std::future<Result<void>> result = promise.get_future();
  try {
    std::thread thread([state = std::move(state),
                        changed = std::move(changed), loop = std::move(loop),
                        promise = std::move(promise)]() mutable {
      try {
        Result<void> outcome = loop(*state, *changed);
        record_thread_error(*state, *changed, outcome);
        // The thread's shares go before the joiner learns the result.
        state.reset();
        changed.reset();
        promise.set_value(std::move(outcome));
      } catch (...) {
        // The lock, if it was held, is marked broken by now; wake the other thread so that it
        // sees the mark.
        changed->notify_all();
        state.reset();
        changed.reset();
        promise.set_exception(std::current_exception());
      }
    });
    // Named from here, so the name is in place once start returns.
    name_thread(thread, name);
    return EncoderThread(std::move(thread), std::move(result));
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
}

EncoderThread::~EncoderThread() {
  // An owner that neither joined nor detached lets the thread run on rather than terminate.
  if (thread_.joinable()) thread_.detach();
}

Result<void> EncoderThread::join(std::string_view fault_text) {
  if (thread_.joinable()) thread_.join();
  try {
    return result_.get();
  } catch (...) {
    return fail(std::string(fault_text));
  }
}

void EncoderThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace app
