// Where USART1's bytes go: a file or stdout. The firmware's text is GBK; the sink
// shows it as UTF-8 (iconv), passing bytes that are no valid GBK through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace hostfile {
class AtomicFile;
}

namespace vboard {

class Console {
 public:
  // Empty path: standard output. A file is written whole at close() or when the console
  // goes away (atomic_file.hpp), but not when it goes away in an exception's unwinding;
  // a `live` one is written in place as it grows, a line at a time (a debugging session
  // has no end to wait for), and `append`s after a power cycle.
  explicit Console(const std::string& path = {}, bool live = false, bool append = false);
  // Shows nothing anywhere; only text() and raw() keep what came.
  static Console silent() { return Console(nullptr); }
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void put(std::uint8_t byte);
  void flush();
  // What has been shown so far reaches the file or stdout (a line not yet ended too; a
  // GBK lead byte still waits for its trail byte).
  void sync();
  // Flushes and, for a file, saves it; throws when it cannot be saved.
  void close();

  const std::vector<std::uint8_t>& raw() const { return raw_; }  // every byte, as sent
  std::string text() const { return text_; }                     // what was shown (UTF-8)

 private:
  explicit Console(std::nullptr_t);
  void emit(const std::string& utf8);
  std::string convert_pair(std::uint8_t lead, std::uint8_t trail);

  std::FILE* out_ = nullptr;  // nullptr: silent
  std::unique_ptr<hostfile::AtomicFile> file_;
  std::FILE* live_ = nullptr;  // a live file, written in place
  int unwinding_at_start_ = std::uncaught_exceptions();
  void* cd_ = nullptr;  // iconv_t
  std::vector<std::uint8_t> raw_;
  std::string text_;
  int lead_ = -1;  // a GBK lead byte waiting for its trail byte
};

std::string gbk_to_utf8(const std::string& gbk);

}  // namespace vboard
