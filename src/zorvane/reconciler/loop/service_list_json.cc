/*
 * Joins the stored objects into a response body by copying their bytes unchanged, so each item
 * must already be valid JSON.
 */
#include "zorvane/reconciler/loop/service_list_json.h"

#include <fmt/format.h>

#include <algorithm>

namespace zorvane::reconciler {

std::string ServiceListJson::page(std::size_t offset, std::size_t limit) const {
  // Limiting against the remaining items before adding keeps a huge limit from wrapping offset +
  // limit around.
  const std::size_t end = offset >= items_.size() ? offset : offset + std::min(limit, items_.size() - offset);
  std::size_t size = 32;
  for (std::size_t i = offset; i < end; ++i) size += items_[i]->size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"data\":[";
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) body += ',';
    body += *items_[i];
  }
  body += fmt::format("],\"total\":{}}}", items_.size());
  return body;
}

const std::string& ServiceListJson::whole_page() const {
  std::call_once(whole_once_, [this] { whole_ = page(0, items_.size()); });
  return whole_;
}

}  // namespace zorvane::reconciler
