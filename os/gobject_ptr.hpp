#pragma once
// Owners for GLib's reference-counted objects and its heap strings, for the Linux code that
// talks to GLib directly (the web engine's backend, the file manager over D-Bus).
#include <glib-object.h>

#include <memory>

namespace qm::os {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace qm::os
