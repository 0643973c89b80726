#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace corvalith {

// Shared ownership of nodes and product records through a count kept in the object itself.
// They are only ever touched with the interpreter lock held (see node_pool.h), so the count is
// a plain integer: atomic instructions would cost more than the arithmetic of a node.
//
// T keeps the count in a field `refs_` that Ref may reach (a friend), starting at zero, and
// provides `static void destroy(T*) noexcept`, called when the last reference goes.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  // Takes the first reference to a freshly constructed object.
  static Ref adopt(T* fresh) noexcept {
    Ref r;
    r.p_ = fresh;
    fresh->refs_ = 1;
    return r;
  }
  Ref(const Ref& other) noexcept : p_(other.p_) {
    if (p_) ++p_->refs_;
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(const Ref& other) noexcept {
    Ref(other).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  ~Ref() { release(p_); }

  // Empties this Ref first, then drops its reference, as the standard's shared pointer does.
  void reset() noexcept { release(std::exchange(p_, nullptr)); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

  T* get() const noexcept { return p_; }
  // Empties this Ref without dropping its reference: the caller takes the count over.
  T* take() noexcept { return std::exchange(p_, nullptr); }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // How many references share the object; 0 for an empty Ref.
  std::size_t use_count() const noexcept { return p_ ? p_->refs_ : 0; }

 private:
  static void release(T* p) noexcept {
    if (p && --p->refs_ == 0) T::destroy(p);
  }

  T* p_ = nullptr;
};

}  // namespace corvalith
