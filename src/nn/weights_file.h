#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvalith {

// Little-endian reader and writer over a C stream, closed on every path. Every failure is a
// std::runtime_error with a message that names it.
class WeightsWriter {
 public:
  explicit WeightsWriter(const std::string& path);
  ~WeightsWriter();
  void writeInt(int32_t v);
  void writeDouble(double v);
  void finish();  // flushes and closes; reports a failed write

 private:
  void writeBytes(const unsigned char* bytes, std::size_t n);
  std::FILE* file_;
};

class WeightsReader {
 public:
  explicit WeightsReader(const std::string& path);
  ~WeightsReader();
  int32_t readInt();
  void skipCount();
  double readDouble();

 private:
  void readBytes(unsigned char* bytes, std::size_t n);
  std::FILE* file_;
};

}  // namespace corvalith
