#include "commands/dispatcher.hpp"

#include <atomic>

namespace commands {
namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::UnsignedInteger: return "an unsigned integer";
    case ArgType::StringArray: return "an array of strings";
    case ArgType::Object: return "an object";
  }
  return "a value";
}

bool matches(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    // A non-negative number may be stored as a signed integer, so both forms are accepted: a
    // signed 5 passes, while -1 and 5.0 do not.
    case ArgType::UnsignedInteger: return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ArgType::StringArray:
      if (!value.is_array()) return false;
      for (const auto& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::Object: return value.is_object();
  }
  return false;
}

}  // namespace

std::string unknown_command_error(std::string_view name) {
  return "unknown command: " + std::string(name);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid argument '" + std::string(key) + "' of command " + std::string(command) + ": expected " +
         std::string(expected);
}

// Treats null like a missing key, which spares the getters that case. The pointer refers into
// object_ and is valid only as long as this Args; the getters return copies.
const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> Args::string(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<bool> Args::boolean(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
}

// Tests only for an integer. It relies on the key being declared as UnsignedInteger, so that
// matches() has already refused negative values, which would wrap around here.
std::optional<std::uint64_t> Args::unsigned_integer(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && v->is_number_integer() ? std::optional(v->get<std::uint64_t>()) : std::nullopt;
}

std::optional<std::vector<std::string>> Args::string_array(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Relies on matches() having tested the items of a declared StringArray; get throws on an item
  // that is not a string.
  for (const auto& item : *v) out.push_back(item.get<std::string>());
  return out;
}

std::optional<Json> Args::object(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && v->is_object() ? std::optional(*v) : std::nullopt;
}

// Adding a name again replaces the earlier command. The handler left null is what tells dispatch
// which kind of command it has.
void Dispatcher::add_sync(std::string name, std::vector<ArgSpec> args, SyncHandler handler) {
  commands_[std::move(name)] = Command{std::move(args), std::move(handler), nullptr};
}

void Dispatcher::add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
  commands_[std::move(name)] = Command{std::move(args), nullptr, std::move(handler)};
}

bool Dispatcher::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

// Returns the first error in declaration order, or nullopt when the call may proceed. Null
// arguments act like an empty object, so a required key is still reported, as in "invalid argument
// 'url' of command fetch_cms_json: expected a string (required)".
std::optional<std::string> Dispatcher::check_args(std::string_view name, const Command& command,
                                                  const Json& args) const {
  if (!args.is_null() && !args.is_object()) return "invalid arguments of command " + std::string(name) + ": expected an object";
  for (const auto& declared : command.args) {
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(declared.key);
      if (it != args.end() && !it->is_null()) value = &*it;
    }
    if (value == nullptr) {
      if (declared.required) return argument_error(name, declared.key, std::string(type_name(declared.type)) + " (required)");
      continue;
    }
    if (!matches(declared.type, *value)) return argument_error(name, declared.key, type_name(declared.type));
  }
  return std::nullopt;
}

bool Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply) {
  const auto started = std::chrono::steady_clock::now();
  // Holds reply by reference and name as a view, so it serves only the paths that answer before
  // dispatch returns.
  auto answer = [this, name, started, &reply](CommandResult result) {
    if (observer_) observer_(CommandOutcome{name, std::chrono::steady_clock::now() - started, result});
    reply(std::move(result));
  };
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    answer(core::fail(unknown_command_error(name)));
    return false;
  }
  const Command& command = it->second;
  if (auto error = check_args(name, command, args)) {
    answer(core::fail(std::move(*error)));
    // True means that the command exists, even though its arguments were refused.
    return true;
  }
  Args checked(args.is_object() ? args : Json::object());
  if (command.sync) {
    answer(command.sync(checked));
    return true;
  }
  // Counted before the task is spawned, so running() already includes a task that has not started
  // yet.
  running_->fetch_add(1);
  // The lambda captures nothing because its closure is gone before the task ends; parameters are
  // stored in the coroutine frame instead. The name becomes a string since the caller's view may
  // not last, and the handler copy keeps that handler's own captures alive while it is awaited.
  runtime_.spawn([](std::string name, AsyncHandler handler, Args args, Reply reply, CommandObserver observer,
                    std::chrono::steady_clock::time_point started,
                    std::shared_ptr<std::atomic<std::size_t>> running) -> runtime::Task<void> {
    CommandResult result = core::fail(std::string("command failed"));
    try {
      result = co_await handler(std::move(args));
    } catch (const std::exception& e) {
      // An exception from the handler becomes an ordinary failure, so the caller still gets its
      // reply.
      result = core::fail(std::string(e.what()));
    }
    if (observer) observer(CommandOutcome{name, std::chrono::steady_clock::now() - started, result});
    reply(std::move(result));
    // Lowered only after the reply has returned, so a count of zero means no answer is still being
    // delivered. The shared pointer keeps the counter alive independently of the dispatcher.
    running->fetch_sub(1);
  }(std::string(name), command.async, std::move(checked), std::move(reply), observer_, started, running_));
  return true;
}

std::size_t Dispatcher::running() const { return running_->load(); }

}  // namespace commands
