#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/encoder_transform.hpp"
#include "platform/media/media_error.hpp"

namespace media_test {

using namespace platform::media;

// Drives an encoder transform the way the helper does: one thread waits for the transform's
// events without holding the lock, every call into the transform is made under one mutex,
// and an input goes in only against a need_input event.
class EncoderDriver {
 public:
  explicit EncoderDriver(EncoderTransform& transform)
      : transform_(transform), events_(transform.events()) {
    thread_ = std::thread([this] { run(); });
  }
  ~EncoderDriver() {
    if (thread_.joinable()) {
      events_->shutdown();
      thread_.join();
    }
  }

  Result<void> start() {
    std::lock_guard lock(mutex_);
    for (auto message : {TransformMessage::begin_streaming, TransformMessage::start_of_stream}) {
      if (auto sent = transform_.process_message(message); !sent) return sent;
    }
    return {};
  }

  // Waits for a request for input, then hands the sample over.
  Result<void> submit(InputSample sample, bool keyframe = false) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return credits_ > 0 || ended_; })) {
      return fail("no request for input arrived");
    }
    if (ended_) return fail("the event thread ended: " + error_.value_or(Error{}).message);
    --credits_;
    if (keyframe) {
      auto forced = transform_.set_codec_value(CodecProperty::force_keyframe, true);
      if (!forced) return forced;
    }
    return transform_.process_input(std::move(sample));
  }

  // Sends end of stream and drain and waits until the event thread has seen the drain end.
  Result<void> drain() {
    {
      std::lock_guard lock(mutex_);
      for (auto message : {TransformMessage::end_of_stream, TransformMessage::drain}) {
        if (auto sent = transform_.process_message(message); !sent) return sent;
      }
    }
    thread_.join();
    if (error_) return std::unexpected(*error_);
    if (!drained_) return fail("the drain did not complete");
    return {};
  }

  std::vector<OutputSample> outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }

 private:
  void run() {
    while (true) {
      Result<MediaEvent> event = events_->get_event();
      std::lock_guard lock(mutex_);
      if (!event || !event->status) {
        error_ = event ? event->status.error() : event.error();
        break;
      }
      if (event->type == MediaEventType::need_input) {
        ++credits_;
      } else if (event->type == MediaEventType::have_output) {
        auto output = transform_.process_output(std::nullopt);
        if (!output) {
          error_ = output.error();
          break;
        }
        if (output->status == ProcessOutput::Status::sample && output->sample) {
          outputs_.push_back(std::move(*output->sample));
        }
      } else if (event->type == MediaEventType::drain_complete) {
        drained_ = true;
        break;
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  EncoderTransform& transform_;
  std::shared_ptr<MediaEventQueue> events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int credits_ = 0;
  bool drained_ = false;
  bool ended_ = false;
  std::optional<Error> error_;
  std::vector<OutputSample> outputs_;
  std::thread thread_;
};

// Start offsets of the NAL units of an Annex B access unit and their types.
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& data) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

}  // namespace media_test
