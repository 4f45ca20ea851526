#pragma once
// Owners for GLib's reference-counted and g_free'd values, so an early return
// or a dialog that dies with its parent window releases what it held.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace zarvo::platform {

// One strong reference to a GObject (or anything released by g_object_unref).
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a *_new result).
  static GRef adopt(T* p) { return GRef(p); }
  // Adds a reference of its own to an object owned elsewhere.
  static GRef share(T* p) {
    if (p) g_object_ref(p);
    return GRef(p);
  }
  GRef(const GRef& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to a call that takes it over.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// An error out-parameter: `GErrorPtr err; f(..., out(err));`.
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  ~GErrorOut() { owner_.reset(raw_); }
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& owner) { return GErrorOut(owner); }
inline const char* message_of(const GErrorPtr& e, const char* fallback) { return e ? e->message : fallback; }

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
// A string the caller must g_free.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

}  // namespace zarvo::platform
