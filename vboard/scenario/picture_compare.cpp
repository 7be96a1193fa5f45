/*
 * Compares the panel's current frame with a reference PNG. Both pictures are decoded to 8-bit RGB
 * through libpng's simplified API and then checked pixel by pixel. If the sizes differ, or any
 * pixel differs, the panel's picture is written beside the reference. A red-on-dimmed diff picture
 * is also written when the sizes agree. Each file is encoded in memory and handed to
 * hostfile::write_atomically.
 */
#include "scenario/picture_compare.hpp"

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "atomic_file.hpp"

namespace vboard::scenario {

namespace {

// A decoded picture: bytes holds width * height * 3 values, so pixel i starts at bytes[3 * i].
struct Rgb {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> bytes;  // 3 a pixel, row by row
};

// Any PNG as 8-bit RGB; nullopt with `why` set when it cannot be read.
std::optional<Rgb> decode(const void* data, std::size_t size, std::string& why) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    why = image.message;
    return std::nullopt;
  }
  // Asking for PNG_FORMAT_RGB makes libpng convert any input, such as gray, palette or alpha, to
  // three bytes a pixel, so both pictures compare in one layout.
  image.format = PNG_FORMAT_RGB;
  Rgb rgb{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, rgb.bytes.data(), 0, nullptr)) {
    why = image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return rgb;
}

void write(const std::string& path, const Rgb& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = rgb.width;
  image.height = rgb.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the encoded size; the second fills a buffer
  // of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.bytes.data(), 0, nullptr))
    throw std::runtime_error("cannot encode " + path + ": " + image.message);
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.bytes.data(), 0, nullptr))
    throw std::runtime_error("cannot encode " + path + ": " + image.message);
  hostfile::write_atomically(path, std::string_view(reinterpret_cast<const char*>(png.data()), size));
}

std::string beside(const std::string& reference, const std::string& what) {
  std::filesystem::path p(reference);
  // E.g. reference "shots/home.png" and "diff" give "shots/home.diff.png".
  return (p.parent_path() / (p.stem().string() + "." + what + ".png")).string();
}

}  // namespace

PictureDifference compare_with_reference(const Frame& frame, const std::string& reference) {
  // The frame is encoded and decoded again so that it reaches the same RGB layout as the
  // reference.
  const std::vector<std::uint8_t> png = encode_png(frame);
  std::string why;
  const auto actual = decode(png.data(), png.size(), why);
  if (!actual) return {false, "cannot decode the panel's picture: " + why};
  std::ifstream in(reference, std::ios::binary);
  if (!in) return {false, "cannot read the reference " + reference};
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto want = decode(file.data(), file.size(), why);
  if (!want) return {false, "the reference " + reference + " is no PNG: " + why};
  PictureDifference d;
  if (want->width != actual->width || want->height != actual->height) {
    d.summary = "the reference is " + std::to_string(want->width) + " x " + std::to_string(want->height) +
                ", the panel " + std::to_string(actual->width) + " x " + std::to_string(actual->height);
  } else {
    Rgb diff = *actual;
    std::size_t wrong = 0, first = 0;
    for (std::size_t i = 0; i < diff.bytes.size(); i += 3) {
      const bool differs = !std::equal(&want->bytes[i], &want->bytes[i] + 3, &actual->bytes[i]);
      if (differs && wrong++ == 0) first = i / 3;
      for (std::size_t c = 0; c < 3; ++c)
        diff.bytes[i + c] = differs ? (c == 0 ? 255 : 0) : static_cast<std::uint8_t>(actual->bytes[i + c] / 4);
    }
    // Equal pictures return here, before any file is written.
    if (wrong == 0) return {true, {}};
    // first is a row-major pixel index: with width 320, first 650 gives (10, 2).
    d.summary = std::to_string(wrong) + " pixels differ, the first at (" + std::to_string(first % actual->width) +
                ", " + std::to_string(first / actual->width) + ")";
    write(beside(reference, "diff"), diff);
  }
  write(beside(reference, "actual"), *actual);
  d.summary += "; the panel's picture: " + beside(reference, "actual");
  if (want->width == actual->width && want->height == actual->height)
    d.summary += ", the differences: " + beside(reference, "diff");
  return d;
}

}  // namespace vboard::scenario
