/*
 * Holds one parse of an already cleaned input against an optional base URL: the Url whose href_
 * the state methods extend in place, one method per parser state taking the current input offset,
 * helpers that copy parts of the base, and flags for a special or file scheme.
 */
#pragma once
// The basic URL parser's state machine, writing the serialisation as it goes.
#include <optional>
#include <string_view>

#include "platform/url/scheme.h"
#include "platform/url/url.h"

namespace karvo::url {

class Parser {
 public:
  // `input` is already trimmed and free of tabs and newlines.
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}
  std::optional<Url> run();

 private:
  // Gives each byte as 0 to 255 and any offset past the end as -1, so a state can test for the end
  // of input without its own bounds check.
  int at(std::size_t p) const { return p < in_.size() ? static_cast<unsigned char>(in_[p]) : -1; }
  std::string& out() { return url_.href_; }
  // A backslash counts as a separator only while special_ is set.
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  void set_scheme(SchemeType type);
  bool base_is_file() const;

  bool after_scheme(std::size_t p);
  bool no_scheme();
  bool relative(std::size_t p);
  bool relative_slash(std::size_t p);
  bool ignore_slashes(std::size_t p);
  bool authority(std::size_t p);
  bool host(std::size_t p);
  bool port(std::size_t p);
  bool path_start(std::size_t p);
  bool path(std::size_t p);
  bool opaque_path(std::size_t p);
  bool query(std::size_t p);
  bool fragment(std::size_t p);
  bool file(std::size_t p);
  bool file_slash(std::size_t p);
  bool file_host(std::size_t p);

  void copy_base_scheme();
  void copy_base_authority();
  void copy_base_host();
  void copy_base_path();
  void copy_base_query();
  void shorten_path();
  void end_path();

  std::string_view in_;
  const Url* base_;
  Url url_;
  bool special_ = false;
  bool file_scheme_ = false;
  bool path_ended_ = false;
};

}  // namespace karvo::url
