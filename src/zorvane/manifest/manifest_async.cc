// The asynchronous loaders of manifests, for tasks of the runtime.
#include "zorvane/manifest/manifest.h"

namespace zorvane::manifest {

boost::asio::awaitable<Result<Manifest>> Manifest::from_file(std::string path) { co_return load_file(path); }

}  // namespace zorvane::manifest
