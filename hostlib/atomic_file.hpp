// Files written whole or not at all: the bytes go to a temporary file in the target's
// folder, which is renamed over the target only once everything is written. A crash,
// a kill or a full disk leaves either the old file or the new one, never half of one.
//
//   hostfile::write_atomically("out.bin", bytes);       // all at once
//
//   hostfile::AtomicFile log("trace.vcd");              // streamed over a run
//   std::fputs("...", log.stream());
//   log.commit();                                       // or nothing: the target stays as it was
//
// A path that names a device or a pipe (/dev/null, a FIFO) is written to directly.
// Every error is a std::runtime_error that names the file and the fault; when the system
// refused, it is a std::system_error whose code() is the errno.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace hostfile {

class AtomicFile {
 public:
  // Creates the temporary file beside `path` (throws when the folder is not writable).
  explicit AtomicFile(std::string path);
  // Not committed: the temporary file is removed and the target left untouched.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }
  void write(std::string_view bytes);
  // Flushes, syncs and renames over the target. Throws on any write error seen so far.
  void commit();
  // Drops what was written (the target stays as it was).
  void discard();

 private:
  std::string path_;
  std::string temporary_;  // empty when writing to a device or a pipe
  std::FILE* stream_ = nullptr;
};

// `bytes` as the new contents of `path`.
void write_atomically(const std::string& path, std::string_view bytes);

// Throws unless `path` could be written by write_atomically now: its folder exists and
// takes new files, and `path` is not a folder or a file we may not replace. Programs
// check their output paths with it before a long run, not after.
void check_writable(const std::string& path);

}  // namespace hostfile
