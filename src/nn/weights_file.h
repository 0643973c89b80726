#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvalith {

// Every failure below is a std::runtime_error with a message that names it; a path holding a
// NUL byte is a std::invalid_argument ("embedded null byte"), as Python's open() reports it.

// Little-endian writer. A regular file (or a new one) is written to a temporary file in the same
// directory, synced and renamed over the target, so a failed save leaves the old file whole; the
// target's permissions carry over. Anything else (a device, a FIFO) is written in place.
class WeightsWriter {
 public:
  explicit WeightsWriter(const std::string& path);
  ~WeightsWriter();  // a writer that was never finished removes its temporary file
  void writeInt(int32_t v);
  void writeDouble(double v);
  void finish();  // flushes, syncs and renames; reports a failed write

 private:
  void writeBytes(const unsigned char* bytes, std::size_t n);
  std::FILE* file_ = nullptr;
  std::string target_;
  std::string temp_;  // empty when writing in place
};

// Little-endian reader over the first `limit` bytes of a file, read at once and closed before
// the first value is taken, so the caller can check the whole extent before changing anything.
class WeightsReader {
 public:
  WeightsReader(const std::string& path, std::size_t limit);
  bool has(std::size_t n) const { return size_ - pos_ >= n; }  // n more bytes are there
  void skip(std::size_t n);                                    // up to n bytes, never failing
  void rewind() { pos_ = 0; }
  int32_t readInt();
  double readDouble();

 private:
  const unsigned char* take(std::size_t n);
  std::vector<unsigned char> data_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace corvalith
