// The comment stripper of the lenient configuration reader.
//
// Removes "#" and "//" line comments and "/* */" block comments outside quoted texts. Every line
// feed is kept, also those inside block comments, so that line numbers of the stripped text are
// those of the original. Texts in double or single quotes pass unchanged, backslash escapes
// included; a backslash outside quotes passes together with the byte after it.
#pragma once

#include <string>
#include <string_view>

namespace kh::conf {

class CommentStripper {
 public:
  // Appends the stripped form of `in` to `out`; the state carries over to the next call.
  void Feed(std::string_view in, std::string& out);
  // Ends the input: a slash or backslash still waiting for the next byte is passed on.
  void Finish(std::string& out);

 private:
  enum class State {
    Content,
    Escape,
    DoubleQuoted,
    DoubleQuotedEscape,
    SingleQuoted,
    SingleQuotedEscape,
    LineComment,
    Slash,
    BlockComment,
    Star,
  };
  State state_ = State::Content;
};

// The whole input stripped in one call.
std::string StripComments(std::string_view in);

}  // namespace kh::conf
