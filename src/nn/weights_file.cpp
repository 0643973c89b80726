#include "nn/weights_file.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "nn/neural_network.h"

namespace corvalith {

WeightsWriter::WeightsWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  if (!file_) throw std::runtime_error("Failed to open file");
}

WeightsWriter::~WeightsWriter() {
  if (file_) std::fclose(file_);
}

void WeightsWriter::writeBytes(const unsigned char* bytes, std::size_t n) {
  if (std::fwrite(bytes, 1, n, file_) != n) throw std::runtime_error("Failed to write file");
}

void WeightsWriter::writeInt(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const unsigned char bytes[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                  static_cast<unsigned char>(u >> 16),
                                  static_cast<unsigned char>(u >> 24)};
  writeBytes(bytes, 4);
}

void WeightsWriter::writeDouble(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  unsigned char bytes[8];
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<unsigned char>(u >> (8 * k));
  writeBytes(bytes, 8);
}

void WeightsWriter::finish() {
  std::FILE* f = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) throw std::runtime_error("Failed to write file");
}

WeightsReader::WeightsReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_) throw std::runtime_error("Failed to open file");
}

WeightsReader::~WeightsReader() { std::fclose(file_); }

void WeightsReader::readBytes(unsigned char* bytes, std::size_t n) {
  if (std::fread(bytes, 1, n, file_) != n) {
    throw std::runtime_error("Unexpected end of file");
  }
}

int32_t WeightsReader::readInt() {
  unsigned char b[4];
  readBytes(b, 4);
  const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<int32_t>(u);
}

// The writer's layer count is not needed: the network's own list decides what is read. A
// file too short to hold it still loads into a network without Linear layers.
void WeightsReader::skipCount() {
  unsigned char b[4];
  (void)std::fread(b, 1, 4, file_);
}

double WeightsReader::readDouble() {
  unsigned char b[8];
  readBytes(b, 8);
  uint64_t u = 0;
  for (int k = 7; k >= 0; --k) u = (u << 8) | b[k];
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

namespace {

void writeMatrix(WeightsWriter& out, const Matrix& m) {
  out.writeInt(m.rows);
  out.writeInt(m.cols);
  for (const Var& v : m) out.writeDouble(v.getVal());
}

// Shapes are checked before any value is read, so the counts never come from the file alone.
void readMatrix(WeightsReader& in, Matrix& m, const char* mismatch) {
  const int32_t rows = in.readInt();
  const int32_t cols = in.readInt();
  if (rows != m.rows || cols != m.cols) throw std::runtime_error(mismatch);
  for (Var& v : m) v.setVal(in.readDouble());
}

}  // namespace

void NeuralNetwork::saveWeights(const std::string& path) const {
  WeightsWriter out(path);
  out.writeInt(static_cast<int32_t>(layers.size()));
  for (const auto& layer : layers) {
    auto* linear = dynamic_cast<const Linear*>(layer.get());
    if (!linear) continue;
    writeMatrix(out, linear->W);
    writeMatrix(out, linear->b);
  }
  out.finish();
}

void NeuralNetwork::loadWeights(const std::string& path) {
  WeightsReader in(path);
  in.skipCount();
  for (const auto& layer : layers) {
    auto* linear = dynamic_cast<Linear*>(layer.get());
    if (!linear) continue;
    readMatrix(in, linear->W, "Weight shape mismatch");
    readMatrix(in, linear->b, "Bias shape mismatch");
  }
}

}  // namespace corvalith
