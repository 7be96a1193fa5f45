// PNG output of the panel picture (libpng's simplified API).
#include <png.h>

#include <stdexcept>

#include "atomic_file.hpp"
#include "models/screen.hpp"

namespace vboard {

namespace {

// Converts RGB565 to 8 bits per channel. Example: red 31 gives 248 | 7 = 255, red 16 gives 128 | 4
// = 132.
std::vector<std::uint8_t> rgb888(const Frame& frame) {
  std::vector<std::uint8_t> rgb(Frame::kWidth * Frame::kHeight * 3);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    const unsigned v = frame.pixels[i];
    const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    // widen by repeating the top bits, so full scale stays full scale
    rgb[3 * i] = static_cast<std::uint8_t>(r << 3 | r >> 2);
    rgb[3 * i + 1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
    rgb[3 * i + 2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
  }
  return rgb;
}

png_image rgb_image() {
  png_image image{};
  // libpng's simplified API requires the version field to be set before any call that uses the
  // struct.
  image.version = PNG_IMAGE_VERSION;
  image.width = Frame::kWidth;
  image.height = Frame::kHeight;
  image.format = PNG_FORMAT_RGB;
  return image;
}

}  // namespace

void write_png(const std::string& path, const Frame& frame) {
  const std::vector<std::uint8_t> rgb = rgb888(frame);
  png_image image = rgb_image();
  // The file is committed only after libpng has written it; a failure throws before commit.
  hostfile::AtomicFile file(path);
  if (!png_image_write_to_stdio(&image, file.stream(), 0, rgb.data(), Frame::kWidth * 3, nullptr))
    throw std::runtime_error("cannot write the screenshot " + path + ": " + image.message);
  file.commit();
}

std::vector<std::uint8_t> encode_png(const Frame& frame) {
  const std::vector<std::uint8_t> rgb = rgb888(frame);
  png_image image = rgb_image();
  png_alloc_size_t size = 0;
  // the first call measures, the second writes
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), Frame::kWidth * 3, nullptr)) {
    std::vector<std::uint8_t> png(size);
    if (png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), Frame::kWidth * 3, nullptr)) {
      // Trims the buffer to the size the writing call reports.
      png.resize(size);
      return png;
    }
  }
  throw std::runtime_error(std::string("cannot encode the panel picture as PNG: ") + image.message);
}

}  // namespace vboard
