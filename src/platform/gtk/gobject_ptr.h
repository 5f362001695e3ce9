// Owning holders for GLib, GObject and WebKit references: each object is released exactly once,
// by its holder, also on early returns. adopt() takes a reference we were given; retain() adds one.
#pragma once

#include <glib-object.h>

#include <utility>

namespace tavik::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* raw) { return GObjectPtr(raw); }
  static GObjectPtr retain(T* raw) { return GObjectPtr(raw ? static_cast<T*>(g_object_ref(raw)) : nullptr); }
  GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GObjectPtr() {
    if (ptr_) g_object_unref(ptr_);
  }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  explicit GObjectPtr(T* raw) : ptr_(raw) {}
  T* ptr_ = nullptr;
};

// A boxed or plain GLib value released with its own free function.
template <class T, void (*Free)(T*)>
class GHandle {
 public:
  GHandle() = default;
  explicit GHandle(T* raw) : ptr_(raw) {}
  GHandle(const GHandle&) = delete;
  GHandle& operator=(const GHandle&) = delete;
  GHandle(GHandle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GHandle& operator=(GHandle&& other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GHandle() {
    if (ptr_) Free(ptr_);
  }
  T* get() const { return ptr_; }
  T* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

inline void free_gchar(char* p) { g_free(p); }
using GCharPtr = GHandle<char, free_gchar>;
using GBytesPtr = GHandle<GBytes, g_bytes_unref>;
using GErrorPtr = GHandle<GError, g_error_free>;

}  // namespace tavik::gtk
