#pragma once
// Reading a command's arguments from its call, and answering the call.
//
// Arguments come from the JSON object that the page sent, by their exact
// camelCase keys. A missing or ill-typed argument is refused before the
// command's body runs, with an error that names the command and the key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/command.h"
#include "platform/base/result.h"

namespace karvo {

struct Shared;

// Text: the key must hold a JSON string.
Result<std::string> text_arg(const CommandCall& call, std::string_view key);
// The same text, left in the call's arguments: for texts that may be long
// and are read only in part.
Result<std::string_view> text_view_arg(const CommandCall& call, std::string_view key);
// Optional text: missing or null gives none; a string gives its text.
Result<std::optional<std::string>> optional_text_arg(const CommandCall& call, std::string_view key);
// Optional unsigned 64-bit integer: missing or null gives none; a JSON
// integer from 0 to 2^64-1 gives the number; anything else is an error.
Result<std::optional<std::uint64_t>> optional_u64_arg(const CommandCall& call, std::string_view key);
// The registered Shared, never taken from the page; argument key "shared".
Result<std::shared_ptr<Shared>> shared_state_arg(const CommandCall& call);

// Reads a command's arguments in order and keeps the first error. Once a read
// has failed, later reads answer empty values and change nothing, so a handler
// reads every argument and then asks ok() once:
//
//   ArgReader args(call);
//   auto shared = args.shared();
//   auto game_id = args.text("gameId");
//   if (!args.ok()) return;  // the call is answered with the first error
class ArgReader {
 public:
  explicit ArgReader(CommandCall& call) : call_(call) {}

  std::shared_ptr<Shared> shared();
  std::string text(std::string_view key);
  std::string_view text_view(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);

  // True when every read succeeded; otherwise answers the call with the first
  // argument error and answers false.
  bool ok();

 private:
  template <class T>
  T take(Result<T> read);

  CommandCall& call_;
  std::optional<std::string> error_;
};

// Answers the call with an argument error as its failure.
void reject_invalid_args(CommandCall& call, const std::string& error);

// Answers with null, or with the error sentence as the call's failure.
void answer_null(CommandCall& call, const Result<>& result);
// Answers with a JSON text, or with the error sentence as the call's failure.
void answer_json(CommandCall& call, Result<std::string> result);

}  // namespace karvo
