// The service list as the control API sends it: each view's compact JSON
// object, in the list's order, and the page of them that an answer sends.
//
// Made by Reconciler::list_services_json and never changed afterwards; while
// nothing the list is made of changes, the reconciler hands out the same list
// (the same shared object) again, so what is built from it is built once per
// change, not once per answer: the page of the whole list is joined on its
// first use and kept with the list. Shared by reference count between the
// reconciler and the answers that send its bytes; safe to read from any
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::reconciler {

class ServiceListJson {
 public:
  using Items = std::vector<std::shared_ptr<const std::string>>;

  explicit ServiceListJson(Items items) : items_(std::move(items)) {}

  // The views' objects, in list order.
  const Items& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // {"data":[...],"total":N}: the objects from `offset` (none past the end),
  // at most `limit` of them, and the number of all. The bytes a written
  // paginated response of the views gives.
  std::string page(std::size_t offset, std::size_t limit) const;
  // page(0, size()), joined on the first call and kept.
  const std::string& whole_page() const;

 private:
  Items items_;
  mutable std::once_flag whole_once_;
  mutable std::string whole_;
};

}  // namespace zorvane::reconciler
