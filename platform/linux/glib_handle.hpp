#pragma once
// Owning handles for GLib, GIO, GTK and WebKit references: a unique_ptr whose deleter
// is the type's own release function.
#include <memory>

#include <glib-object.h>

namespace vardel::platform::glib {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// Owns one reference (or the memory) of a T, given back with Release.
template <typename T, auto Release>
using Handle = std::unique_ptr<T, Releaser<Release>>;

// A GObject reference: unref on destruction.
template <typename T>
using ObjectPtr = Handle<T, g_object_unref>;

// Takes over a reference the caller already owns (a *_new() result).
template <typename T>
ObjectPtr<T> adopt_object(T* handle) {
  return ObjectPtr<T>{handle};
}

// Adds a reference and owns it.
template <typename T>
ObjectPtr<T> share_object(T* handle) {
  return ObjectPtr<T>{static_cast<T*>(g_object_ref(handle))};
}

using ErrorPtr = Handle<GError, g_error_free>;
using BytesPtr = Handle<GBytes, g_bytes_unref>;
using VariantPtr = Handle<GVariant, g_variant_unref>;
// Text GLib allocated for the caller (g_free).
using TextPtr = Handle<gchar, g_free>;
// A NULL-terminated text list (g_strfreev).
using TextListPtr = Handle<gchar*, g_strfreev>;
using MainContextPtr = Handle<GMainContext, g_main_context_unref>;

// Makes a main context the calling thread's default (and its owner) for a scope: what
// GIO objects made or called in the scope tell later, they tell on that context.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace vardel::platform::glib
