// Response: what a handler returns and the server writes.
//
// The server adds the framing itself (content-length, and for HTTP/1.1 the connection
// header); such fields set by a handler are ignored. The body is `body` followed by `parts`:
// a handler that answers with a large stored text sends it as a part, so that it goes out as
// it stands instead of being joined into one more string; a fixed text is a part that only
// points at it. Bodies are moved into the connection, never copied. `hold` is released once the body has been written to the socket
// or the connection is gone: a handler ties to it what the unsent bytes occupy. A plain value
// type, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace velnor::http {

// A piece of a response body: the range [offset, offset + size) of the text it owns, or, made
// by `fixed`, a text that outlives every answer (the program's own files), never copied.
struct BodyPart {
  std::string text;
  std::size_t offset = 0;
  std::size_t size = std::string::npos;  // npos: to the end of `text`
  const char* fixed_text = nullptr;      // the fixed text's bytes, when it is one

  static BodyPart fixed(std::string_view text) {
    return BodyPart{.text = {}, .offset = 0, .size = text.size(), .fixed_text = text.data()};
  }

  std::string_view view() const {
    if (fixed_text != nullptr) return std::string_view(fixed_text, size);
    return std::string_view(text).substr(offset, size);
  }
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  std::vector<BodyPart> parts{};
  std::shared_ptr<const void> hold{};

  // The length of the whole body: `body` and every part.
  std::size_t body_size() const {
    std::size_t n = body.size();
    for (const auto& part : parts) n += part.view().size();
    return n;
  }

  // Drops the body and what it holds (the answer to HEAD).
  void clear_body() {
    body = std::string();
    parts.clear();
    hold.reset();
  }
};

}  // namespace velnor::http
