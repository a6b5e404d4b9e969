// The library's standard output on Linux. On the phone a HAL's standard output leads nowhere: the
// lines that the library prints there are copies of its log lines, or developer prints that nobody
// reads. Here they would mix with the host's own output, so libvorta_hdr.so is linked with --wrap for
// the calls that can write to standard output, and these wrappers drop what goes there, as the phone
// does. Writes to any other stream pass on unchanged. The static libraries that the tests link are
// not wrapped: there the prints reach standard output, where the tests read them.

#include <cstdarg>
#include <cstdio>

extern "C" {

size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
int __real_fputs(const char* text, FILE* stream);
int __real_fputc(int c, FILE* stream);
int __real_vfprintf(FILE* stream, const char* fmt, va_list ap);

int __wrap_vprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  return length;
}

int __wrap_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int length = __wrap_vprintf(fmt, ap);
  va_end(ap);
  return length;
}

int __wrap_puts(const char*) { return 1; }

int __wrap_putchar(int c) { return static_cast<unsigned char>(c); }

size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  return stream == stdout ? count : __real_fwrite(data, size, count, stream);
}

int __wrap_fputs(const char* text, FILE* stream) { return stream == stdout ? 1 : __real_fputs(text, stream); }

int __wrap_fputc(int c, FILE* stream) {
  return stream == stdout ? static_cast<unsigned char>(c) : __real_fputc(c, stream);
}

int __wrap_vfprintf(FILE* stream, const char* fmt, va_list ap) {
  if (stream != stdout) return __real_vfprintf(stream, fmt, ap);
  return __wrap_vprintf(fmt, ap);
}

int __wrap_fprintf(FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int length = __wrap_vfprintf(stream, fmt, ap);
  va_end(ap);
  return length;
}

}  // extern "C"
