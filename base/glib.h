// RAII handles for the GLib and GIO objects the daemons hold.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace bwc {

struct GObjectUnref {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to an object that is owned elsewhere.
template <class T>
GObjectPtr<T> ref_object(T* p) { return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

struct GErrorFree {
    void operator()(GError* e) const { if (e) g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GStrvFree {
    void operator()(gchar** p) const { g_strfreev(p); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GKeyFileUnref {
    void operator()(GKeyFile* k) const { if (k) g_key_file_unref(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileUnref>;
inline KeyFilePtr make_key_file() { return KeyFilePtr(g_key_file_new()); }

struct GMainLoopUnref {
    void operator()(GMainLoop* l) const { if (l) g_main_loop_unref(l); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

struct GMainContextUnref {
    void operator()(GMainContext* c) const { if (c) g_main_context_unref(c); }
};
using MainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GBytesUnref {
    void operator()(GBytes* b) const { if (b) g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// A GError out-slot: pass `slot.out()` to a GLib call, then test and read it.
class GErrorSlot {
public:
    GError** out() { reset(); return &e_; }
    explicit operator bool() const { return e_ != nullptr; }
    const GError* get() const { return e_; }
    GError* release() { return std::exchange(e_, nullptr); }
    const char* message() const { return e_ ? e_->message : ""; }
    void reset() { if (e_) g_error_free(e_); e_ = nullptr; }
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;
    ~GErrorSlot() { reset(); }

private:
    GError* e_ = nullptr;
};

// A GVariant reference. A floating reference is turned into a full one on construction, so a
// Variant always owns exactly one full reference.
class Variant {
public:
    Variant() = default;
    // Takes ownership of `v`: a full reference is adopted as it is, a floating one is sunk.
    explicit Variant(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}
    static Variant borrow(GVariant* v) { return Variant(v ? g_variant_ref(v) : nullptr); }
    Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    Variant& operator=(Variant o) noexcept { std::swap(v_, o.v_); return *this; }
    ~Variant() { if (v_) g_variant_unref(v_); }

    GVariant* get() const { return v_; }
    // A new full reference for APIs that take ownership.
    GVariant* ref() const { return v_ ? g_variant_ref(v_) : nullptr; }
    explicit operator bool() const { return v_ != nullptr; }
    bool is_of_type(const char* type) const
    {
        return v_ && g_variant_is_of_type(v_, G_VARIANT_TYPE(type));
    }
    // Child `i` of a tuple or container.
    Variant child(gsize i) const { return Variant(g_variant_get_child_value(v_, i)); }
    std::string print() const
    {
        if (!v_) return "(null)";
        GCharPtr s(g_variant_print(v_, TRUE));
        return s.get();
    }

private:
    GVariant* v_ = nullptr;
};

// A GLib source attached to a context, removed on destruction.
class SourceGuard {
public:
    SourceGuard() = default;
    explicit SourceGuard(guint id) : id_(id) {}
    SourceGuard(SourceGuard&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    SourceGuard& operator=(SourceGuard&& o) noexcept
    {
        if (this != &o) { reset(); id_ = std::exchange(o.id_, 0); }
        return *this;
    }
    ~SourceGuard() { reset(); }
    void reset() { if (id_) g_source_remove(id_); id_ = 0; }
    // Forget the id without removing it (for a source that has removed itself).
    guint release() { return std::exchange(id_, 0); }
    guint id() const { return id_; }
    explicit operator bool() const { return id_ != 0; }

private:
    guint id_ = 0;
};

} // namespace bwc
