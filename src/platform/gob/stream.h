// Where the encoder writes and the decoder reads: a byte sink and a byte
// source, with the in-memory and file-descriptor forms the link and the tests
// use.
//
// A sink or source belongs to the one encoder or decoder it is given to; none
// of them is safe for concurrent use. The file-descriptor forms do not own
// the descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::platform::gob {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails.
  virtual base::Error Write(std::string_view data) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte and at most `n`; 0 means the end of the input.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringSink final : public ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Writes to a descriptor; on a socket a closed peer is an error, not SIGPIPE.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override;

 private:
  int fd_;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace zq::platform::gob
