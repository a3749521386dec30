#pragma once
// Owning handles for GLib, GObject and WebKit references.
#include <memory>

#include <glib-object.h>

namespace vardel::shell::host {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// A GObject reference owned by the holder (unref on destruction).
template <typename T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;

// Takes over a reference the caller already owns (a *_new() result).
template <typename T>
GObjectPtr<T> adopt_object(T* handle) {
  return GObjectPtr<T>{handle};
}

// Adds a reference and owns it.
template <typename T>
GObjectPtr<T> share_object(T* handle) {
  return GObjectPtr<T>{static_cast<T*>(g_object_ref(handle))};
}

using GErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;

}  // namespace vardel::shell::host
