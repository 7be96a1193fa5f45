// The few system calls newlib's stdio reaches. All output goes to the console's fputc;
// there is no file system, no input, no process and no heap.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

extern "C" {

int _write(int file, const char* ptr, int len) {
  (void)file;
  for (int i = 0; i < len; ++i) fputc(static_cast<unsigned char>(ptr[i]), stdout);
  return len;
}

// No heap: every request fails, so an allocation can never eat into the stack.
void* _sbrk(ptrdiff_t increment) {
  (void)increment;
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

int _close(int file) {
  (void)file;
  return -1;
}

int _fstat(int file, struct stat* st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  (void)file;
  return 1;
}

int _lseek(int file, int offset, int whence) {
  (void)file;
  (void)offset;
  (void)whence;
  return 0;
}

int _read(int file, char* ptr, int len) {
  (void)file;
  (void)ptr;
  (void)len;
  return 0;
}

[[noreturn]] void _exit(int status) {
  (void)status;
  for (;;) __asm volatile("");
}

int _kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}

int _getpid(void) { return 1; }

}  // extern "C"
