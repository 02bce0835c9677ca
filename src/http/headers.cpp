/*
 * Keeps the fields in one vector and scans it from the front, with name_equals deciding every
 * match, so lookup, replacement and removal agree on which names are equal. The views that lookups
 * return point into the stored strings, and a later change to the fields can leave them dangling.
 */
#include "http/headers.h"

#include <algorithm>

namespace velnor::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool name_equals(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) append(std::string(name), std::string(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (name_equals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (name_equals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// A field with an empty value still counts, since get returns an empty view for it, not nullopt.
bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

void Headers::append(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::insert(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return name_equals(f.name, name); });
  if (first == fields_.end()) {
    append(std::string(name), std::move(value));
    return;
  }
  // The field keeps its own spelling of the name: inserting "a" into A, B, a leaves A, B.
  first->value = std::move(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return name_equals(f.name, name); }),
                fields_.end());
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return name_equals(f.name, name); });
}

}  // namespace velnor::http
