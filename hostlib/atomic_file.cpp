#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace hostfile {

namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "cannot write PATH: WHAT[: strerror]"; with an errno it is a std::system_error, whose
// code() tells callers the cause without parsing the text.
[[noreturn]] void fail(const std::string& path, const std::string& what, int error) {
  const std::string text = "cannot write " + path + ": " + what;
  if (error) throw std::system_error(error, std::generic_category(), text);
  throw std::runtime_error(text);
}

// A new name beside `path`, hidden and unique to this process.
std::string temporary_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return prefix + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Creates an empty new file (mode as any new file under the umask); returns its fd.
int create_new(const std::string& target, const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;  // before building the message can change it
    fail(target, "cannot create a file in " + folder_of(target), error);
  }
  return fd;
}

// What writing `path` means: a regular file (or a new one) is replaced whole; a device
// or a pipe (/dev/null, a FIFO) is simply written to.
enum class Target { File, Stream };

Target target_of(const std::string& path) {
  if (path.empty()) throw std::runtime_error("cannot write a file with an empty name");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Target::File;  // a new file
  if (S_ISDIR(st.st_mode)) fail(path, "it is a folder", 0);
  if (::access(path.c_str(), W_OK) != 0) {
    const int error = errno;
    fail(path, "not writable", error);
  }
  return S_ISREG(st.st_mode) ? Target::File : Target::Stream;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  if (target_of(path_) == Target::Stream) {
    stream_ = std::fopen(path_.c_str(), "wb");
    if (!stream_) {
      const int error = errno;
      fail(path_, "cannot open it", error);
    }
    return;
  }
  temporary_ = temporary_name(path_);
  const int fd = create_new(path_, temporary_);
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary_.c_str());
    fail(path_, "fdopen", error);
  }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::write(std::string_view bytes) {
  if (!stream_) fail(path_, "already closed", 0);
  if (bytes.empty()) return;  // an empty view may hold no pointer, which fwrite must not get
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size()) {
    const int error = errno;
    fail(path_, "write failed", error);
  }
}

void AtomicFile::commit() {
  if (!stream_) fail(path_, "already closed", 0);
  std::FILE* f = stream_;
  stream_ = nullptr;
  int error = 0;
  if (std::fflush(f) != 0 || std::ferror(f)) error = errno ? errno : EIO;
  if (!error && !temporary_.empty() && ::fsync(::fileno(f)) != 0) error = errno;
  if (std::fclose(f) != 0 && !error) error = errno;
  if (temporary_.empty()) {
    if (error) fail(path_, "write failed", error);
    return;
  }
  if (!error && ::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary_.c_str());
    fail(path_, "the new contents were not saved (the old file is kept)", error);
  }
}

void AtomicFile::discard() {
  if (!stream_) return;
  std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void write_atomically(const std::string& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

void check_writable(const std::string& path) {
  if (target_of(path) == Target::Stream) return;
  const std::string probe = temporary_name(path);
  ::close(create_new(path, probe));
  ::unlink(probe.c_str());
}

}  // namespace hostfile
