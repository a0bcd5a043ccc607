// Small owners for GLib memory: a GObject reference and a g_free'd string.
//
// Every GObject the shell keeps is held by one of these, so references are released exactly once
// and in one place instead of by unrefs scattered over the callbacks.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace halven::shell {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return value). Floating
    // references are sunk so that the pointer owns a real one.
    static GObjectPtr adopt(T* object) {
        GObjectPtr p;
        if (object && g_object_is_floating(object)) g_object_ref_sink(object);
        p.object_ = object;
        return p;
    }
    // Adds a reference of our own to an object someone else owns ("transfer none").
    static GObjectPtr ref(T* object) {
        GObjectPtr p;
        if (object) p.object_ = static_cast<T*>(g_object_ref_sink(object));
        return p;
    }
    GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() {
        if (object_) g_object_unref(object_);
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// A string that GLib allocated and that we must g_free.
class GCharPtr {
public:
    explicit GCharPtr(gchar* text = nullptr) : text_(text) {}
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    GCharPtr(GCharPtr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    ~GCharPtr() { g_free(text_); }

    const gchar* get() const { return text_; }
    std::string str() const { return text_ ? std::string(text_) : std::string(); }
    explicit operator bool() const { return text_ != nullptr; }

private:
    gchar* text_;
};

}  // namespace halven::shell
