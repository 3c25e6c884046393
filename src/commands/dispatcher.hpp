// The command table: named commands with declared JSON arguments, dispatched to their owners.
//
// A call names a command exactly (case-sensitive) and passes one JSON object of camelCase
// arguments. The dispatcher checks every declared argument before any work starts: a present value
// of the wrong JSON type, or a missing required one, is answered with the argument error; optional
// arguments may be missing or null; undeclared keys are ignored. S commands run inline on the
// calling thread; A commands run as tasks on the runtime and answer when the task ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"

namespace commands {

using core::Json;
using CommandResult = core::Result<Json, std::string>;
using Reply = std::function<void(CommandResult)>;

enum class ArgType { String, Boolean, UnsignedInteger, StringArray, Object };

struct ArgSpec {
  std::string key;
  ArgType type;
  bool required = false;
};

// The checked arguments of one call. Getters answer nullopt for a missing or null argument.
class Args {
 public:
  explicit Args(Json object) : object_(std::move(object)) {}
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;
  std::optional<std::vector<std::string>> string_array(std::string_view key) const;
  std::optional<Json> object(std::string_view key) const;
  const Json& raw() const { return object_; }

 private:
  const Json* find(std::string_view key) const;
  Json object_;
};

using SyncHandler = std::function<CommandResult(const Args&)>;
using AsyncHandler = std::function<runtime::Task<CommandResult>(Args)>;

// What the dispatcher reports after each call has been answered: the command's name, how long it
// took and its result. Arguments are never part of it.
struct CommandOutcome {
  std::string_view name;
  std::chrono::steady_clock::duration duration;
  const CommandResult& result;
};
using CommandObserver = std::function<void(const CommandOutcome&)>;

// The shell's own error texts.
std::string unknown_command_error(std::string_view name);
std::string argument_error(std::string_view command, std::string_view key, std::string_view expected);

class Dispatcher {
 public:
  explicit Dispatcher(runtime::Runtime& runtime) : runtime_(runtime) {}

  void add_sync(std::string name, std::vector<ArgSpec> args, SyncHandler handler);
  void add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);

  // Called once per call, on the thread that answers, just before the reply (set before dispatching).
  void set_observer(CommandObserver observer) { observer_ = std::move(observer); }

  bool has(std::string_view name) const;

  // Runs the named command with the JSON arguments (an object; null counts as {}). `reply` is
  // called exactly once: before dispatch returns for S commands and argument errors, later (from
  // a runtime thread) for A commands. Returns false, after replying with the not-found error, when
  // no command has that name.
  bool dispatch(std::string_view name, const Json& args, Reply reply);

  // Number of A commands still running (the devhost waits for them before it exits).
  std::size_t running() const;
  runtime::Runtime& runtime() { return runtime_; }

 private:
  struct Command {
    std::vector<ArgSpec> args;
    SyncHandler sync;
    AsyncHandler async;
  };
  std::optional<std::string> check_args(std::string_view name, const Command& command, const Json& args) const;

  runtime::Runtime& runtime_;
  std::map<std::string, Command, std::less<>> commands_;
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
  CommandObserver observer_;
};

}  // namespace commands
