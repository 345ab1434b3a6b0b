#include "core/infra/conf/strip.h"

namespace kh::conf {

void CommentStripper::Feed(std::string_view in, std::string& out) {
  for (char c : in) {
    switch (state_) {
      case State::Content:
        switch (c) {
          case '"': state_ = State::DoubleQuoted; out.push_back(c); break;
          case '\'': state_ = State::SingleQuoted; out.push_back(c); break;
          case '#': state_ = State::LineComment; break;
          case '/': state_ = State::Slash; break;
          case '\\': state_ = State::Escape; break;
          default: out.push_back(c); break;
        }
        break;
      case State::Escape:
        out.push_back('\\');
        out.push_back(c);
        state_ = State::Content;
        break;
      case State::DoubleQuoted:
        if (c == '\\') {
          state_ = State::DoubleQuotedEscape;
          break;
        }
        out.push_back(c);
        if (c == '"') state_ = State::Content;
        break;
      case State::DoubleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state_ = State::DoubleQuoted;
        break;
      case State::SingleQuoted:
        if (c == '\\') {
          state_ = State::SingleQuotedEscape;
          break;
        }
        out.push_back(c);
        if (c == '\'') state_ = State::Content;
        break;
      case State::SingleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state_ = State::SingleQuoted;
        break;
      case State::LineComment:
        if (c == '\n') {
          out.push_back(c);
          state_ = State::Content;
        }
        break;
      case State::Slash:
        if (c == '*') {
          state_ = State::BlockComment;
        } else if (c == '/') {
          state_ = State::LineComment;
        } else {
          out.push_back('/');
          out.push_back(c);
          state_ = State::Content;
        }
        break;
      case State::BlockComment:
        if (c == '*') state_ = State::Star;
        else if (c == '\n') out.push_back(c);
        break;
      case State::Star:
        if (c == '/') {
          state_ = State::Content;
        } else if (c == '*') {
          // stays
        } else {
          if (c == '\n') out.push_back(c);
          state_ = State::BlockComment;
        }
        break;
    }
  }
}

void CommentStripper::Finish(std::string& out) {
  // A slash or backslash still waiting for the next byte is passed on, so that a truncated
  // document fails where it ends.
  if (state_ == State::Slash) out.push_back('/');
  if (state_ == State::Escape || state_ == State::DoubleQuotedEscape || state_ == State::SingleQuotedEscape)
    out.push_back('\\');
  state_ = State::Content;
}

std::string StripComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  CommentStripper s;
  s.Feed(in, out);
  s.Finish(out);
  return out;
}

}  // namespace kh::conf
