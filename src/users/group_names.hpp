#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::users {

// A requested user's group names, kept in one text with where each ends: a
// request may list very many tiny names, and a std::string each would cost 32
// bytes even for an empty one, ten times what the name took in the body.
class GroupNames {
 public:
  GroupNames() = default;
  GroupNames(std::initializer_list<std::string_view> names);
  explicit GroupNames(const std::vector<std::string>& names);

  void add(std::string_view name);
  void clear();
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const;
  // The names as the group list writer takes them.
  std::vector<std::string> list() const;

  bool operator==(const GroupNames&) const = default;

  class Iterator {
   public:
    Iterator(const GroupNames& names, std::size_t index) : names_(&names), index_(index) {}
    std::string_view operator*() const { return (*names_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const GroupNames* names_;
    std::size_t index_;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, size()}; }

 private:
  std::string text_;                 // the names one after the other
  std::vector<std::uint32_t> ends_;  // where each name ends in text_
};

}  // namespace quorvane::users
