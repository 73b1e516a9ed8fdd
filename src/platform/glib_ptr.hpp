/*
 * Lets std::unique_ptr own GLib values by pairing each kind with a deleter that calls its matching
 * release function. The deleter is skipped for a null pointer, so an empty one makes no GLib call.
 */
#pragma once
// Owning pointers for GLib references: objects, variants, errors and strings.

#include <gio/gio.h>

#include <memory>

namespace vaxo {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GSettingsSchemaUnref {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};

// A pointer takes over one reference or allocation its maker already owns; wrapping a borrowed one
// would release it twice.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GSettingsSchemaPtr = std::unique_ptr<GSettingsSchema, GSettingsSchemaUnref>;

}  // namespace vaxo
