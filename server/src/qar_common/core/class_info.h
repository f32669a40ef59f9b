#pragma once

#include <memory>
#include <string>

namespace qar {

// ClassInfo<T>::name() is the readable name of T used in statistics names ("objects." + name)
// and thread names. It is a pure function of the type; any thread may call it; it throws only
// std::bad_alloc.
//
// A class gives its name in one of two ways:
//   - a static member function `static std::string className()` (the usual way; templated
//     holders compose theirs from ClassInfo of their parameter, e.g. "Pool<" + ... + ">::ItemEntry");
//   - a specialisation of ClassInfo for types that cannot carry a member (std::string below).
template <typename T>
struct ClassInfo {
  static std::string name() { return T::className(); }
};

template <>
struct ClassInfo<std::string> {
  static std::string name() { return "std::string"; }
};

template <typename T, typename D>
struct ClassInfo<std::unique_ptr<T, D>> {
  static std::string name() { return "std::unique_ptr<" + ClassInfo<T>::name() + ">"; }
};

}  // namespace qar
