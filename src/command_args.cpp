/*
 * Turns a command call's JSON arguments into typed values and answers calls with their outcome.
 * Every reader goes through find_key, which refuses a body that is no JSON object and tells an
 * absent key from a present one; the reader then checks the JSON type and builds an error that
 * names the key and the command. ArgReader wraps the same readers and keeps only the first error,
 * so a handler can read all its arguments and then call ok() once, which answers the call with
 * that error.
 */
#include "src/command_args.h"

#include "platform/app/app.h"
#include "src/shared.h"

namespace karvo {
namespace {

// For key "gameId", command "launch_game" and problem "missing required key", this gives: invalid
// args "gameId" for command "launch_game": missing required key.
std::string arg_error(const CommandCall& call, std::string_view key, std::string_view problem) {
  std::string text = "invalid args \"";
  text.append(key);
  text += "\" for command \"";
  text += call.name;
  text += "\": ";
  text.append(problem);
  return text;
}

// The value under `key`, or nullptr when the key is absent. A raw byte body,
// or a JSON body that is no object, has no keys at all.
Result<const nlohmann::json*> find_key(const CommandCall& call, std::string_view key) {
  // A call with no arguments, or with arguments that are not an object, fails here rather than
  // reading as an absent key, so even the optional readers fail on it.
  if (!call.args || !call.args->is_object())
    return fail(arg_error(call, key, "the arguments are not a JSON object"));
  const auto found = call.args->find(key);
  return found == call.args->end() ? nullptr : &*found;
}

}  // namespace

Result<std::string_view> text_view_arg(const CommandCall& call, std::string_view key) {
  auto value = find_key(call, key);
  if (!value) return fail(value.error());
  if (!*value) return fail(arg_error(call, key, "missing required key"));
  if (!(*value)->is_string()) return fail(arg_error(call, key, "expected a string"));
  // The view points into call.args, so it is valid only as long as the call's arguments are.
  return (*value)->get_ref<const std::string&>();
}

Result<std::string> text_arg(const CommandCall& call, std::string_view key) {
  auto text = text_view_arg(call, key);
  if (!text) return fail(text.error());
  return std::string(*text);
}

Result<std::optional<std::string>> optional_text_arg(const CommandCall& call, std::string_view key) {
  auto value = find_key(call, key);
  if (!value) return fail(value.error());
  // A missing key and an explicit null both give none; an empty string is still a value.
  if (!*value || (*value)->is_null()) return std::nullopt;
  if (!(*value)->is_string()) return fail(arg_error(call, key, "expected a string or null"));
  return (*value)->get<std::string>();
}

Result<std::optional<std::uint64_t>> optional_u64_arg(const CommandCall& call, std::string_view key) {
  auto value = find_key(call, key);
  if (!value) return fail(value.error());
  const nlohmann::json* json = *value;
  if (!json || json->is_null()) return std::nullopt;
  // The JSON reader keeps integers that fit 64 bits as integers; a fraction,
  // an exponent or a larger number arrives as a float and is refused.
  if (json->is_number_unsigned()) return json->get<std::uint64_t>();
  // A negative integer such as -1 fails this test and reaches the error, rather than wrapping to
  // 2^64-1.
  if (json->is_number_integer() && json->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(json->get<std::int64_t>());
  return fail(arg_error(call, key, "expected an unsigned 64-bit integer or null"));
}

Result<std::shared_ptr<Shared>> shared_state_arg(const CommandCall& call) {
  // A call with no app and an app with no registered Shared both end in the same error.
  std::shared_ptr<Shared> shared = call.app ? call.app->state<Shared>() : nullptr;
  if (!shared)
    return fail("state not managed for field \"shared\" on command \"" + call.name +
                "\": the application has no Shared state");
  return shared;
}

template <class T>
T ArgReader::take(Result<T> read) {
  // The read has already run by this point; once an error is kept, its result is dropped and T{}
  // returned, so error_ always holds the first failure.
  if (error_) return T{};
  if (!read) {
    error_ = std::move(read.error());
    return T{};
  }
  return std::move(*read);
}

std::shared_ptr<Shared> ArgReader::shared() { return take(shared_state_arg(call_)); }
std::string ArgReader::text(std::string_view key) { return take(text_arg(call_, key)); }
std::string_view ArgReader::text_view(std::string_view key) { return take(text_view_arg(call_, key)); }
std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  return take(optional_text_arg(call_, key));
}
std::optional<std::uint64_t> ArgReader::optional_u64(std::string_view key) {
  return take(optional_u64_arg(call_, key));
}

// When an error was kept, the call is answered here, so a handler that gets false must return
// without answering again.
bool ArgReader::ok() {
  if (!error_) return true;
  reject_invalid_args(call_, *error_);
  return false;
}

void reject_invalid_args(CommandCall& call, const std::string& error) { call.reply.fail(error); }

// An empty Result<> counts as success, so answer_null(call, {}) resolves the call with null.
void answer_null(CommandCall& call, const Result<>& result) {
  if (result)
    call.reply.resolve_null();
  else
    call.reply.fail(result.error());
}

void answer_json(CommandCall& call, Result<std::string> result) {
  if (result)
    call.reply.resolve(std::move(*result));
  else
    call.reply.fail(result.error());
}

}  // namespace karvo
