/*
 * Events pass a cheap atomic level check in emit, are built once, and then go through dispatch to
 * the live capture sinks and to the spdlog logger if one is installed. The registry mutex guards
 * the sink list and the logger pointer. Installing the subscriber, or creating or destroying a
 * sink, recomputes the threshold under that mutex. Locks are taken in one order, the registry's
 * first and then a sink's own.
 */
#include "zorvane/log/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "zorvane/text.h"

namespace zorvane::log {
namespace {

struct Registry {
  std::mutex mu;
  // Not owned: a sink adds itself in its constructor and removes itself in its destructor.
  std::vector<CaptureSink*> captures;
  std::shared_ptr<spdlog::logger> logger;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during exit
  return *r;
}

// The lowest level anyone listens to; Error+1 when nobody does.
std::atomic<int> g_threshold{static_cast<int>(Level::Error) + 1};
// The subscriber's own minimum, kept apart from the threshold because a live capture sink lowers
// the threshold to Trace without making the logger more verbose.
std::atomic<int> g_subscriber_level{static_cast<int>(Level::Error) + 1};

// The caller must hold r.mu, so that the sink list and the stored threshold change together.
void recompute_threshold_locked(Registry& r) {
  int t = g_subscriber_level.load();
  if (!r.captures.empty()) t = static_cast<int>(Level::Trace);
  g_threshold.store(t);
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

void dispatch(Event&& event) {
  Registry& r = registry();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(r.mu);
    // Recording under the registry lock keeps a sink alive during the call, since its destructor
    // needs the same lock to unregister.
    for (CaptureSink* sink : r.captures) sink->record(event);
    logger = r.logger;
  }
  // The level is tested again because a sink may have let the event in. With the subscriber at
  // Warn (3) and a sink alive, a Debug event (1) passes the threshold 0 and is recorded, but 1 >=
  // 3 fails and nothing is printed. Writing happens after the lock is released, and the copied
  // shared_ptr keeps the logger alive.
  if (logger && static_cast<int>(event.level) >= g_subscriber_level.load()) {
    logger->log(to_spdlog(event.level), "{}: {}", event.target, event.line());
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Field::Field(std::string_view n, const std::filesystem::path& p) : name(n), value(display_path(p)) {}

std::string Event::line() const {
  std::string out = message;
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

// Returns the first match when names repeat. The pointer refers into this event and is valid only
// while its fields stay unchanged.
const std::string* Event::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

bool enabled(Level level) { return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  dispatch(Event{std::chrono::system_clock::now(), level, std::string(target), std::string(message),
                 std::vector<Field>(fields)});
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  dispatch(Event{std::chrono::system_clock::now(), level, std::string(target), std::string(message),
                 std::move(fields)});
}

void install_stderr_subscriber(Level min_level) {
  Registry& r = registry();
  // NO_COLOR set to anything but the empty text turns the colours off; else
  // they show when standard error is a terminal that takes them.
  const char* no_color = std::getenv("NO_COLOR");
  const auto colours = no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  // spdlog registers the name and throws if it is already taken, so a second install in the same
  // process fails here.
  auto logger = spdlog::stderr_color_mt("zorvane", colours);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // The logger accepts everything, which leaves g_subscriber_level as the only filter.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  std::lock_guard lock(r.mu);
  r.logger = std::move(logger);
  g_subscriber_level.store(static_cast<int>(min_level));
  recompute_threshold_locked(r);
}

// Leaves out untouched when it returns false; "warning" is accepted as well as "warn".
bool parse_level(std::string_view text, Level& out) {
  std::string t(text);
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "trace") out = Level::Trace;
  else if (t == "debug") out = Level::Debug;
  else if (t == "info") out = Level::Info;
  else if (t == "warn" || t == "warning") out = Level::Warn;
  else if (t == "error") out = Level::Error;
  else return false;
  return true;
}

CaptureSink::CaptureSink() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.captures.push_back(this);
  recompute_threshold_locked(r);
}

CaptureSink::~CaptureSink() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
  recompute_threshold_locked(r);
}

void CaptureSink::record(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Takes no lock itself, because count locks mu_ and a std::mutex cannot be locked twice by one
// thread.
bool CaptureSink::contains(Level level, std::string_view message) const { return count(level, message) > 0; }

bool CaptureSink::contains_text(std::string_view text) const {
  std::lock_guard lock(mu_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const Event& e) { return e.message.find(text) != std::string::npos; });
}

size_t CaptureSink::count(Level level, std::string_view message) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
    return e.level == level && e.message == message;
  }));
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace zorvane::log
