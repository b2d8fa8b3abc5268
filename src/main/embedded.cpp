/*
 * Derives the content type of an embedded file from the end of its name: a fixed table is scanned
 * in order and the first matching suffix decides.
 */
#include "main/embedded.h"

namespace vk {

std::string_view mime_type(std::string_view name) {
  struct Type {
    std::string_view suffix, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  for (const auto& t : types) {
    // The match is case-sensitive, so "app.js" is found but "APP.JS" falls through.
    if (name.ends_with(t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace vk
