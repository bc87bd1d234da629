// List helpers over any element type. Each returns a new list or map and leaves the input as it
// was, except the *Ptr forms, which hand out pointers into the caller's list.
#pragma once

#include <map>
#include <memory>
#include <type_traits>
#include <vector>

namespace yub::addon::utils {

template <class T, class F>
auto MapSlice(const std::vector<T>& list, F&& f) {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(f(e));
  return out;
}

template <class T, class F>
auto MapSlicePtr(std::vector<T>& list, F&& f) {
  std::vector<std::decay_t<std::invoke_result_t<F&, T*>>> out;
  out.reserve(list.size());
  for (auto& e : list) out.push_back(f(&e));
  return out;
}

template <class T, class P>
std::vector<T> FilterSlice(const std::vector<T>& list, P&& pred) {
  std::vector<T> out;
  for (const auto& e : list) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

// Pointers to the matching elements of the caller's list (not copies).
template <class T, class P>
std::vector<T*> FilterSlicePtr(std::vector<T>& list, P&& pred) {
  std::vector<T*> out;
  for (auto& e : list) {
    if (pred(&e)) out.push_back(&e);
  }
  return out;
}

// The first match, else the element type's empty value.
template <class T, class P>
T FindInSlice(const std::vector<T>& list, P&& pred) {
  for (const auto& e : list) {
    if (pred(e)) return e;
  }
  return T{};
}

template <class T, class P>
T* FindInSlicePtr(std::vector<T>& list, P&& pred) {
  for (auto& e : list) {
    if (pred(&e)) return &e;
  }
  return nullptr;
}

template <class T, class P>
bool ContainsInSlicePtr(std::vector<T>& list, P&& pred) {
  return FindInSlicePtr(list, pred) != nullptr;
}

// A later element replaces an earlier one with the same key.
template <class T, class K>
auto SliceToMap(const std::vector<T>& list, K&& key) {
  std::map<std::decay_t<std::invoke_result_t<K&, const T&>>, T> out;
  for (const auto& e : list) out.insert_or_assign(key(e), e);
  return out;
}

template <class T>
std::vector<T> ReverseSlice(const std::vector<T>& list) {
  return std::vector<T>(list.rbegin(), list.rend());
}

// A new shallow copy of the record.
template <class T>
std::unique_ptr<T> ShadowCloneStruct(const T* record) {
  return std::make_unique<T>(*record);
}

}  // namespace yub::addon::utils
