/*
 * Takes the firmware's console bytes as GBK, turns them into UTF-8 and writes them to stdout, to a
 * file written as it grows, or to a file committed whole on close. put() holds a lead byte in
 * lead_ until the next byte decides whether the pair goes through iconv, and emit() adds the
 * result to text_ and to the stream. close() flushes a held lead byte and the buffered output
 * before the stream is dropped.
 */
#include "console.hpp"

#include <iconv.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "atomic_file.hpp"

namespace vboard {

namespace {

void* open_gbk_converter() {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  // iconv_open reports failure as (iconv_t)-1, not as null.
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no GBK to UTF-8 conversion");
  return cd;
}

}  // namespace

Console::Console(const std::string& path, bool live, bool append) : cd_(open_gbk_converter()) {
  if (path.empty()) {
    out_ = stdout;
    return;
  }
  try {
    if (live) {
      hostfile::check_writable(path);
      live_ = std::fopen(path.c_str(), append ? "ab" : "wb");
      if (!live_) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
      out_ = live_;
    } else {
      file_ = std::make_unique<hostfile::AtomicFile>(path);
      out_ = file_->stream();
    }
  } catch (...) {
    // The converter is opened in the initializer, so a throw here skips the destructor and the
    // handle has to be closed here.
    iconv_close(static_cast<iconv_t>(cd_));
    throw;
  }
}

Console::Console(std::nullptr_t) : cd_(open_gbk_converter()) {}

// A board that goes away without finish() (a program of its own, a test) still leaves
// its console; one that is unwinding from an error leaves the old file as it was.
Console::~Console() {
  try {
    if (std::uncaught_exceptions() > unwinding_at_start_ && !live_) {
      file_.reset();
    } else {
      close();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
  }
  iconv_close(static_cast<iconv_t>(cd_));
}

void Console::close() {
  flush();
  if (file_) file_->commit();
  file_.reset();
  out_ = nullptr;
  if (live_) {
    const bool failed = std::ferror(live_) != 0;
    const bool closed = std::fclose(live_) == 0;
    live_ = nullptr;
    if (failed || !closed) throw std::runtime_error("the console file could not be written whole");
  }
}

std::string Console::convert_pair(std::uint8_t lead, std::uint8_t trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char out[8];
  char* inp = in;
  char* outp = out;
  std::size_t inleft = 2, outleft = sizeof out;
  // Resets the converter's shift state, so an earlier failed pair leaves nothing behind.
  iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);
  if (iconv(static_cast<iconv_t>(cd_), &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1) || inleft != 0)
    return std::string(in, 2);  // not GBK: shown as it came
  return std::string(out, static_cast<std::size_t>(outp - out));
}

void Console::put(std::uint8_t byte) {
  raw_.push_back(byte);
  if (lead_ >= 0) {
    const auto lead = static_cast<std::uint8_t>(lead_);
    lead_ = -1;
    // A trail byte must be 0x40 or above and not 0x7F or 0xFF; for example 0xB0 followed by '\n'
    // emits 0xB0 on its own, then handles '\n' as a fresh byte below.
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
  // Only stdout and the live file are flushed per line; the atomic file is written at commit.
  if (byte == '\n' && (out_ == stdout || live_)) std::fflush(out_);
}

void Console::emit(const std::string& utf8) {
  text_ += utf8;
  if (out_) std::fwrite(utf8.data(), 1, utf8.size(), out_);
}

void Console::flush() {
  if (lead_ >= 0) {  // a lone lead byte at the end stays as it came
    emit(std::string(1, static_cast<char>(lead_)));
    lead_ = -1;
  }
  if (out_) std::fflush(out_);
}

void Console::sync() {
  if (out_) std::fflush(out_);
}

std::string gbk_to_utf8(const std::string& gbk) {
  // A silent console writes to no stream, so only text_ collects the result.
  Console c = Console::silent();
  for (char ch : gbk) c.put(static_cast<std::uint8_t>(ch));
  c.flush();
  return c.text();
}

}  // namespace vboard
