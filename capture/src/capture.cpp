/*
 * Builds GraphicsCaptureApiError values and renders them as text. Each factory for a carrying kind
 * sets the kind and fills the one optional that matches it, and message and debug switch on the
 * kind, reading that optional. message gives readable text with the inner error's message
 * appended, while debug gives the kind's name with the inner debug form or the quoted handler
 * message.
 */
#include "capture/src/capture.hpp"

namespace capture {

GraphicsCaptureApiError GraphicsCaptureApiError::directx_error(d3d11::Error inner) {
  GraphicsCaptureApiError error(Kind::DirectXError);
  error.directx_.emplace(std::move(inner));
  return error;
}

GraphicsCaptureApiError GraphicsCaptureApiError::graphics_capture_api_error(
    graphics_capture_api::Error inner) {
  GraphicsCaptureApiError error(Kind::GraphicsCaptureApiError);
  error.api_.emplace(std::move(inner));
  return error;
}

// The new-handler and frame-handler kinds share the handler_ slot; only the kind tells them apart.
GraphicsCaptureApiError GraphicsCaptureApiError::new_handler_error(Error inner) {
  GraphicsCaptureApiError error(Kind::NewHandlerError);
  error.handler_.emplace(std::move(inner));
  return error;
}

GraphicsCaptureApiError GraphicsCaptureApiError::frame_handler_error(Error inner) {
  GraphicsCaptureApiError error(Kind::FrameHandlerError);
  error.handler_.emplace(std::move(inner));
  return error;
}

// The carrying cases dereference their optional without a check, so a carrying kind must come from
// its own factory and not from `of`.
std::string GraphicsCaptureApiError::message() const {
  switch (kind_) {
    case Kind::FailedToInitWinRT:
      return "Failed to initialize WinRT";
    case Kind::FailedToCreateDispatcherQueueController:
      return "Failed to create dispatcher queue controller";
    case Kind::FailedToShutdownDispatcherQueue:
      return "Failed to shutdown dispatcher queue";
    case Kind::FailedToSetDispatcherQueueCompletedHandler:
      return "Failed to set dispatcher queue completed handler";
    case Kind::ItemConvertFailed:
      return "Failed to convert item to GraphicsCaptureItem";
    case Kind::DirectXError:
      return "DirectX error: " + directx_->message();
    case Kind::GraphicsCaptureApiError:
      return "Graphics capture error: " + api_->message();
    case Kind::NewHandlerError:
      return "New handler error: " + handler_->message;
    case Kind::FrameHandlerError:
      return "Frame handler error: " + handler_->message;
  }
  // Reached only for a value outside the listed kinds.
  return {};
}

std::string GraphicsCaptureApiError::debug() const {
  switch (kind_) {
    case Kind::FailedToInitWinRT:
      return "FailedToInitWinRT";
    case Kind::FailedToCreateDispatcherQueueController:
      return "FailedToCreateDispatcherQueueController";
    case Kind::FailedToShutdownDispatcherQueue:
      return "FailedToShutdownDispatcherQueue";
    case Kind::FailedToSetDispatcherQueueCompletedHandler:
      return "FailedToSetDispatcherQueueCompletedHandler";
    case Kind::ItemConvertFailed:
      return "ItemConvertFailed";
    case Kind::DirectXError:
      return "DirectXError(" + directx_->debug() + ")";
    case Kind::GraphicsCaptureApiError:
      return "GraphicsCaptureApiError(" + api_->debug() + ")";
    case Kind::NewHandlerError:
      return "NewHandlerError(\"" + handler_->message + "\")";
    case Kind::FrameHandlerError:
      return "FrameHandlerError(\"" + handler_->message + "\")";
  }
  return {};
}

}  // namespace capture
