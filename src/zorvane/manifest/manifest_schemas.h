// The OpenAPI component schemas of the manifest model: the manifest
// documents, the service settings and the service overrides.
#pragma once

#include <string_view>

#include "zorvane/manifest/health_check.h"
#include "zorvane/manifest/manifest.h"
#include "zorvane/manifest/resource_config.h"
#include "zorvane/manifest/restart_config.h"
#include "zorvane/manifest/service.h"
#include "zorvane/manifest/service_overrides.h"
#include "zorvane/schema/builder.h"

namespace zorvane::schema {

// Named here unqualified: a component's name is its type's text (#Type).
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;
using manifest::Manifest;
using manifest::MergeStrategy;
using manifest::ResourceConfig;
using manifest::RestartConfig;
using manifest::RestartMode;
using manifest::Service;
using manifest::ServiceConfig;
using manifest::ServiceOverride;
using manifest::ServiceOverrides;
using manifest::ServiceVariant;

#define ZORVANE_COMPONENT(Type)                       \
  template <>                                         \
  struct Component<Type> {                            \
    static constexpr std::string_view name = #Type;   \
    static Json compose();                            \
  }
#define ZORVANE_COMPONENT_WITH_LIST(Type)             \
  template <>                                         \
  struct Component<Type> {                            \
    static constexpr std::string_view name = #Type;   \
    static Json compose();                            \
    static void schemas(SchemaList& list);            \
  }

// Manifest documents. Manifest's list: Service, then Service's list;
// Service's: ResourceConfig, HealthCheckConfig, RestartConfig,
// ServiceVariant, ServiceConfig, then the lists of HealthCheckConfig,
// RestartConfig and ServiceVariant; ServiceVariant's: ResourceConfig,
// HealthCheckConfig, RestartConfig, ServiceConfig, then the lists of
// HealthCheckConfig and RestartConfig.
ZORVANE_COMPONENT_WITH_LIST(Manifest);
ZORVANE_COMPONENT_WITH_LIST(Service);
ZORVANE_COMPONENT(ServiceConfig);
ZORVANE_COMPONENT_WITH_LIST(ServiceVariant);

// Service settings. HealthCheckConfig's list: HealthCheckMethod;
// RestartConfig's: RestartMode.
ZORVANE_COMPONENT_WITH_LIST(HealthCheckConfig);
ZORVANE_COMPONENT(HealthCheckMethod);
ZORVANE_COMPONENT(RestartMode);
ZORVANE_COMPONENT_WITH_LIST(RestartConfig);
ZORVANE_COMPONENT(ResourceConfig);

// Service overrides. ServiceOverride's list: MergeStrategy twice, once per
// field that refers to it.
ZORVANE_COMPONENT(ServiceOverrides);
ZORVANE_COMPONENT_WITH_LIST(ServiceOverride);
ZORVANE_COMPONENT(MergeStrategy);

#undef ZORVANE_COMPONENT
#undef ZORVANE_COMPONENT_WITH_LIST

}  // namespace zorvane::schema
