// Lines of text packed into one buffer, so that a task hands many of them
// to another as one queue element: one hand-over and no allocation per line.
//
//   base::Chan<base::LineBatch> lines(16);
//   base::LineBatch batch;
//   for (...) {
//     batch.Add(line);
//     if (batch.Full()) lines.Send(batch.Take());
//   }
//   if (!batch.empty()) lines.Send(batch.Take());
//
//   while (auto b = lines.Receive())
//     for (std::string_view line : *b) ...
//
// A batch is full at kMaxLines lines or kMaxBytes bytes of text, so a queue
// of n batches holds at most n * (kMaxBytes + the longest line) bytes. An
// empty line is a line like any other. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zq::base {

class LineBatch {
 public:
  static constexpr size_t kMaxLines = 512;
  static constexpr size_t kMaxBytes = 64 * 1024;

  // The line's bytes are copied; it may hold any byte, LF included.
  void Add(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  bool Full() const { return ends_.size() >= kMaxLines || text_.size() >= kMaxBytes; }
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size(); }
  size_t bytes() const { return text_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The batch as it is; this one is left empty.
  LineBatch Take() {
    LineBatch out = std::move(*this);
    text_.clear();
    ends_.clear();
    return out;
  }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    Iterator(const LineBatch* b, size_t i) : b_(b), i_(i) {}
    std::string_view operator*() const { return (*b_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const LineBatch* b_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, ends_.size()); }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // the end of each line in text_
};

}  // namespace zq::base
