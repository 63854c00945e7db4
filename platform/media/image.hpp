#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "src/error.hpp"

namespace platform::media {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Pixels; right and bottom are exclusive.
struct Rect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t width() const { return right > left ? right - left : 0; }
  std::uint32_t height() const { return bottom > top ? bottom - top : 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Rows start on this boundary so that the SIMD paths of the converter and the encoder see
// aligned loads.
inline constexpr std::size_t plane_alignment = 64;

// A 64-byte aligned block of bytes that never moves while it lives.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(std::size_t size);
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  AlignedBytes(AlignedBytes&& other) noexcept { *this = std::move(other); }
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    // The vector's buffer moves with it, so the aligned pointer stays valid.
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Borrowed BGRA pixels (byte order B, G, R, A), such as a captured frame in shared memory.
struct BgraView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;  // bytes per row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An owned BGRA picture with aligned rows.
class BgraFrame {
 public:
  static Result<BgraFrame> create(Size size);
  Size size() const { return size_; }
  std::size_t stride() const { return stride_; }
  std::uint8_t* row(std::uint32_t y) { return bytes_.data() + y * stride_; }
  const std::uint8_t* row(std::uint32_t y) const { return bytes_.data() + y * stride_; }
  BgraView view() const { return {bytes_.data(), stride_, size_.width, size_.height}; }

 private:
  Size size_;
  std::size_t stride_ = 0;
  AlignedBytes bytes_;
};

// The storage of one NV12 picture: a luma plane and an interleaved U/V plane of half height.
class Nv12Image {
 public:
  static Result<std::shared_ptr<Nv12Image>> create(Size size);
  Size size() const { return size_; }
  std::size_t y_stride() const { return y_stride_; }
  std::size_t uv_stride() const { return uv_stride_; }
  std::uint8_t* y() { return y_; }
  std::uint8_t* uv() { return uv_; }
  const std::uint8_t* y() const { return y_; }
  const std::uint8_t* uv() const { return uv_; }

 private:
  Size size_;
  std::size_t y_stride_ = 0;
  std::size_t uv_stride_ = 0;
  AlignedBytes bytes_;
  std::uint8_t* y_ = nullptr;
  std::uint8_t* uv_ = nullptr;
};

// One pooled NV12 surface. It has a single owner (the pool, then the frame on its way through
// the encoder); an input sample keeps a shared reference to the pixels so that they stay valid
// while the encoder reads them.
class Nv12Surface {
 public:
  static Result<Nv12Surface> create(Size size);
  Size size() const { return image_->size(); }
  Nv12Image& image() { return *image_; }
  const Nv12Image& image() const { return *image_; }
  std::shared_ptr<const Nv12Image> share() const { return image_; }

 private:
  explicit Nv12Surface(std::shared_ptr<Nv12Image> image) : image_(std::move(image)) {}
  std::shared_ptr<Nv12Image> image_;
};

}  // namespace platform::media
