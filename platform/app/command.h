#pragma once
// A command call as the command bridge hands it to the launcher's handler:
// the name, the argument body, the calling application and a reply channel
// that takes exactly one answer.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/base/json_text.h"

namespace karvo {

class App;

class Reply {
 public:
  // `ok` tells success from failure; `json` is the answer's JSON text.
  using Sink = std::function<void(bool ok, std::string json)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(std::string json) { answer(true, std::move(json)); }
  void resolve_null() { resolve("null"); }
  // Fails the call with a JSON value.
  void reject(std::string json) { answer(false, std::move(json)); }
  // Fails the call with one error sentence, carried as a JSON string.
  void fail(std::string_view sentence) { reject(json_string(sentence)); }

  bool answered() const { return sink_ == nullptr; }

 private:
  void answer(bool ok, std::string json) {
    if (!sink_) return;  // a reply takes exactly one answer
    auto sink = std::move(sink_);
    (*sink)(ok, std::move(json));
  }
  std::shared_ptr<Sink> sink_;
};

struct CommandCall {
  std::string name;
  // The JSON argument object; none when the page sent a raw byte body.
  std::optional<nlohmann::json> args;
  std::string window_label;
  App* app = nullptr;
  Reply reply;
};

}  // namespace karvo
