// The service views as the control API writes them, kept between answers.
// Writing a view's JSON is most of what an answer of the list costs, and
// between two answers almost no view changes: each view's object is written
// once per change of what it is made of and kept; an answer compares each
// view's status (a few fields, no writing) with the kept one and hands out
// the kept bytes. Nothing here waits for a pass: the manifest is the
// published snapshot and the markers the store's fresh listing.
#include <set>

#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::reconciler {

using manifest::Manifest;
using manifest::Service;

bool Reconciler::has_instance(const InstanceMarker& marker) {
  return (marker.service_type == "binary" && marker.process) || marker.static_info;
}

Result<std::shared_ptr<const std::string>> Reconciler::view_json(const std::string& name,
                                                                 const std::shared_ptr<const Manifest>& manifest,
                                                                 const Service* definition,
                                                                 const ServiceStatus& status,
                                                                 const ServiceInstance* orphan) {
  {
    std::lock_guard lock(kept_mu_);
    auto it = kept_json_.find(name);
    if (it != kept_json_.end()) {
      const KeptJson& kept = it->second;
      const bool same = orphan ? kept.orphan && *kept.orphan == *orphan
                               : !kept.orphan && kept.manifest == manifest && kept.definition == definition &&
                                     kept.status == status;
      if (same) return kept.json;
    }
  }
  KeptJson fresh;
  if (orphan) {
    fresh.orphan = *orphan;
  } else {
    fresh.manifest = manifest;
    fresh.definition = definition;
    fresh.status = status;
  }
  ServiceInstance view;
  if (orphan) {
    view = *orphan;
  } else {
    view.service = *definition;
    view.status = status;
  }
  ZORVANE_TRY_ASSIGN(OrderedJson written, to_json(view));
  fresh.json = std::make_shared<const std::string>(to_compact_json(written));
  std::shared_ptr<const std::string> json = fresh.json;
  std::lock_guard lock(kept_mu_);
  kept_json_.insert_or_assign(name, std::move(fresh));
  return json;
}

std::shared_ptr<const ServiceListJson> Reconciler::kept_list_for(const std::shared_ptr<const Manifest>& manifest,
                                                                  std::uint64_t listing,
                                                                  std::uint64_t exits) const {
  std::lock_guard lock(kept_mu_);
  const KeptList& kept = kept_list_;
  if (!kept.reusable || kept.manifest != manifest || kept.listing != listing || kept.exits != exits) return nullptr;
  return kept.list;
}

