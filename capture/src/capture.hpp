/*
 * Declares the error for a whole capture: a kind plus at most one inner error, which only the
 * static factories can build because the constructor is private.
 */
#pragma once

#include <optional>
#include <string>

#include "capture/src/d3d11.hpp"
#include "capture/src/graphics_capture_api_error.hpp"
#include "src/error.hpp"

namespace capture {

// Why a whole capture (GraphicsCaptureApiHandler::start) failed. Handler errors are the
// program's general Error.
class GraphicsCaptureApiError {
 public:
  enum class Kind {
    FailedToInitWinRT,
    FailedToCreateDispatcherQueueController,
    FailedToShutdownDispatcherQueue,
    FailedToSetDispatcherQueueCompletedHandler,
    ItemConvertFailed,
    DirectXError,
    GraphicsCaptureApiError,
    NewHandlerError,
    FrameHandlerError,
  };

  // Meant for the payload-free kinds; message and debug read the payload of the carrying kinds.
  static GraphicsCaptureApiError of(Kind kind) { return GraphicsCaptureApiError(kind); }
  static GraphicsCaptureApiError directx_error(d3d11::Error inner);
  static GraphicsCaptureApiError graphics_capture_api_error(graphics_capture_api::Error inner);
  static GraphicsCaptureApiError new_handler_error(Error inner);
  static GraphicsCaptureApiError frame_handler_error(Error inner);

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;
  // The general error the program prints.
  Error to_error() const { return Error{message(), std::nullopt}; }

 private:
  explicit GraphicsCaptureApiError(Kind kind) : kind_(kind) {}
  Kind kind_;
  // Only the optional that matches kind_ is filled.
  std::optional<d3d11::Error> directx_;
  std::optional<graphics_capture_api::Error> api_;
  std::optional<Error> handler_;
};

}  // namespace capture
