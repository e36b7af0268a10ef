// One owner per kind of platform resource. Each closes what it holds exactly once, so a function
// that opens something cannot forget to close it on an early return. put() hands out the address
// of an empty owner only: whatever it held is released first, so an out-parameter never leaks.
// Two verbs let go of a value without closing it: detach() hands it over to the caller, who owns
// it from then on; abandon() forgets one that was never the caller's (what a failed call left in
// its out-parameter).
#pragma once

#include <utility>

#include "platform/win32.h"

namespace Ostrel {

template <typename T, typename Traits>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value) : m_Value(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& other) noexcept : m_Value(other.detach()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.detach());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  T get() const { return m_Value; }
  explicit operator bool() const { return m_Value != Traits::Invalid(); }
  T* put() {
    reset();
    return &m_Value;
  }
  [[nodiscard]] T detach() { return std::exchange(m_Value, Traits::Invalid()); }
  void abandon() { m_Value = Traits::Invalid(); }
  void reset(T value = Traits::Invalid()) {
    T old = std::exchange(m_Value, value);
    if (old != Traits::Invalid()) {
      // Closing must not disturb the error that the caller may still look at.
      DWORD error = GetLastError();
      Traits::Close(old);
      SetLastError(error);
    }
  }

 private:
  T m_Value = Traits::Invalid();
};

struct KeyTraits {
  static HKEY Invalid() { return nullptr; }
  static void Close(HKEY key) { RegCloseKey(key); }
};
struct HandleTraits {
  static HANDLE Invalid() { return nullptr; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
struct CoTaskMemStringTraits {
  static LPWSTR Invalid() { return nullptr; }
  static void Close(LPWSTR text) { CoTaskMemFree(text); }
};
struct BstrTraits {
  static BSTR Invalid() { return nullptr; }
  static void Close(BSTR text) { SysFreeString(text); }
};

using UniqueKey = UniqueResource<HKEY, KeyTraits>;
using UniqueHandle = UniqueResource<HANDLE, HandleTraits>;
using UniqueCoTaskMemString = UniqueResource<LPWSTR, CoTaskMemStringTraits>;
using UniqueBstr = UniqueResource<BSTR, BstrTraits>;

// An owning COM reference. put() and put_void() hand out the address only when empty.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(ComPtr&& other) noexcept : m_Ptr(other.detach()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      m_Ptr = other.detach();
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return m_Ptr; }
  T* operator->() const { return m_Ptr; }
  explicit operator bool() const { return m_Ptr != nullptr; }
  T** put() {
    reset();
    return &m_Ptr;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  [[nodiscard]] T* detach() { return std::exchange(m_Ptr, nullptr); }
  void abandon() { m_Ptr = nullptr; }
  void reset() {
    if (T* old = std::exchange(m_Ptr, nullptr)) old->Release();
  }

 private:
  T* m_Ptr = nullptr;
};

// Whether a call that fills `out` succeeded with something in it. Whatever a failed call left in
// its out-parameter is not the caller's: it is dropped without being released or freed.
template <typename Owner>
bool Filled(HRESULT result, Owner& out) {
  if (SUCCEEDED(result) && out) return true;
  out.abandon();
  return false;
}

// A PROPVARIANT that is cleared when it goes.
class UniquePropVariant {
 public:
  UniquePropVariant() { PropVariantInit(&m_Value); }
  ~UniquePropVariant() { PropVariantClear(&m_Value); }
  UniquePropVariant(const UniquePropVariant&) = delete;
  UniquePropVariant& operator=(const UniquePropVariant&) = delete;

  PROPVARIANT* get() { return &m_Value; }
  const PROPVARIANT& operator*() const { return m_Value; }

 private:
  PROPVARIANT m_Value;
};

// COM initialised on the current thread for the owner's lifetime. Every initialisation that
// succeeded (S_OK, or S_FALSE when COM was already there) is balanced; one that failed is not.
class ScopedComInit {
 public:
  ScopedComInit() : m_Result(CoInitialize(nullptr)) {}
  ~ScopedComInit() {
    if (SUCCEEDED(m_Result)) CoUninitialize();
  }
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;

 private:
  HRESULT m_Result;
};

}  // namespace Ostrel
