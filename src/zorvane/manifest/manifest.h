// The manifest document: a version and the services to keep running.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/manifest/platform.h"
#include "zorvane/manifest/service.h"
#include "zorvane/result.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/timestamp.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::manifest {

struct HostVars;
struct OrchestratorVars;
struct ServiceOverrides;

using ServiceMap = std::map<std::string, Service, std::less<>>;

struct Manifest {
  std::string version;
  ServiceMap services;                 // keyed by service name
  std::optional<std::string> source;  // the path or URL it was loaded from
  std::optional<Timestamp> applied_at;

  // JSON, else YAML (only the YAML reader's failure is reported), then checked.
  static Result<Manifest> from_string(std::string_view text);
  // What every manifest read from a document goes through, whichever way it
  // came (a text, a file, a URL, a request body): empty service names filled
  // from their keys, then validate().
  static Result<Manifest> checked(Manifest manifest);
  // from_string for a text the caller may not be allowed to read (a file, a
  // fetched body): a reader failure is "Failed to parse as JSON or YAML:
  // {origin}: {what was expected} at line L column C" and never quotes the
  // text (ReadError::to_bare_string).
  static Result<Manifest> from_loaded_text(std::string_view text, std::string_view origin);

  // The largest manifest file read, the control API's body limit.
  static constexpr std::size_t kMaxFileBytes = 10 * 1024 * 1024;
  // The file's content through from_loaded_text, `source` set to the path.
  // Only a regular file (a link to one included) of at most kMaxFileBytes is
  // read; it is opened without blocking and its type and size are checked on
  // the opened descriptor, so a FIFO, a device or a directory is refused at
  // once. FileSystem errors "Failed to read manifest file: {why}", {why} the
  // system's text, "not a regular file", "file is larger than 10485760
  // bytes", "path contains a NUL byte" or "stream did not contain valid
  // UTF-8". Blocking, for at most one bounded read.
  static Result<Manifest> load_file(const std::string& path);
  // load_file on the awaiting task (one ordinary blocking read, as a manifest
  // file is small).
  static boost::asio::awaitable<Result<Manifest>> from_file(std::string path);

  // Downloaded (http and https only) within the time-out, then through
  // from_string, `source` set to the URL. Blocking; when `cancel` is given
  // and becomes true the download is abandoned.
  static Result<Manifest> load_url(const std::string& url, std::chrono::nanoseconds timeout,
                                   const std::atomic<bool>* cancel = nullptr);
  static constexpr std::chrono::seconds kUrlTimeout{3};
  // The same on the runtime: the download runs on the blocking pool and is
  // abandoned when the awaiting coroutine is cancelled. from_url uses 3 s.
  static boost::asio::awaitable<Result<Manifest>> from_url_with_timeout(std::string url,
                                                                        std::chrono::nanoseconds timeout);
  static boost::asio::awaitable<Result<Manifest>> from_url(std::string url);

  // A non-empty version and every service valid (the first failure).
  Result<void> validate() const;

  // Fills empty names from the keys and empty labels from the Title Case of
  // the keys, and resolves every service's variants for the platform.
  Result<Manifest*> resolve(const Platform& platform);

  // Applies the overrides to the services they name by key (service_overrides.cc).
  Result<Manifest*> override_with(const ServiceOverrides& overrides);

  // Renders the template variables into every service's source, its runtime
  // configuration values (static) or its environment values and arguments
  // (binary), in place (render.cc). On failure the manifest may be partly
  // rendered and is to be discarded.
  Result<void> render_with(HostVars host, OrchestratorVars orchestrator);

  // The compact JSON form.
  std::string to_json_string() const;

  bool operator==(const Manifest&) const = default;
};

// The one rule for manifest sources: a text beginning "http://" or "https://",
// compared byte for byte and case-sensitively, is fetched over HTTP; any
// other text is a file path ("HTTP://x" included).
bool is_http_source(std::string_view source);

bool read_manifest(doc::ReadContext& ctx, const doc::Node& node, Manifest& out);
// The JSON reader (text or bytes) and the YAML reader, without validation.
doc::Parsed<Manifest> read_manifest_json(std::string_view text);
doc::Parsed<Manifest> read_manifest_yaml(std::string_view text);
// "version", "services", then "source" and "applied_at" only when present.
OrderedJson to_json(const Manifest& manifest);

}  // namespace zorvane::manifest
