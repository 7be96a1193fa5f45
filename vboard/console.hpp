// Where USART1's bytes go: a file or stdout. The firmware's text is GBK; the sink
// shows it as UTF-8 (iconv), passing bytes that are no valid GBK through unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vboard {

class Console {
 public:
  // Empty path: standard output.
  explicit Console(const std::string& path = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void put(std::uint8_t byte);
  void flush();

  const std::vector<std::uint8_t>& raw() const { return raw_; }  // every byte, as sent
  std::string text() const { return text_; }                      // what was shown (UTF-8)

 private:
  void emit(const std::string& utf8);
  std::string convert_pair(std::uint8_t lead, std::uint8_t trail);

  std::FILE* out_ = nullptr;
  bool owns_ = false;
  void* cd_ = nullptr;  // iconv_t
  std::vector<std::uint8_t> raw_;
  std::string text_;
  int lead_ = -1;  // a GBK lead byte waiting for its trail byte
};

std::string gbk_to_utf8(const std::string& gbk);

}  // namespace vboard
