// The structured logging facade. Every module logs through this: a level, a
// target naming the module ("zorvane::reconciler::controller"), a message and
// named fields rendered `name=value` in their display form.
//
// The library only emits. The program installs the process-wide subscriber
// (install_stderr_subscriber); without one, events reach only capture sinks.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// One named field. The value is rendered once, at construction, in display form.
struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  Field(std::string_view n, const std::filesystem::path& p);
  template <class T>
    requires(std::integral<T> || std::floating_point<T>)
  Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
  template <class T>
    requires(!std::integral<T> && !std::floating_point<T> && !std::convertible_to<T, std::string_view> &&
             requires(const T& t) { t.to_string(); })
  Field(std::string_view n, const T& v) : name(n), value(v.to_string()) {}
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // "message name=value name=value"
  std::string line() const;
  // The value of a field, or nullptr.
  const std::string* field(std::string_view name) const;
};

// Emits one event. Cheap when nobody listens at that level.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

bool enabled(Level level);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

// Installs the process-wide subscriber: spdlog on standard error, events at
// `min_level` and above. Called by programs, never by the library.
void install_stderr_subscriber(Level min_level);
// Parses "trace", "debug", "info", "warn", "error" (any case).
bool parse_level(std::string_view text, Level& out);

// Records every event emitted while it lives (all levels, all threads), for
// tests that assert the few log lines worth asserting.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Event> events() const;
  // True when some event has this level and exactly this message.
  bool contains(Level level, std::string_view message) const;
  // True when some event's message contains the text.
  bool contains_text(std::string_view text) const;
  size_t count(Level level, std::string_view message) const;
  void clear();

  void record(const Event& event);

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace zorvane::log
