// Headers: an ordered list of header fields with case-insensitive name lookup.
//
// Fields keep the order in which they were received or added; a name may occur several times
// and values are raw bytes (not required to be UTF-8). Names compare ASCII case-insensitively.
// Not thread-safe: a Headers value belongs to one request or response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::http {

// ASCII case-insensitive equality of two header names.
bool name_equals(std::string_view a, std::string_view b);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // The value of the first field named `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in field order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Adds a field after the existing ones, keeping any of the same name.
  void append(std::string name, std::string value);
  // Replaces every value of `name` by `value`: the first field of that name keeps its place
  // and takes the new value, later ones are removed; without one the field is appended.
  void insert(std::string_view name, std::string value);
  // Removes every field of `name`.
  void erase(std::string_view name);
  // Room for `n` fields in all, so that adding up to that many does not move the others.
  void reserve(std::size_t n) { fields_.reserve(n); }

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace velnor::http
