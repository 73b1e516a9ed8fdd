#pragma once
// Owning pointers for the GLib values the program holds: each releases its
// value the GLib way when it goes, so no path forgets an unref or a free.
//
//   GErrorPtr error;                        // hand error.out() to a GLib call
//   GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", error.out()));
//   if (!loader) return err(error->message);

#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace vaxo {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GSettingsSchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};

// Holds one reference to a GObject (a floating reference must be sunk first).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GSettingsSchemaPtr = std::unique_ptr<GSettingsSchema, GSettingsSchemaUnref>;

// A GError a GLib call may set through `out()`; freed when replaced or gone.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  explicit GErrorPtr(GError* error) : error_(error) {}
  GErrorPtr(GErrorPtr&& other) noexcept : error_(other.release()) {}
  GErrorPtr& operator=(GErrorPtr&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~GErrorPtr() { reset(); }

  // For a GLib call's GError** parameter; frees an error already held.
  GError** out() {
    reset();
    return &error_;
  }
  GError* get() const { return error_; }
  GError* operator->() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  GError* release() { return std::exchange(error_, nullptr); }
  void reset(GError* error = nullptr) {
    if (error_) g_error_free(error_);
    error_ = error;
  }

 private:
  GError* error_ = nullptr;
};

// The message of a GError, or "unknown error" when none was set.
inline std::string error_message(const GErrorPtr& error) { return error ? error->message : "unknown error"; }
// The same for a GError handed over by a GLib call; it is freed here.
inline std::string error_message(GError* raw) { return error_message(GErrorPtr(raw)); }
// "what: message", as the program's error texts read.
inline Error gerror(std::string_view what, const GErrorPtr& error) {
  return err(std::string(what) + ": " + error_message(error));
}
inline Error gerror(std::string_view what, GError* raw) { return gerror(what, GErrorPtr(raw)); }

}  // namespace vaxo
