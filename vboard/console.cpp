#include "console.hpp"

#include <iconv.h>

#include <stdexcept>

namespace vboard {

Console::Console(const std::string& path) {
  if (path.empty()) {
    out_ = stdout;
  } else {
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) throw std::runtime_error("cannot write console file " + path);
    owns_ = true;
  }
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no GBK to UTF-8 conversion");
  cd_ = cd;
}

Console::~Console() {
  flush();
  if (owns_) std::fclose(out_);
  iconv_close(static_cast<iconv_t>(cd_));
}

std::string Console::convert_pair(std::uint8_t lead, std::uint8_t trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char out[8];
  char* inp = in;
  char* outp = out;
  std::size_t inleft = 2, outleft = sizeof out;
  iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);
  if (iconv(static_cast<iconv_t>(cd_), &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1) ||
      inleft != 0)
    return std::string(in, 2);  // not GBK: shown as it came
  return std::string(out, static_cast<std::size_t>(outp - out));
}

void Console::put(std::uint8_t byte) {
  raw_.push_back(byte);
  if (lead_ >= 0) {
    const auto lead = static_cast<std::uint8_t>(lead_);
    lead_ = -1;
    if (byte >= 0x40 && byte != 0x7F && byte != 0xFF) {
      emit(convert_pair(lead, byte));
      return;
    }
    emit(std::string(1, static_cast<char>(lead)));
  }
  if (byte >= 0x81 && byte <= 0xFE) {
    lead_ = byte;
    return;
  }
  emit(std::string(1, static_cast<char>(byte)));
  if (byte == '\n') std::fflush(out_);
}

void Console::emit(const std::string& utf8) {
  text_ += utf8;
  std::fwrite(utf8.data(), 1, utf8.size(), out_);
}

void Console::flush() {
  if (lead_ >= 0) {  // a lone lead byte at the end stays as it came
    emit(std::string(1, static_cast<char>(lead_)));
    lead_ = -1;
  }
  std::fflush(out_);
}

std::string gbk_to_utf8(const std::string& gbk) {
  Console c("/dev/null");
  for (char ch : gbk) c.put(static_cast<std::uint8_t>(ch));
  c.flush();
  return c.text();
}

}  // namespace vboard
