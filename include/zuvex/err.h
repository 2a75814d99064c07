// Error-encoded pointers: the last 4095 values of the address space carry -errno.
#pragma once
#include <zuvex/types.h>

constexpr unsigned long MAX_ERRNO = 4095;

template <typename T = void>
inline T* ERR_PTR(long error) { return reinterpret_cast<T*>(error); }

inline bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }

template <typename T>
[[nodiscard]] inline bool IS_ERR(const T* p) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(p)); }

template <typename T>
[[nodiscard]] inline bool IS_ERR_OR_NULL(const T* p) { return !p || IS_ERR(p); }

template <typename T>
inline long PTR_ERR(const T* p) { return reinterpret_cast<long>(p); }

// The error a pointer carries, or 0 for a real pointer.
template <typename T>
inline int PTR_ERR_OR_ZERO(const T* p) { return IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : 0; }