asio::awaitable<Result<std::shared_ptr<const ServiceListJson>>> Reconciler::list_services_json() {
  // The counts are read before the listing and the exits are: a change
  // meanwhile makes the next answer build the list again.
  const std::uint64_t exits = controller_->exits()->changes();
  const std::uint64_t listing = store_->listing_changes();
  const MarkerListing markers = co_await current_markers("Failed to load service markers: ");
  const std::shared_ptr<const Manifest> manifest = manifest_snapshot();
  if (markers) {
    if (auto kept = kept_list_for(manifest, listing, exits)) co_return kept;
  }

  const MarkerMap none;
  const MarkerMap& all = markers ? *markers : none;
  // Whether the list depends on the manifest, the listing and the exit book
  // alone: not on a start in flight or failed, nor on discovery's view of an
  // orphan (nor on a WARN each answer logs).
  bool reusable = manifest != nullptr;

  ServiceListJson::Items items;
  std::set<std::string, std::less<>> listed;
  auto add = [&](const std::string& name, const Service* definition, const ServiceStatus& status,
                 const ServiceInstance* orphan) -> Result<void> {
    ZORVANE_TRY_ASSIGN(std::shared_ptr<const std::string> json, view_json(name, manifest, definition, status, orphan));
    items.push_back(std::move(json));
    listed.insert(name);
    return ok();
  };
  // The orphans' views (every marker's when no manifest is set), as
  // list_services gives them.
  auto add_orphan = [&](const std::string& name, const InstanceMarker& marker,
                        std::string_view warning) -> asio::awaitable<Result<void>> {
    Result<ServiceInstance> view = co_await discovery_->marker_to_instance(marker);
    if (!view) {
      log::warn(kReconcilerTarget, fmt::format("{} {}: {}", warning, name, view.error().to_string()));
      co_return ok();
    }
    co_return add(name, nullptr, view->status, &view.value());
  };

  if (!manifest) {
    for (const auto& [name, marker] : all) {
      ZORVANE_CO_TRY(co_await add_orphan(name, marker, "Failed to convert marker for"));
    }
  } else {
    items.reserve(manifest->services.size());
    for (const auto& [key, service] : manifest->services) {
      auto it = all.find(key);
      ServiceStatus status;
      if (it == all.end()) {
        reusable = false;
        status = absent_status(key, service);
      } else if (has_instance(it->second)) {
        status = ServiceStatus::from_marker(it->second);
        apply_exit(key, status);
      } else {
        reusable = false;
        Result<ServiceInstance> view = co_await discovery_->marker_to_instance(it->second);
        log::warn(kReconcilerTarget, fmt::format("Failed to convert marker for {}: {}, using Stopped status", key,
                                       view ? std::string("no instance") : view.error().to_string()));
        status = stopped_status(service);
      }
      ZORVANE_CO_TRY(add(key, &service, status, nullptr));
    }
    for (const auto& [name, marker] : all) {
      if (manifest->services.contains(name)) continue;
      reusable = false;
      ZORVANE_CO_TRY(co_await add_orphan(name, marker, "Failed to convert orphaned marker for"));
    }
  }
  std::lock_guard lock(kept_mu_);
  // Views that left the list are not kept.
  std::erase_if(kept_json_, [&listed](const auto& entry) { return !listed.contains(entry.first); });
  // The same objects as the kept list's: that list, with what it built.
  std::shared_ptr<const ServiceListJson> list = kept_list_.list;
  if (!list || list->items() != items) list = std::make_shared<const ServiceListJson>(std::move(items));
  kept_list_ = KeptList{list, manifest, listing, exits, reusable && markers != nullptr};
  co_return list;
}

asio::awaitable<Result<std::shared_ptr<const std::string>>> Reconciler::get_service_json(const std::string& name) {
  const std::shared_ptr<const Manifest> manifest = manifest_snapshot();
  // While the listing is fresh it holds every marker the store has (saves and
  // removals go through it); else the store reads the one marker.
  std::optional<InstanceMarker> marker;
  bool loaded = true;
  if (MarkerListing fresh = store_->fresh_listing()) {
    if (auto it = fresh->find(name); it != fresh->end()) marker = it->second;
  } else {
    Result<std::optional<InstanceMarker>> read = co_await store_->load(name);
    if (read) {
      marker = std::move(read).value();
    } else {
      loaded = false;
      if (!manifest || !manifest->services.contains(name)) {
        log::error(kReconcilerTarget, fmt::format("Failed to load service {}: {}", name, read.error().to_string()));
      }
    }
  }
  if (manifest) {
    if (auto it = manifest->services.find(name); it != manifest->services.end()) {
      ServiceStatus status;
      if (marker && has_instance(*marker)) {
        status = ServiceStatus::from_marker(*marker);
        apply_exit(name, status);
      } else {
        status = absent_status(name, it->second);
      }
      co_return view_json(name, manifest, &it->second, status, nullptr);
    }
  }
  if (!loaded || !marker) co_return std::shared_ptr<const std::string>();
  Result<ServiceInstance> view = co_await discovery_->marker_to_instance(*marker);
  if (!view) co_return std::shared_ptr<const std::string>();
  co_return view_json(name, manifest, nullptr, view->status, &view.value());
}

}  // namespace zorvane::reconciler
