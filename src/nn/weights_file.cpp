#include "nn/weights_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "nn/neural_network.h"

namespace corvalith {

namespace {

void requirePlainPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

// The file a path names once symbolic links are followed, so the rename replaces the file and
// not the link; a dangling link is left to the in-place write, which creates its target.
std::string resolveLinks(const std::string& path) {
  struct stat link;
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a new file beside `target` (mode 0666 less the umask, as fopen would) and returns its
// descriptor and name, or -1 when the directory takes no new file.
int createTemporary(const std::string& target, std::string& name) {
  const auto slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string prefix =
      (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + ".";
  std::random_device seed;
  std::mt19937 draw(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + std::to_string(draw()) + ".tmp";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void syncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

WeightsWriter::WeightsWriter(const std::string& path) : target_(path) {
  requirePlainPath(path);
  target_ = resolveLinks(path);
  struct stat existing;
  const bool exists = stat(target_.c_str(), &existing) == 0;
  if (!exists || S_ISREG(existing.st_mode)) {
    // A file that could not be opened for writing is not replaced behind its back either.
    if (exists && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
      throw std::runtime_error("Failed to open file");
    }
    const int fd = createTemporary(target_, temp_);
    if (fd >= 0) {
      if (exists) {
        (void)fchown(fd, existing.st_uid, existing.st_gid);  // only a privileged caller can
        (void)fchmod(fd, existing.st_mode & 07777);
      }
      file_ = fdopen(fd, "wb");
      if (file_) return;
      close(fd);
      unlink(temp_.c_str());
    }
    // A directory that takes no new file may still hold a writable target: write in place.
    temp_.clear();
  }
  file_ = std::fopen(target_.c_str(), "wb");
  if (!file_) throw std::runtime_error("Failed to open file");
}

WeightsWriter::~WeightsWriter() {
  if (file_) std::fclose(file_);
  if (!temp_.empty()) unlink(temp_.c_str());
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
  bool ok = std::fflush(f) == 0;
  // Only a temporary file is synced: it must be whole on disk before it replaces the target.
  if (ok && !temp_.empty()) ok = fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("Failed to write file");
  if (temp_.empty()) return;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw std::runtime_error("Failed to write file");  // the destructor removes the temporary
  }
  temp_.clear();
  syncDirectory(directoryOf(target_));
}

WeightsReader::WeightsReader(const std::string& path, std::size_t limit) {
  requirePlainPath(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw std::runtime_error("Failed to open file");
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    throw std::runtime_error("Failed to open file");
  }
  // Grown as bytes arrive, so a huge network and a short file never allocate the full extent.
  constexpr std::size_t kChunk = 1 << 16;
  while (size_ < limit) {
    const std::size_t n = std::min(kChunk, limit - size_);
    data_.resize(size_ + n);
    const std::size_t got = std::fread(data_.data() + size_, 1, n, file);
    size_ += got;
    if (got < n) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw std::runtime_error("Failed to read file");
}

void WeightsReader::skip(std::size_t n) { pos_ += std::min(n, size_ - pos_); }

const unsigned char* WeightsReader::take(std::size_t n) {
  if (!has(n)) throw std::runtime_error("Unexpected end of file");
  const unsigned char* at = data_.data() + pos_;
  pos_ += n;
  return at;
}

int32_t WeightsReader::readInt() {
  const unsigned char* b = take(4);
  const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<int32_t>(u);
}

double WeightsReader::readDouble() {
  const unsigned char* b = take(8);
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

std::size_t recordBytes(const Matrix& m) { return 8 + 8 * m.size(); }

// Shapes are checked before any value is read, so the counts never come from the file alone.
// With `apply` false nothing is written and a mismatch ends the walk (returns false) instead of
// failing: the real pass fails there, after what comes before it.
bool readMatrix(WeightsReader& in, Matrix& m, const char* mismatch, bool apply) {
  const int32_t rows = in.readInt();
  const int32_t cols = in.readInt();
  if (rows != m.rows || cols != m.cols) {
    if (apply) throw std::runtime_error(mismatch);
    return false;
  }
  if (!apply) {
    if (!in.has(8 * m.size())) throw std::runtime_error("Unexpected end of file");
    in.skip(8 * m.size());
    return true;
  }
  for (Var& v : m) v.setVal(in.readDouble());
  return true;
}

// The writer's layer count is not needed: the network's own list decides what is read. A file
// too short to hold it still loads into a network without layers that hold parameters.
void readRecords(WeightsReader& in, const std::vector<ParameterLayer>& records, bool apply) {
  in.skip(4);
  for (const ParameterLayer& p : records) {
    if (!readMatrix(in, p.layer->W, "Weight shape mismatch", apply)) return;
    if (!readMatrix(in, p.layer->b, "Bias shape mismatch", apply)) return;
  }
}

}  // namespace

// The count is of every layer; the records (W, then b) are those of parameterLayers, in order.
void NeuralNetwork::saveWeights(const std::string& path) const {
  WeightsWriter out(path);
  out.writeInt(static_cast<int32_t>(layers.size()));
  for (const ParameterLayer& p : parameterLayers(*this)) {
    writeMatrix(out, p.layer->W);
    writeMatrix(out, p.layer->b);
  }
  out.finish();
}

// A file that ends before the last record the network reads changes nothing: a first walk
// checks every record is there, the second one writes. Shape mismatches still fail where they
// stand, after the records before them were loaded.
void NeuralNetwork::loadWeights(const std::string& path) {
  const std::vector<ParameterLayer> records = parameterLayers(*this);
  std::size_t extent = 4;
  for (const ParameterLayer& p : records) {
    extent += recordBytes(p.layer->W) + recordBytes(p.layer->b);
  }
  WeightsReader in(path, extent);
  readRecords(in, records, false);
  in.rewind();
  readRecords(in, records, true);
}

}  // namespace corvalith
